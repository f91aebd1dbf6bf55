#include "platform/named_pipe.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <sddl.h>

#include <algorithm>
#include <functional>

#include "core/unicode.h"
#include "platform/known_folders.h"
#include "platform/win/security.h"

namespace platform::pipe {
namespace {

// Full access for the system and the administrators; every signed-in user may read and write
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_CREATE_PIPE_INSTANCE, so that no user can
// serve the name in the server's place).
constexpr wchar_t kPipeSecurity[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";
// Instances waiting for a client at any time: a client that comes while the server is busy
// elsewhere finds one.
constexpr std::size_t kListening = 2;
constexpr DWORD kMaxInstances = kMaxWaitingClients + kListening;

}  // namespace

struct PipeServer::Instance {
  win::Handle pipe;
  win::Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED overlapped{};
  bool reading = false;  // connected, its message on the way
  std::chrono::steady_clock::time_point deadline{};
  std::string buffer;

  // Begins the wait for a client; false on failure (GetLastError tells).
  bool start_connect() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    if (::ConnectNamedPipe(pipe.get(), &overlapped)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED) ::SetEvent(event.get());  // came before the wait began
    return err == ERROR_PIPE_CONNECTED || err == ERROR_IO_PENDING;
  }

  // Begins reading the connected client's message.
  bool start_read() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    return ::ReadFile(pipe.get(), buffer.data(), kInBufferSize, nullptr, &overlapped) ||
           ::GetLastError() == ERROR_IO_PENDING;
  }

  ~Instance() {
    if (pipe && !HasOverlappedIoCompleted(&overlapped)) {
      ::CancelIoEx(pipe.get(), &overlapped);
      DWORD n = 0;
      ::GetOverlappedResult(pipe.get(), &overlapped, &n, TRUE);
    }
  }
};

std::filesystem::path pipe_address(const std::filesystem::path& dir) {
  std::wstring name = L"\\\\.\\pipe\\" + win::wide(kPipeName);
  if (!dir.empty()) name += L"-" + std::to_wstring(std::hash<std::wstring>{}(dir.wstring()) & 0xFFFFFFFF);
  return name;
}

std::filesystem::path pipe_dir() {
  if (auto dir = env_text("QUILLMERE_PIPE_DIR"); dir && !dir->empty()) return core::utf8_path(*dir);
  return {};
}

WinStatus PipeConnection::reply(std::string_view bytes) {
  if (bytes.size() > kOutBufferSize) return WinStatus::failure(winerr::kInvalidParameter);
  const HANDLE pipe = win::handle_of(fd_.get());
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD written = 0;
  BOOL ok = ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
  if (!ok && ::GetLastError() == ERROR_IO_PENDING) ok = TRUE;
  ok = ok && ::GetOverlappedResult(pipe, &overlapped, &written, TRUE);
  ::FlushFileBuffers(pipe);
  ::DisconnectNamedPipe(pipe);
  fd_.reset();
  return ok && written == bytes.size() ? WinStatus() : WinStatus::failure(winerr::kBrokenPipe);
}

