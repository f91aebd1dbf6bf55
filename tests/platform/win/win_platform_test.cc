// The Win32 implementations of the platform layer, run against the system's own facilities (under
// Wine in CI).
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <winsock2.h>
#include <ws2tcpip.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unicode.h"
#include "platform/data_protection.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "platform/named_mutex.h"
#include "platform/net.h"
#include "platform/os_folders.h"
#include "platform/process.h"
#include "platform/screen_capturer.h"
#include "platform/win/security.h"
#include "support/colour_window.h"
#include "support/temp_env.h"
#include "support/wine.h"

namespace {

namespace fs = std::filesystem;

// Started by the process tests with QM_ECHO_ARGS set, this program echoes its arguments (one a
// line), the variable QM_ECHO_VAR (or "(unset)") and a line on standard error, and ends with 7;
// with QM_ECHO_STAY set as well it stays until it is ended.
const bool g_echo = [] {
  if (!platform::os::environment("QM_ECHO_ARGS")) return false;
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  const auto args = platform::own_command_line();
  std::string out;
  for (std::size_t i = 1; i < args.size(); ++i) out += "[" + args[i] + "]\n";
  out += "var=" + platform::os::environment("QM_ECHO_VAR").value_or("(unset)") + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputs("on stderr\n", stderr);
  std::fflush(nullptr);
  if (platform::os::environment("QM_ECHO_STAY")) ::Sleep(INFINITE);
  ::ExitProcess(7);
}();

// Started with QM_BUSY_AT_EXIT set, this program leaves threads busy allocating behind it and ends:
// with "main" through the tests' main (with a filter that runs no test), with "now" through
// platform::exit_now(3) at once.
const bool g_busy_at_exit = [] {
  const auto how = platform::os::environment("QM_BUSY_AT_EXIT");
  if (!how) return false;
  for (int i = 0; i < 16; ++i) {
    std::thread([] {
      for (;;) std::vector<std::string> strings(100, std::string(200, 'x'));
    }).detach();
  }
  if (*how == "now") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::exit_now(3);
  }
  return true;
}();

// Started with QM_HELD_HANDLES set to the numbers of a file handle and a socket of its parent, this
// program says which of them it holds: "file:" and the file's path, "socket:" and the port the
// socket is bound to, one a line, for those that name such an object here.
const bool g_held_handles = [] {
  const auto numbers = platform::os::environment("QM_HELD_HANDLES");
  if (!numbers) return false;
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  unsigned long long file = 0, socket = 0;
  std::sscanf(numbers->c_str(), "%llu %llu", &file, &socket);
  std::string out;
  wchar_t path[MAX_PATH];
  if (::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(file)), path, MAX_PATH, 0) > 0)
    out += "file:" + platform::win::narrow(path) + "\n";
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &size) == 0)
    out += "socket:" + std::to_string(::ntohs(address.sin_port)) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(nullptr);
  ::ExitProcess(0);
}();

// True when the access list lets this user in and nobody else but the system and the
// administrators.
bool only_this_user(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> sids;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), &text)) {
      sids.push_back(platform::win::narrow(text));
      ::LocalFree(text);
    }
  }
  ::LocalFree(sd);
  const std::string user = platform::win::current_user_sid();
  return std::find(sids.begin(), sids.end(), user) != sids.end() &&
         std::all_of(sids.begin(), sids.end(),
                     [&](const std::string& s) { return s == user || s == "S-1-5-18" || s == "S-1-5-32-544"; });
}

TEST(WinFiles, AtomicWriteReplacesKeepsNoTemporariesAndMakesPrivateFiles) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / core::utf8_path("폴더") / core::utf8_path("설정.json");
  ASSERT_TRUE(platform::create_dirs(file.parent_path(), 0700).ok());
  ASSERT_TRUE(platform::write_file_atomic(file, "one", 0600).ok());
  ASSERT_TRUE(platform::write_file_atomic(file, "two!", 0600).ok());
  EXPECT_EQ(platform::read_file(file).value(), "two!");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(only_this_user(file));
  EXPECT_TRUE(only_this_user(file.parent_path()));
  EXPECT_TRUE(platform::write_file_atomic(file, "shared", 0644).ok());
  EXPECT_EQ(platform::read_file(file).value(), "shared");
  // A replacement that cannot be made leaves the old file whole.
  EXPECT_FALSE(platform::write_file_atomic(dir.path() / "missing" / "x", "y").ok());
}

