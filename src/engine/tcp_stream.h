// Stream over a connected TCP socket, and a listener that accepts such sockets (POSIX).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"
#include "engine/stream.h"

namespace engine {

class TcpStream : public Stream {
 public:
  explicit TcpStream(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override;
  core::Status write_all(std::span<const std::uint8_t> data) override;
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

// Connects to a numeric IPv4 or IPv6 address (no name look-up).
core::Result<std::unique_ptr<TcpStream>> tcp_connect(const std::string& address, std::uint16_t port);

class TcpListener {
 public:
  // Listens on a numeric address; port 0 lets the system choose (see port()).
  static core::Result<TcpListener> bind(const std::string& address, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Waits for the next connection.
  core::Result<std::unique_ptr<TcpStream>> accept();

 private:
  TcpListener(core::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  core::UniqueFd fd_;
  std::uint16_t port_;
};

}  // namespace engine
