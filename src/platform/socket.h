// Sockets on either system: the BSD socket calls and types (getaddrinfo, sockaddr_in, ...) come
// from here, and the few calls that differ between Linux and Winsock are the functions below.
// A socket is carried as an int descriptor like any other; core::UniqueFd closes it.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace platform::sock {

// The error of the last socket call, with the system's text and the kind it stands for.
core::Error last_error(std::string_view context);
// Whether the last socket call failed only for the moment: interrupted, or a non-blocking call that
// would have waited (the time-out of a blocking one included) or a connect under way.
bool interrupted();
bool would_block();
bool connect_in_progress();

// The text of a getaddrinfo error code.
std::string resolver_error(int code);

// A new socket, not inherited by programs this process starts; -1 on failure (see last_error).
int open(int family, int type, int protocol);
core::Status set_blocking(int fd, bool blocking);
// Waits until the socket can be read (or written); TimedOut when it cannot within `wait`.
core::Status wait_ready(int fd, bool write, std::chrono::milliseconds wait);
// SO_RCVTIMEO or SO_SNDTIMEO; none waits for ever.
core::Status set_timeout(int fd, bool receive, std::optional<std::chrono::milliseconds> timeout);
// Keep-alive probes after 30 s of silence, every 10 s, three unanswered ending the connection; and
// unacknowledged data ends it after `peer_timeout` (where the system can tell).
core::Status set_keep_alive(int fd, std::chrono::milliseconds peer_timeout);
core::Status set_option(int fd, int level, int option, int value);
// The outcome of a connect that was under way, once the socket is ready for writing.
core::Status connect_result(int fd);
// send without a signal on a closed connection; recv (peek leaves the bytes for the next read),
// 0 at the end of the connection or once it was shut down. The byte count, or -1 (see last_error).
long send(int fd, const void* data, std::size_t size);
// What the socket takes at once, without waiting for room: the byte count, or -1 (would_block()
// when it has no room now; send_timed_out() when the system waited after all, as long as the
// socket's send time-out, and the connection can no longer be trusted with a byte).
long send_now(int fd, const void* data, std::size_t size);
bool send_timed_out();
// The bytes written into a connected socket that its peer has not yet acknowledged (sent or not),
// where the system says: a count that falls while nothing is written means that the peer takes
// bytes. None where the system does not tell.
std::optional<std::uint64_t> unacknowledged(int fd);
long recv(int fd, void* data, std::size_t size, bool peek = false);
// What has arrived already, without waiting (0 when nothing has).
long recv_ready(int fd, void* data, std::size_t size);
// Whether bytes from the peer wait to be read.
bool bytes_waiting(int fd);
int accept(int fd);
// Before a listener binds: Linux lets it bind a port that closed connections still hold (TIME_WAIT);
// Windows gives it the port for itself alone (its SO_REUSEADDR would let another program take a port
// in use).
void prepare_listener(int fd);
// Before a socket binds a port that must be its alone: Windows lets no later socket share or take it
// (SO_EXCLUSIVEADDRUSE); Linux never shares a bound port unless both sockets ask for it.
void keep_port_to_itself(int fd);
// How many descriptors (sockets included) this process may hold open at once: the soft limit on
// Linux; Windows sets none of its own, and the figure given is what one process can reasonably
// hold.
std::uint64_t descriptor_limit();
// Raises the soft limit to the hard one (a desktop session commonly starts programs with 1,024
// under a hard limit many times higher) and gives the limit then in force. The programs this
// process starts afterwards get the soft limit it started with (spawn_process). Windows: as
// descriptor_limit.
std::uint64_t raise_descriptor_limit();
// Ends the connection both ways; a read blocked on the socket in another thread returns 0.
void shutdown(int fd);
// Tells the peer that nothing more will be sent; reading goes on.
void shutdown_sending(int fd);

}  // namespace platform::sock