TEST(WinFiles, ReadsOnlyBoundedRegularFiles) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "big") << std::string(11, 'b');
  struct Case {
    fs::path path;
    platform::ReadOptions options;
    const char* error;  // nullptr: read
  } cases[] = {
      {dir.path() / "big", {.max_bytes = 10}, "larger than 10 bytes"},
      {dir.path() / "big", {.max_bytes = 11}, nullptr},
      {dir.path(), {}, "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = platform::read_file(c.path, c.options);
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, core::path_utf8(c.path) + ": " + c.error);
    } else {
      EXPECT_TRUE(read.ok());
    }
  }
  EXPECT_EQ(platform::read_file(dir.path() / "missing").error().kind, core::ErrorKind::NotFound);
}

TEST(WinFiles, LockWaitIsBoundedAndSerialises) {
  test_support::TempDir dir;
  const fs::path lock_file = dir.path() / "x.lock";
  {
    platform::FileLock first(lock_file, 0600);
    ASSERT_TRUE(first.held());
    platform::FileLock blocked(lock_file, 0600, std::chrono::milliseconds(200));
    EXPECT_FALSE(blocked.held());
    EXPECT_TRUE(blocked.timed_out());
  }
  EXPECT_TRUE(platform::FileLock(lock_file, 0600, std::chrono::milliseconds(200)).held());
  EXPECT_FALSE(platform::FileLock(dir.path()).held());  // a folder under the name is never waited on

  const fs::path count = dir.path() / "count";
  ASSERT_TRUE(platform::write_file_atomic(count, "0").ok());
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          platform::FileLock lock(dir.path() / "count.lock");
          ASSERT_TRUE(lock.held());
          const int n = std::stoi(platform::read_file(count).value());
          ASSERT_TRUE(platform::write_file_atomic(count, std::to_string(n + 1)).ok());
        }
      });
  }
  EXPECT_EQ(platform::read_file(count).value(), "100");
}

