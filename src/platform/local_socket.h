// Unix-domain sockets: the transport of the Windows-facility models (the service manager's
// requests and channels, the named pipe). Paths are limited to 107 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace platform {

// Connects to the socket at `path` (`type` SOCK_STREAM or SOCK_SEQPACKET). The error carries the
// errno kind: NotFound when nothing is bound there, Io (ECONNREFUSED) when nobody listens.
core::Result<core::UniqueFd> connect_local_socket(const std::filesystem::path& path, int type);

// Binds and listens at `path` (replacing a stale socket file there) and gives the socket `mode`.
core::Result<core::UniqueFd> listen_local_socket(const std::filesystem::path& path, int type, unsigned mode,
                                                 int backlog);

// The uid of the peer of a connected socket.
std::optional<unsigned> peer_uid(int fd);

// Writes every byte (no SIGPIPE); false on any failure.
bool send_all(int fd, std::string_view bytes);
// Reads until the peer shuts its sending side; nothing on a failed read or past `max_bytes`.
std::optional<std::string> read_to_end(int fd, std::size_t max_bytes = SIZE_MAX);

}  // namespace platform
