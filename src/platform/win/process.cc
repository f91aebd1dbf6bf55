#include "platform/process.h"

#include "core/thread_start.h"
#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <thread>

#include "core/unicode.h"
#include "core/windows_command_line.h"
#include "platform/known_folders.h"
#include "platform/win/security.h"

namespace platform {
namespace {

// The handles of the processes started here, kept until they are waited for: a process id alone
// may name another process once this one has ended.
std::mutex g_children_mutex;
std::map<pid_t, win::Handle>& children() {
  static auto& map = *new std::map<pid_t, win::Handle>;
  return map;
}

// This process's environment with the options' changes, as CreateProcess takes it (sorted,
// names compared without case, each entry ended by a zero, the block by another).
std::wstring environment_block(const SpawnOptions& options) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      vars;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      const std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\…" entries start with the sign
      if (eq == std::wstring_view::npos) continue;
      vars.emplace(std::wstring(entry.substr(0, eq)), std::wstring(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : options.env) {
    vars.erase(win::wide(name));
    if (value) vars[win::wide(name)] = win::wide(*value);
  }
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// An inheritable copy of the descriptor's handle for the child's standard stream, or the
// parent's own stream.
win::Handle inheritable(int fd, DWORD standard) {
  HANDLE source = fd >= 0 ? win::handle_of(fd) : ::GetStdHandle(standard);
  HANDLE copy = nullptr;
  if (source == nullptr || source == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return win::Handle(copy);
}

// A job that ends its processes when its last handle closes: the parent's, at its end.
HANDLE kill_on_close_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

struct Pipe {
  win::Handle read, write;
};

core::Result<Pipe> make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return win::last_error();
  return Pipe{win::Handle(r), win::Handle(w)};
}

void read_all(HANDLE from, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

std::vector<std::string> split_command_line(const wchar_t* line) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line, &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

// Another process's command line (ProcessCommandLineInformation, Windows 8.1 and later).
std::vector<std::string> command_line_of(HANDLE process) {
  using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  if (!query) return {};
  ULONG size = 0;
  query(process, kCommandLineInformation, nullptr, 0, &size);
  if (size > 0 && size <= (1u << 20)) {
    std::vector<unsigned char> buffer(size);
    if (query(process, kCommandLineInformation, buffer.data(), size, &size) >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      return split_command_line(std::wstring(text->Buffer, text->Length / sizeof(wchar_t)).c_str());
    }
  }
  // Systems without that query (Wine): the line in the process parameters, read from the
  // process's memory.
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || !basic.PebBaseAddress) return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got) || !peb.ProcessParameters ||
      !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &got))
    return {};
  const UNICODE_STRING& line = parameters.CommandLine;
  if (!line.Buffer || line.Length == 0 || line.Length > (1u << 16)) return {};
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(process, line.Buffer, text.data(), line.Length, &got)) return {};
  return split_command_line(text.c_str());
}

// The handles a child inherits, and no other: an inheritable handle of this process that is not
// named (a socket libcurl made, a file the C library opened, the copies of its streams another
// start makes at the same moment) would stay open in the child for as long as it runs.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = ::GetLastError();
      return;
    }
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = ::GetLastError();
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Nothing when no handle is inherited; an error when the list could not be made.
  std::optional<core::Error> failed() const {
    if (error_ == 0) return std::nullopt;
    return win::error_of(error_, "PROC_THREAD_ATTRIBUTE_HANDLE_LIST");
  }
  bool any() const { return list_ != nullptr; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // read by CreateProcess: lives as long as the list
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace

core::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const SpawnOptions& options) {
  std::wstring line = win::command_line(program, args);
  std::wstring env = environment_block(options);
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  win::Handle out, err, in;
  std::vector<HANDLE> handed;
  if (options.stdin_fd >= 0 || options.stdout_fd >= 0 || options.stderr_fd >= 0) {
    out = inheritable(options.stdout_fd, STD_OUTPUT_HANDLE);
    err = inheritable(options.stderr_fd, STD_ERROR_HANDLE);
    in = inheritable(options.stdin_fd, STD_INPUT_HANDLE);
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in.get();
    start.StartupInfo.hStdOutput = out.get();
    start.StartupInfo.hStdError = err.get();
    for (const win::Handle* h : {&in, &out, &err})
      if (*h) handed.push_back(h->get());
  }
  InheritedHandles inherited(std::move(handed));
  if (auto failed = inherited.failed()) return *failed;
  start.lpAttributeList = inherited.list();
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (inherited.any() ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                      (options.die_with_parent ? CREATE_SUSPENDED : 0) | (options.no_window ? CREATE_NO_WINDOW : 0);
  if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, inherited.any(), flags, env.data(),
                        nullptr, &start.StartupInfo, &info))
    return win::last_error(core::path_utf8(program));
  win::Handle thread(info.hThread);
  if (options.die_with_parent) {
    // The job's handle stays open for this process's life; its end closes it and ends the child.
    if (HANDLE job = kill_on_close_job()) ::AssignProcessToJobObject(job, info.hProcess);
    ::ResumeThread(info.hThread);
  }
  const pid_t pid = static_cast<pid_t>(info.dwProcessId);
  std::lock_guard lock(g_children_mutex);
  children()[pid] = win::Handle(info.hProcess);
  return pid;
}

void kill_child(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  if (auto it = children().find(pid); it != children().end()) ::TerminateProcess(it->second.get(), 128 + 9);
}