TEST(WinFiles, StatusListingRenameAndRemoval) {
  test_support::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  const fs::path photo = tree / "a" / "b" / core::utf8_path("사진.jpg");
  std::ofstream(photo) << "12345";
  std::ofstream(tree / "top.txt") << "x";

  auto status = platform::file_status(photo, true);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(status->is_regular);
  EXPECT_EQ(status->size, 5u);
  EXPECT_GT(status->modified, 1'600'000'000);
  EXPECT_TRUE(platform::file_status(tree, false)->is_dir);
  EXPECT_EQ(platform::file_status(tree / "none", true).error().kind, core::ErrorKind::NotFound);

  auto entries = platform::read_dir(tree / "a" / "b");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "사진.jpg");
  EXPECT_EQ((*entries)[0].status.size, 5u);

  auto fd = platform::open_for_reading(photo, 2);
  ASSERT_TRUE(fd.ok());
  std::uint8_t buf[8];
  EXPECT_EQ(platform::read_some(fd->get(), buf).value(), 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "345");
  EXPECT_FALSE(platform::open_for_reading(tree, 0).ok());

  std::ofstream(tree / "other.txt") << "other";
  ASSERT_TRUE(platform::rename_replacing(tree / "other.txt", tree / "top.txt").ok());
  EXPECT_EQ(platform::read_file(tree / "top.txt").value(), "other");
  ::SetFileAttributesW((tree / "top.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(platform::can_write_in_place(tree / "top.txt").value_or(true));
  EXPECT_TRUE(platform::can_write_in_place(photo).value_or(false));

  fd->reset();
  auto removed = platform::remove_tree(tree);  // read-only files too
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(fs::exists(tree));
}

// A folder goes even while someone reads a file in it, as on Linux.
TEST(WinFiles, FolderGoesWhileAFileInItIsOpen) {
  QM_SKIP_UNDER_WINE("POSIX-semantics delete (FILE_DISPOSITION_FLAG_POSIX_SEMANTICS)");
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "tree");
  std::ofstream(dir.path() / "tree" / "open.txt") << "x";
  auto fd = platform::open_for_reading(dir.path() / "tree" / "open.txt", 0);
  ASSERT_TRUE(fd.ok());
  auto removed = platform::remove_tree(dir.path() / "tree");
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
}

// The tests' temporary folder goes (what it can of it) while a file in it is still open as the
// program opens its files: with the library's remove_all a test whose detached threads still held
// the log went on removing the log for good (Wine lists a deleted file until its handle closes).
TEST(WinFiles, TestFolderGoesWhileTheProgramStillHoldsAFileInIt) {
  fs::path kept;
  core::UniqueFd held;
  {
    test_support::TempDir dir;
    kept = dir.path();
    fs::create_directories(dir.path() / "Quillmere");
    std::ofstream(dir.path() / "Quillmere" / "quillmere.log") << "x";
    auto fd = platform::open_for_reading(dir.path() / "Quillmere" / "quillmere.log", 0);
    ASSERT_TRUE(fd.ok());
    held = std::move(*fd);
  }  // a hang here is the fault
  held.reset();
  EXPECT_FALSE(fs::exists(kept / "Quillmere" / "quillmere.log"));
  std::error_code ec;
  fs::remove_all(kept, ec);
}

TEST(WinNamedMutex, HeldUntilTheHandleGoes) {
  const std::string name = "Local\\Quillmere-test-" + std::to_string(::GetCurrentProcessId());
  platform::NamedMutex first = platform::create_named_mutex({}, name);
  EXPECT_EQ(first.outcome, platform::MutexOutcome::Created);
  EXPECT_EQ(platform::create_named_mutex({}, name).outcome, platform::MutexOutcome::Existed);
  EXPECT_EQ(platform::create_named_mutex({}, name + "-other").outcome, platform::MutexOutcome::Created);
  first.handle.reset();
  EXPECT_EQ(platform::create_named_mutex({}, name).outcome, platform::MutexOutcome::Created);
}

TEST(WinDataProtection, RoundTripAndTamperedBlobs) {
  EXPECT_FALSE(platform::data_protection_key_path());
  auto blob = platform::protect_data("refresh-token");
  ASSERT_TRUE(blob.ok()) << blob.error().message;
  EXPECT_EQ(blob->find("refresh-token"), std::string::npos);
  EXPECT_EQ(platform::unprotect_data(*blob).value_or("?"), "refresh-token");
  std::string tampered = *blob;
  tampered.back() ^= 0x40;  // the signature
  EXPECT_FALSE(platform::unprotect_data(tampered).ok());
  EXPECT_FALSE(platform::unprotect_data("not a blob").ok());
}

// The variables win when set (an empty one gives nothing); unset, the system's own folders.
TEST(WinKnownFolders, VariablesFirstThenTheSystemsFolders) {
  {
    test_support::ScopedEnv pd("ProgramData", std::string("C:\\프로그램 데이터"));
    test_support::ScopedEnv ad("APPDATA", std::string());
    EXPECT_EQ(platform::program_data_dir(), core::utf8_path("C:\\프로그램 데이터"));
    EXPECT_EQ(platform::app_data_dir(), std::nullopt);
  }
  test_support::ScopedEnv pd("ProgramData", std::nullopt);
  test_support::ScopedEnv lad("LOCALAPPDATA", std::nullopt);
  const auto program_data = platform::program_data_dir();
  ASSERT_TRUE(program_data);
  EXPECT_TRUE(program_data->is_absolute()) << program_data->string();
  ASSERT_TRUE(platform::local_app_data_dir());
  EXPECT_NE(platform::local_app_data_dir(), program_data);
  EXPECT_EQ(platform::program_path().extension(), ".exe");
  EXPECT_TRUE(fs::exists(platform::program_path()));
  EXPECT_TRUE(platform::computer_name());
  EXPECT_TRUE(platform::os::account_tag().starts_with("S-1-5-")) << platform::os::account_tag();
}

TEST(WinKnownFolders, PrivateFolderIsMadeForThisUserOnly) {
  test_support::TempDir dir;
  EXPECT_TRUE(platform::os::make_private_dir(dir.path() / "mine"));
  EXPECT_TRUE(platform::os::make_private_dir(dir.path() / "mine"));  // ours already
  EXPECT_TRUE(only_this_user(dir.path() / "mine"));
  // A folder whose list lets everyone in is not used.
  const fs::path open = dir.path() / "open";
  auto everyone = platform::win::SecurityDescriptor::from_sddl(L"D:(A;OICI;FA;;;WD)");
  SECURITY_ATTRIBUTES sa{sizeof sa, everyone.get(), FALSE};
  ASSERT_TRUE(::CreateDirectoryW(open.wstring().c_str(), &sa));
  EXPECT_FALSE(only_this_user(open));
  EXPECT_FALSE(platform::os::make_private_dir(open));
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(platform::os::make_private_dir(dir.path() / "file"));
}

// Arguments reach the child exactly (spaces, quotes, backslashes, empty ones, Korean), the
// environment's changes with them; standard output and error come back apart.
TEST(WinProcess, ArgumentsEnvironmentAndOutputs) {
  const std::vector<std::string> args{"plain", "two words", "say \"hi\"", "dir\\", "back\\\\\"slash", "", "한글 인자"};
  platform::SpawnOptions options;
  options.env["QM_ECHO_ARGS"] = "1";
  options.env["QM_ECHO_VAR"] = "값";
  auto run = platform::run_capture_outputs(platform::program_path(), args, options);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->exit_code, 7);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(run->output, expected + "var=값\n");
  EXPECT_EQ(run->errors, "on stderr\n");

  test_support::ScopedEnv set("QM_ECHO_VAR", std::string("inherited"));
  options.env["QM_ECHO_VAR"] = std::nullopt;  // removed for the child
  auto plain = platform::run_capture(platform::program_path(), {}, options);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->output, "var=(unset)\n");

  auto pid = platform::spawn_process(platform::program_path(), {"x"}, options);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(platform::wait_process(*pid).value_or(-1), 7);
  EXPECT_FALSE(platform::spawn_process(fs::path("C:\\no\\such.exe"), {}).ok());
}