std::uint32_t PipeServer::listen_next(bool first) {
  auto instance = std::make_shared<Instance>();
  SECURITY_ATTRIBUTES sa{sizeof sa, security_.get(), FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  instance->pipe.reset(::CreateNamedPipeW(pipe_address(dir_).c_str(), open_mode,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                              PIPE_REJECT_REMOTE_CLIENTS,
                                          kMaxInstances, kOutBufferSize, kInBufferSize, 0, &sa));
  if (!instance->pipe) return ::GetLastError();
  if (!instance->start_connect()) return ::GetLastError();
  instances_.insert(instances_.begin(), std::move(instance));
  return ERROR_SUCCESS;
}

WinResult<PipeServer> PipeServer::create(const std::filesystem::path& dir) {
  using R = WinResult<PipeServer>;
  auto sd = win::SecurityDescriptor::from_sddl(kPipeSecurity);
  if (!sd.get()) return R::failure(::GetLastError());
  // The first instance's flag claims the name; a system that ignores the flag (Wine) still finds a
  // server that is there.
  if (::WaitNamedPipeW(pipe_address(dir).c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return R::failure(winerr::kPipeBusy);
  PipeServer server;
  server.dir_ = dir;
  auto held = std::make_shared<win::SecurityDescriptor>(std::move(sd));
  server.security_ = std::shared_ptr<void>(held, held->get());
  const DWORD err = server.listen_next(true);
  if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) return R::failure(winerr::kPipeBusy);
  if (err != ERROR_SUCCESS) return R::failure(err);
  for (std::size_t i = 1; i < kListening; ++i)
    if (const DWORD more = server.listen_next(false); more != ERROR_SUCCESS) return R::failure(more);
  return server;
}

PipeServer::~PipeServer() = default;

WinResult<PipeConnection> PipeServer::accept_one(std::optional<std::chrono::milliseconds> wait) {
  using R = WinResult<PipeConnection>;
  using Clock = std::chrono::steady_clock;
  const auto until = wait ? std::optional(Clock::now() + *wait) : std::nullopt;
  for (;;) {
    auto now = Clock::now();
    // A client that keeps silent past its time holds nothing.
    std::erase_if(instances_, [&](const auto& i) { return i->reading && i->deadline <= now; });
    while (std::count_if(instances_.begin(), instances_.end(), [](const auto& i) { return !i->reading; }) <
           static_cast<std::ptrdiff_t>(kListening))
      if (listen_next(false) != ERROR_SUCCESS) return R::failure(winerr::kAccessDenied);
    auto next = until;
    for (const auto& i : instances_)
      if (i->reading && (!next || i->deadline < *next)) next = i->deadline;
    DWORD timeout = INFINITE;
    if (next)
      timeout = static_cast<DWORD>(
          std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0, 60'000));
    std::vector<HANDLE> events;
    for (const auto& i : instances_) events.push_back(i->event.get());
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout);
    if (rc == WAIT_FAILED) return R::failure(winerr::kBrokenPipe);
    if (rc >= WAIT_OBJECT_0 + events.size()) {
      if (until && Clock::now() >= *until) return R::failure(winerr::kWaitTimeout);
      continue;
    }
    const std::size_t at = rc - WAIT_OBJECT_0;
    std::shared_ptr<Instance> instance = instances_[at];
    ::ResetEvent(instance->event.get());
    DWORD n = 0;
    const BOOL done = ::GetOverlappedResult(instance->pipe.get(), &instance->overlapped, &n, FALSE);
    const DWORD err = done ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) continue;  // woken early: still waiting
    // A wait or read begun by a thread that has ended since is cancelled with it: begun again.
    if (err == ERROR_OPERATION_ABORTED) {
      if (instance->reading ? !instance->start_read() : !instance->start_connect())
        instances_.erase(instances_.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    if (!instance->reading) {
      // A client came: its message is read next, while a new instance waits for the one after.
      if (!done && err != ERROR_PIPE_CONNECTED) {
        instances_.erase(instances_.begin() + static_cast<std::ptrdiff_t>(at));
        continue;
      }
      instance->reading = true;
      instance->deadline = Clock::now() + kReadTimeout;
      instance->buffer.assign(kInBufferSize, '\0');
      if (!instance->start_read()) {
        instances_.erase(instances_.begin() + static_cast<std::ptrdiff_t>(at));
        return R::failure(winerr::kBrokenPipe);
      }
      // The oldest waiting client (the last: new instances come first) gives way beyond the limit.
      if (instances_.size() > kMaxWaitingClients + kListening - 1) instances_.pop_back();
      continue;
    }
    instances_.erase(instances_.begin() + static_cast<std::ptrdiff_t>(at));
    // A failed read (a message over the buffer included: ERROR_MORE_DATA) closes the instance, which
    // the client reads as a broken pipe (disconnecting it first could tell some clients "not
    // connected" instead).
    if (!done) return R::failure(winerr::kBrokenPipe);
    PipeConnection c;
    c.request_ = instance->buffer.substr(0, n);
    c.fd_ = instance->pipe.to_fd();
    return c;
  }
}

WinResult<std::string> call_named_pipe(std::string_view request, const std::filesystem::path& dir) {
  using R = WinResult<std::string>;
  std::string reply(kOutBufferSize, '\0');
  DWORD n = 0;
  if (!::CallNamedPipeW(pipe_address(dir).c_str(), const_cast<char*>(request.data()), static_cast<DWORD>(request.size()),
                        reply.data(), static_cast<DWORD>(reply.size()), &n, NMPWAIT_USE_DEFAULT_WAIT))
    return R::failure(::GetLastError());
  reply.resize(n);
  return reply;
}

}  // namespace platform::pipe