core::Status end_process(pid_t pid, std::chrono::milliseconds wait) {
  win::Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    const DWORD error = ::GetLastError();
    // No such process any more.
    if (error == ERROR_INVALID_PARAMETER) return {};
    return win::error_of(error, "OpenProcess");
  }
  if (!::TerminateProcess(process.get(), 1) && ::GetLastError() != ERROR_ACCESS_DENIED)
    return win::last_error("TerminateProcess");
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0)
    return core::timed_out("process " + std::to_string(pid) + " is still there");
  return {};
}

void ask_for_short_time_slices() {}

core::Result<int> wait_process(pid_t pid) {
  win::Handle process;
  {
    std::lock_guard lock(g_children_mutex);
    if (auto it = children().find(pid); it != children().end()) {
      process = std::move(it->second);
      children().erase(it);
    }
  }
  if (!process)
    process.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return win::last_error();
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return win::last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return win::last_error();
  return static_cast<int>(code);
}

core::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
  auto pid = spawn_process(program, args, options);
  if (!pid) return pid.error();
  // The child is reaped when it ends; a failure to start the waiter only leaves it unreaped.
  (void)core::start_detached([p = *pid] { (void)wait_process(p); });
  return {};
}

namespace {

// Runs the program with its standard output (and, with `errors_too`, its standard error) read
// into the result.
core::Result<CapturedOutputs> capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options, bool errors_too) {
  auto out = make_pipe();
  if (!out) return out.error();
  std::optional<Pipe> err;
  if (errors_too) {
    auto made = make_pipe();
    if (!made) return made.error();
    err = std::move(*made);
  }
  SpawnOptions with_pipes = options;
  core::UniqueFd out_fd = out->write.to_fd(), err_fd;
  with_pipes.stdout_fd = out_fd.get();
  if (err) {
    err_fd = err->write.to_fd();
    with_pipes.stderr_fd = err_fd.get();
  }
  auto pid = spawn_process(program, args, with_pipes);
  out_fd.reset();  // the child holds its own copies: the pipes end when it does
  err_fd.reset();
  if (!pid) return pid.error();
  // Both pipes at once, so a child that fills one while we wait on the other never stalls.
  CapturedOutputs run;
  std::thread errors;
  if (err) errors = std::thread([&] { read_all(err->read.get(), run.errors); });
  read_all(out->read.get(), run.output);
  if (errors.joinable()) errors.join();
  auto code = wait_process(*pid);
  if (!code) return code.error();
  run.exit_code = *code;
  return run;
}

}  // namespace

core::Result<CapturedRun> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
  auto run = capture(program, args, options, false);
  if (!run) return run.error();
  return CapturedRun{run->exit_code, std::move(run->output)};
}

namespace {

// The code page other programs write to a console in: the system's OEM code page, as the system
// records it. Not this process's own (CP_OEMCP, GetOEMCP, GetCPInfoEx): the program's manifest sets
// its code pages to UTF-8, the OEM one included, while PowerShell, sc, schtasks and tasklist keep
// the system's (949 on a Korean system).
UINT system_oem_code_page() {
  static const UINT page = [] {
    wchar_t text[16] = {};
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"OEMCP",
                       RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
      wchar_t* end = nullptr;
      const unsigned long number = std::wcstoul(text, &end, 10);
      if (end != text && *end == L'\0' && number > 0 && number < 65536 && ::IsValidCodePage(static_cast<UINT>(number)))
        return static_cast<UINT>(number);
    }
    return ::GetOEMCP();
  }();
  return page;
}

}  // namespace

std::string console_output_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  const UINT page = system_oem_code_page();
  const int n = ::MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return core::lossy_utf8(bytes);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  return win::narrow(text);
}

core::Result<CapturedOutputs> run_capture_outputs(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const SpawnOptions& options) {
  return capture(program, args, options, true);
}

std::vector<std::string> own_command_line() { return split_command_line(::GetCommandLineW()); }

void hide_argument_from_system_command_line(std::size_t index) {
  // GetCommandLineW points into the process parameters, which other processes read. The argument
  // is found where the parser that made the arguments found it, not by its text.
  if (wchar_t* line = ::GetCommandLineW()) core::wipe_windows_argument(line, std::wcslen(line), index);
  if (char* line = ::GetCommandLineA()) core::wipe_windows_argument(line, std::strlen(line), index);
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  auto path = env_text("PATH");
  if (!path || name.empty()) return std::nullopt;
  std::vector<std::string> suffixes{""};
  if (core::utf8_path(name).extension().empty()) suffixes = {".exe", ".com", ".bat", ".cmd"};
  std::string_view rest = *path;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view dir = rest.substr(0, semicolon);
    for (const auto& suffix : suffixes) {
      if (dir.empty()) break;
      std::filesystem::path candidate = std::filesystem::path(win::wide(dir)) / win::wide(std::string(name) + suffix);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

core::Result<std::vector<ProcessInfo>> list_processes() {
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return win::last_error("process list");
  const std::string own_sid = win::current_user_sid();
  std::vector<ProcessInfo> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == 0) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(entry.th32ProcessID);
    win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
    if (!process)
      process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process) {
      std::wstring name(MAX_PATH * 4, L'\0');
      DWORD size = static_cast<DWORD>(name.size());
      if (::QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) {
        name.resize(size);
        info.exe = std::filesystem::path(name);
      }
      info.argv = command_line_of(process.get());
      const std::string sid = win::process_user_sid(process.get());
      info.own_user = !own_sid.empty() && sid == own_sid;
      info.system_account = sid == "S-1-5-18";
    }
    if (info.argv.empty()) info.argv.push_back(win::narrow(entry.szExeFile));
    out.push_back(std::move(info));
  }
  return out;
}

void exit_now(int code) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));  // not reached
}

void end_process_now() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::_Exit(137);
}

}  // namespace platform