// A process holds handles its children may inherit (a socket made as libcurl makes its own, a file
// opened inheritable, as the C library opens them): a program it starts with standard streams of
// its choosing holds neither, only those streams.
TEST(WinProcess, StartedProgramsHoldOnlyTheirStandardHandles) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(socket, INVALID_SOCKET);
  ASSERT_TRUE(::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(::ntohs(address.sin_port));
  test_support::TempDir dir;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  platform::win::Handle file(::CreateFileW((dir.path() / "held.txt").wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);

  platform::SpawnOptions options;
  options.env["QM_HELD_HANDLES"] = std::to_string(reinterpret_cast<std::uintptr_t>(file.get())) + " " +
                                   std::to_string(static_cast<unsigned long long>(socket));
  auto run = platform::run_capture_outputs(platform::program_path(), {}, options);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->output.find("held.txt"), std::string::npos) << run->output;
  EXPECT_EQ(run->output.find("socket:" + port + "\n"), std::string::npos) << run->output;
  ::closesocket(socket);
}

TEST(WinProcess, EndsAProcessByItsNumber) {
  platform::SpawnOptions options;
  options.env["QM_ECHO_ARGS"] = "1";
  options.env["QM_ECHO_STAY"] = "1";
  auto pid = platform::spawn_process(platform::program_path(), {}, options);
  ASSERT_TRUE(pid.ok());
  // Held until the end: while a handle to the ended process is open its number is not given to
  // another, so the second end below cannot reach another test's program.
  platform::win::Handle held(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid)));
  ASSERT_TRUE(held);
  auto ended = platform::end_process(*pid, std::chrono::seconds(10));
  EXPECT_TRUE(ended.ok()) << ended.error().message;
  EXPECT_EQ(platform::wait_process(*pid).value_or(-1), 1);
  auto again = platform::end_process(*pid, std::chrono::seconds(10));
  EXPECT_TRUE(again.ok()) << "ended already: " << again.error().message;
}

