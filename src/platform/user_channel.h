// A local channel between the processes of one account: one request and one reply per client, each
// end told by the system who the other runs as. Whoever else can see or take the channel's name,
// a server hears only clients of its own account and a client talks only to a server of its own
// account.
//
// Linux: a SOCK_SEQPACKET Unix-domain socket (0600) in a folder of this user's alone; each end
// compares the peer's effective uid as the kernel recorded it (SO_PEERCRED) with its own.
// Windows: a message-mode named pipe, one instance, whose access list admits this user's SID
// alone; the server reads a client's message, impersonates it (the client allows identification
// only) and compares its token's user with its own, and a client compares the user of the server's
// process (GetNamedPipeServerProcessId) with its own before it writes anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace platform {

// The longest message either way; a longer one arrives cut to this length.
inline constexpr std::size_t kUserChannelMessageMax = 1024;
// How long a server waits for a connected client's message before it drops the client.
inline constexpr std::chrono::seconds kUserChannelReadWait{2};

// Where this user's channel `name` lies. Linux: in $XDG_RUNTIME_DIR when that is a real folder of
// this user closed to everyone else (as the login manager makes it), else in `fallback` (made 0700
// when missing) under the same rule; nothing when neither is, or when the path would be too long
// for a socket address. Windows: the pipe \\.\pipe\{name}-{this user's SID}; `fallback`
// is not used.
std::optional<std::filesystem::path> user_channel_address(std::string_view name,
                                                          const std::filesystem::path& fallback);

// Takes the address and listens there. Linux: a socket file left at the path (a server that ended)
// is replaced. Windows: fails when the name is taken, with AlreadyExists when a server of this user
// holds it and PermissionDenied when another account's does (its access list keeps this user out, or
// its process runs as another account): a name any account may take first.
core::Result<core::UniqueFd> listen_user_channel(const std::filesystem::path& address);

// Gives the reply to a request, or nothing for no reply.
using UserChannelHandler = std::function<std::optional<std::string>(std::string_view request)>;

// Waits for the next client of the server and answers it: `handle` gets its message and the reply
// goes back; then the connection ends. A client of another account is dropped unheard, as is one
// that sends nothing within kUserChannelReadWait; `handle` is not called then and the result is
// an error. Called on one thread at a time per server.
core::Status answer_user_channel_client(const core::UniqueFd& server, const UserChannelHandler& handle);

// Connects to the server at `address`, checks that it runs as this user, sends `request` and
// waits up to `reply_wait` for the reply. Errors: nothing listens there (NotFound or Io), the
// server is another account's (PermissionDenied; nothing was sent), no reply in time (TimedOut).
core::Result<std::string> call_user_channel(const std::filesystem::path& address, std::string_view request,
                                            std::chrono::milliseconds reply_wait);

}  // namespace platform
