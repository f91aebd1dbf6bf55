#include "platform/user_channel.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <algorithm>
#include <cstdlib>

#include "platform/win/security.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How the call that begins an overlapped operation came back: ERROR_SUCCESS, or its error.
DWORD begun(BOOL ok) { return ok ? ERROR_SUCCESS : ::GetLastError(); }

// What an overlapped operation moved: its bytes and, for a read, whether the message went on past
// the buffer.
struct Moved {
  DWORD bytes = 0;
  bool cut = false;
};

// Waits for an overlapped operation begun on `pipe` (`started`: how its call came back), at most
// `wait` (for ever without one). An operation still running at the end of the wait is cancelled;
// one that finished meanwhile counts.
core::Result<Moved> finish(HANDLE pipe, OVERLAPPED& overlapped, DWORD started, std::optional<Clock::duration> wait) {
  // A read of a message that was already there, longer than the buffer, is done at once, as is
  // any operation whose call succeeded.
  const bool done = started == ERROR_SUCCESS || started == ERROR_MORE_DATA;
  if (!done && started != ERROR_IO_PENDING) return win::error_of(started, "pipe");
  bool in_time = true;
  if (!done) {
    DWORD timeout = INFINITE;
    if (wait)
      timeout = static_cast<DWORD>(
          std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count(), 0, 24 * 3600 * 1000));
    in_time = ::WaitForSingleObject(overlapped.hEvent, timeout) == WAIT_OBJECT_0;
    if (!in_time) ::CancelIoEx(pipe, &overlapped);
  }
  DWORD n = 0;
  if (::GetOverlappedResult(pipe, &overlapped, &n, TRUE)) return Moved{n, false};
  const DWORD err = ::GetLastError();
  if (err == ERROR_MORE_DATA) return Moved{n, true};
  if (!in_time && err == ERROR_OPERATION_ABORTED) return core::timed_out("pipe: nothing in time");
  return win::error_of(err, "pipe");
}

struct Overlapped {
  win::Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED value{};
  OVERLAPPED& next() {
    value = OVERLAPPED{};
    value.hEvent = event.get();
    return value;
  }
};

// One message, cut to kUserChannelMessageMax bytes. The rest of a longer one is read and dropped,
// as the system drops a datagram's: the next read sees what follows the message, not its tail.
core::Result<std::string> read_message(HANDLE pipe, Overlapped& io, std::optional<Clock::duration> wait) {
  const std::optional<Clock::time_point> deadline =
      wait ? std::optional<Clock::time_point>(Clock::now() + *wait) : std::nullopt;
  const auto read = [&](std::string& into) {
    OVERLAPPED& o = io.next();
    const BOOL ok = ::ReadFile(pipe, into.data(), static_cast<DWORD>(into.size()), nullptr, &o);
    return finish(pipe, o, begun(ok), deadline ? std::optional<Clock::duration>(*deadline - Clock::now()) : std::nullopt);
  };
  std::string message(kUserChannelMessageMax, '\0');
  auto got = read(message);
  if (!got) return got.error();
  message.resize(got->bytes);
  for (std::string rest(kUserChannelMessageMax, '\0'); got->cut;) {
    got = read(rest);
    if (!got) return got.error();
  }
  return message;
}

core::Status write_message(HANDLE pipe, Overlapped& io, std::string_view bytes, std::optional<Clock::duration> wait) {
  OVERLAPPED& o = io.next();
  const BOOL ok = ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &o);
  auto moved = finish(pipe, o, begun(ok), wait);
  if (!moved) return moved.error();
  if (moved->bytes != bytes.size()) return core::io_error("pipe: message cut short");
  return {};
}

// The connected client runs as this user: its token, which it lets the server see (identification
// level at least), names this process's user.
bool client_is_this_user(HANDLE pipe) {
  if (!::ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE token = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // A thread that cannot leave the client's identity must not go on.
  if (!::RevertToSelf()) std::abort();
  if (!opened) return false;
  win::Handle owned(token);
  const std::string sid = win::token_user_sid(token);
  return !sid.empty() && sid == win::current_user_sid();
}

// The process that serves the pipe runs as this user.
bool server_is_this_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const std::string sid = win::process_user_sid(process.get());
  return !sid.empty() && sid == win::current_user_sid();
}

