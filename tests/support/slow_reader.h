// Test helper: the peer of a connection on a slow link. Its end of a loopback TCP connection takes
// a small piece every pause while pacing is on; writes and the other calls go straight through.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "engine/tcp_stream.h"
#include "platform/socket.h"

namespace test_support {

class SlowReader final : public engine::Stream {
 public:
  // `socket` should be the slow end of slow_link().
  SlowReader(std::unique_ptr<engine::TcpStream> socket, std::size_t piece, std::chrono::milliseconds pause)
      : socket_(std::move(socket)), piece_(piece), pause_(pause) {}
  // Slow reads from now on, or reads as they come.
  void pace(bool on) { paced_ = on; }

  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    if (!paced_) return socket_->read(dest);
    std::this_thread::sleep_for(pause_);
    return socket_->read(dest.first(std::min(dest.size(), piece_)));
  }
  core::Status write_all(std::span<const std::uint8_t> data) override { return socket_->write_all(data); }
  core::Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override {
    return socket_->set_read_timeout(timeout);
  }
  core::Status set_send_timeout(std::optional<std::chrono::milliseconds> timeout) override {
    return socket_->set_send_timeout(timeout);
  }
  bool has_waited_for_room() const override { return socket_->has_waited_for_room(); }
  core::Status set_no_delay() override { return socket_->set_no_delay(); }
  core::Status set_keep_alive(std::chrono::milliseconds peer_timeout) override {
    return socket_->set_keep_alive(peer_timeout);
  }
  core::Result<std::unique_ptr<engine::Stream>> second_handle() override { return socket_->second_handle(); }
  void shutdown() override { socket_->shutdown(); }

 private:
  std::unique_ptr<engine::TcpStream> socket_;
  const std::size_t piece_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> paced_{false};
};

// The two ends of a loopback TCP connection: the sender's, whose buffer is `send_buffer` bytes
// (none: as the system grows it), and the slow end, whose receive buffer is small from the
// connection's first packet on, so that the sender's system sees each of its reads.
struct SlowLink {
  std::unique_ptr<engine::TcpStream> sender;
  std::unique_ptr<engine::TcpStream> slow;
};
inline SlowLink slow_link(std::optional<int> send_buffer = std::nullopt) {
  auto listener = engine::TcpListener::bind("127.0.0.1", 0);
  if (!listener) return {};
  // An accepted connection starts with the listener's receive buffer.
  if (!platform::sock::set_option(listener->fd(), SOL_SOCKET, SO_RCVBUF, 8 * 1024).ok()) return {};
  auto sender = engine::tcp_connect("127.0.0.1", listener->port(), std::chrono::seconds(5));
  if (!sender) return {};
  auto slow = listener->accept_within(std::chrono::seconds(5));
  if (!slow) return {};
  if (send_buffer && !platform::sock::set_option((*sender)->fd(), SOL_SOCKET, SO_SNDBUF, *send_buffer).ok()) return {};
  return {std::move(*sender), std::move(*slow)};
}

}  // namespace test_support