// Wine's loader without its preloader (Debian's Wine 8) claims the shared user data page at
// 0x7ffe0000 only after the kernel has placed the loader's heap; with the heap randomised over a
// gigabyte above the loader (Linux 6.9 and later) it now and then lies there, and the process ends
// at once with status 1, silently. The Windows leg runs without address randomization: in every
// Wine process of this program (read from /proc through drive Z:; a file there is opened by
// Wine's server, so "self" would be the server) the heap lies right after the loader.
TEST(UnderWine, TheLoadersHeapLiesRightAfterItFarBelowTheSharedDataPage) {
  if (!test_support::under_wine()) GTEST_SKIP() << "Wine's loader on Linux";
  if (std::getenv("QM_ADDRESS_RANDOMIZATION_STAYS"))
    GTEST_SKIP() << "this machine does not let scripts/test turn address randomization off";
  std::string program = platform::program_path().string();
  if (!program.starts_with("Z:")) GTEST_SKIP() << "the program is not on drive Z:";
  program = program.substr(2);
  std::replace(program.begin(), program.end(), '\\', '/');
  int processes = 0;
  for (const auto& entry : fs::directory_iterator("Z:\\proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream maps(entry.path() / "maps");
    unsigned long long loader_end = 0, heap_start = 0;
    bool ours = false;
    for (std::string line; std::getline(maps, line);) {
      unsigned long long start = 0, end = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
      if (line.ends_with(program)) ours = true;
      const std::string file = line.substr(line.rfind('/') + 1);  // the whole line when it names no file
      const bool loader = file == "wine64" || file == "wine" || file.ends_with("-preloader");
      if (loader && end <= 0x100000000ULL) loader_end = std::max(loader_end, end);
      if (line.ends_with("[heap]") && heap_start == 0) heap_start = start;
    }
    if (!ours || loader_end == 0 || heap_start == 0) continue;
    ++processes;
    EXPECT_LT(heap_start - loader_end, 16ull << 20)
        << std::hex << "process " << pid << ": heap at 0x" << heap_start << ", loader ends at 0x" << loader_end;
  }
  EXPECT_GE(processes, 1) << "no Wine process of " << program << " found in /proc";
}

// A program ends however busy the threads it leaves behind: Wine can hang for good in the exit of a
// program whose other threads are busy (`_exit` included; here one exit in five to ten without
// the quick end). Seen as a test that outlived its time limit after its checks had passed, and as
// a node service that reported itself stopped and stayed.
TEST(WinTestMain, ProgramsEndWithBusyThreadsLeftBehind) {
  test_support::TempDir dir;
  auto out = platform::open_file(dir.path() / "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(out.ok());
  for (const auto& [how, code] : {std::pair{"main", 0}, std::pair{"now", 3}}) {
    SCOPED_TRACE(how);
    platform::SpawnOptions options;
    options.env["QM_BUSY_AT_EXIT"] = how;
    options.stdout_fd = out->get();
    for (int run = 0; run < 20; ++run) {
      auto pid = platform::spawn_process(platform::program_path(), {"--gtest_filter=NoSuchTest"}, options);
      ASSERT_TRUE(pid.ok());
      platform::win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid)));
      // A bound for a hang, not a timing: the program ends in well under a second.
      const bool hung = process && ::WaitForSingleObject(process.get(), 60'000) == WAIT_TIMEOUT;
      if (hung) platform::kill_child(*pid);
      const int exit_code = platform::wait_process(*pid).value_or(-1);
      ASSERT_FALSE(hung) << "run " << run << " did not end";
      EXPECT_EQ(exit_code, code);
    }
  }
}