// Whose server holds the name: this user's (AlreadyExists) or another account's (PermissionDenied:
// one whose list keeps this user out, or whose process runs as another account), found by
// connecting as a client that sends nothing.
core::Error taken(const fs::path& address) {
  win::Handle pipe(::CreateFileW(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe && ::GetLastError() == ERROR_ACCESS_DENIED)
    return core::permission_denied(address.string() + ": taken by another account");
  if (pipe && !server_is_this_user(pipe.get()))
    return core::permission_denied(address.string() + ": taken by another account");
  return core::already_exists(address.string() + ": taken");
}

}  // namespace

std::optional<fs::path> user_channel_address(std::string_view name, const fs::path&) {
  const std::string sid = win::current_user_sid();
  if (sid.empty()) return std::nullopt;
  return fs::path(L"\\\\.\\pipe\\" + win::wide(name) + L"-" + win::wide(sid));
}

core::Result<core::UniqueFd> listen_user_channel(const fs::path& address) {
  const std::string sid = win::current_user_sid();
  if (sid.empty()) return win::last_error("user");
  // The first-instance flag claims the name; a system that ignores it (Wine) still finds a server
  // that is there.
  if (::WaitNamedPipeW(address.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) return taken(address);
  auto sd = win::SecurityDescriptor::from_sddl(L"D:P(A;;GA;;;" + win::wide(sid) + L")");
  if (!sd.get()) return win::last_error("pipe security");
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  win::Handle pipe(::CreateNamedPipeW(
      address.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      static_cast<DWORD>(kUserChannelMessageMax), static_cast<DWORD>(kUserChannelMessageMax), 0, &sa));
  // A server that came in between: the first-instance flag refused this one.
  if (!pipe && ::GetLastError() == ERROR_ACCESS_DENIED) return taken(address);
  if (!pipe) return win::last_error(address.string());
  return pipe.to_fd();
}

core::Status answer_user_channel_client(const core::UniqueFd& server, const UserChannelHandler& handle) {
  const HANDLE pipe = win::handle_of(server.get());
  Overlapped io;
  OVERLAPPED& o = io.next();
  if (!::ConnectNamedPipe(pipe, &o)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      if (auto connected = finish(pipe, o, err, std::nullopt); !connected) {
        ::DisconnectNamedPipe(pipe);
        return connected.error();
      }
    } else if (err != ERROR_PIPE_CONNECTED) {
      ::DisconnectNamedPipe(pipe);  // a client that came and went (ERROR_NO_DATA)
      return win::error_of(err, "pipe");
    }
  }
  struct Disconnect {
    HANDLE pipe;
    ~Disconnect() { ::DisconnectNamedPipe(pipe); }
  } disconnect{pipe};
  auto request = read_message(pipe, io, kUserChannelReadWait);
  if (!request) return request.error();
  if (!client_is_this_user(pipe)) return core::permission_denied("a client of another account");
  if (auto reply = handle(*request)) {
    if (auto written = write_message(pipe, io, *reply, kUserChannelReadWait); !written) return written;
    // Disconnecting drops what the client has not read yet: the client ends the connection once it
    // has the reply, which the read sees as the pipe's end.
    (void)read_message(pipe, io, kUserChannelReadWait);
  }
  return {};
}

core::Result<std::string> call_user_channel(const fs::path& address, std::string_view request,
                                            std::chrono::milliseconds reply_wait) {
  const auto deadline = Clock::now() + reply_wait;
  win::Handle pipe;
  for (;;) {
    pipe.reset(::CreateFileW(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return win::error_of(err, address.string());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return core::timed_out(address.string() + ": busy");
    ::WaitNamedPipeW(address.c_str(), static_cast<DWORD>(left));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return win::last_error(address.string());
  if (!server_is_this_user(pipe.get())) return core::permission_denied(address.string() + ": another account's");
  Overlapped io;
  if (auto written = write_message(pipe.get(), io, request, deadline - Clock::now()); !written) return written.error();
  return read_message(pipe.get(), io, deadline - Clock::now());
}

}  // namespace platform