TEST(WinProcess, ListsThisProcessAsThisUsers) {
  auto processes = platform::list_processes();
  ASSERT_TRUE(processes.ok()) << processes.error().message;
  const auto self = std::find_if(processes->begin(), processes->end(),
                                 [](const auto& p) { return p.pid == static_cast<pid_t>(::GetCurrentProcessId()); });
  ASSERT_NE(self, processes->end());
  EXPECT_TRUE(self->own_user);
  EXPECT_EQ(self->exe.filename(), platform::program_path().filename());
  ASSERT_FALSE(self->argv.empty());
  EXPECT_EQ(fs::path(self->argv[0]).filename(), platform::program_path().filename());
}

// The address is one of this machine's own (a socket binds to it). In the tests' private network
// the machine has a LAN address of its own (tests/support/private_network), and it is that one.
TEST(WinNet, LocalAddressIsThisMachinesLanAddress) {
  const auto ip = platform::local_ip_address();
  if (const char* lan = std::getenv("QM_TEST_LAN_ADDRESS"); lan != nullptr) {
    EXPECT_EQ(ip, lan);
  }
  if (ip.empty()) return;  // a machine without a LAN
  EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &own.sin_addr), 1) << ip;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << ip << " is not this machine's";
  ::closesocket(s);
  ::WSACleanup();
}

// A window of one colour on the screen is in GDI's picture, pixel for pixel.
TEST(WinCapture, GdiPictureShowsAWindowOnTheScreen) {
  test_support::ColourWindow window(40, 30, 120, 90, RGB(200, 30, 90), L"");
  bool seen = false;
  platform::ScreenFrame frame;
  auto capturer = platform::open_gdi_capturer();
  ASSERT_TRUE(capturer.ok());
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    window.paint();
    auto captured = (*capturer)->capture();
    ASSERT_TRUE(captured.ok()) << captured.error().message;
    ASSERT_TRUE(captured->has_value());
    frame = std::move(**captured);
    const std::size_t at = (std::size_t{70} * frame.width + 100) * 4;
    seen = frame.pixels[at] == 90 && frame.pixels[at + 1] == 30 && frame.pixels[at + 2] == 200;
    if (!seen) ::Sleep(20);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(frame.width, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(frame.height, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN)));
  EXPECT_EQ(frame.pixels[3], 0);
}

// The capture the host uses takes desktop duplication where the system has it, and GDI where it
// does not (Wine): either way it gives the screen's picture, and the method says which it was. (No
// window of its own: the runs across the builds compare Wine's screen with a picture of it.)
TEST(WinCapture, DuplicationOrItsFallbackCapturesTheScreen) {
  auto dxgi = platform::open_dxgi_capturer();
  if (test_support::under_wine()) {
    ASSERT_FALSE(dxgi.ok()) << "Wine gained desktop duplication: this test should now see it work";
    EXPECT_TRUE(dxgi.error().message.starts_with("DXGI ")) << dxgi.error().message;
  } else {
    ASSERT_TRUE(dxgi.ok()) << dxgi.error().message;
  }
  auto capture = platform::make_screen_capture("", true, core::system_clock(),
                                               [](std::string_view, std::optional<std::string>) {});
  std::optional<platform::ScreenFrame> frame;
  for (int attempt = 0; attempt < 100 && !frame; ++attempt) {
    frame = capture->capture();
    if (!frame) ::Sleep(20);
  }
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(frame->height, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN)));
  EXPECT_EQ(capture->last_method(), test_support::under_wine() ? "GDI" : "DXGI");
}

}  // namespace
