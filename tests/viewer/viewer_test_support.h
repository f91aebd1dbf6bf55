// Test fixtures for the viewer: a host played by the test over any stream (the engine's host
// handshake, then messages sent and the viewer's records read one by one), a repainter that
// counts its calls, and small tiles.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/stream.h"
#include "engine/tile_codec.h"
#include "viewer/viewer_state.h"

namespace viewer_test {

class ScriptedHost {
 public:
  explicit ScriptedHost(std::unique_ptr<engine::Stream> socket) : socket_(std::move(socket)) {}

  // The host's handshake with the key "owner-key"; the viewer's Hello, or none.
  std::optional<engine::Hello> accept() {
    const std::vector<std::string> keys = {"owner-key"};
    auto shake = engine::host_handshake(*socket_, keys);
    if (!shake.ok()) return std::nullopt;
    send_ = std::move(shake->send);
    receive_ = std::move(shake->receive);
    auto hello = engine::decode_viewer_message(shake->first_plaintext);
    if (!hello.ok() || !std::holds_alternative<engine::Hello>(*hello)) return std::nullopt;
    return std::get<engine::Hello>(*hello);
  }

  bool send(const engine::HostMessage& message) { return send_plain(engine::encode_host_message(message)); }
  bool send_plain(const std::vector<std::uint8_t>& plaintext) {
    return engine::write_record(send_, *socket_, plaintext).ok();
  }
  bool send_raw(const std::vector<std::uint8_t>& bytes) { return socket_->write_all(bytes).ok(); }

  // The viewer's next message, or none once the connection ended.
  std::optional<engine::ViewerMessage> next() {
    auto record = engine::read_record(receive_, *socket_);
    if (!record.ok()) return std::nullopt;
    auto message = engine::decode_viewer_message(*record);
    if (!message.ok()) return std::nullopt;
    return std::move(message).value();
  }
  // The next acknowledgement (skipping input), or none once the connection ended.
  std::optional<std::uint32_t> next_ack() {
    while (auto message = next()) {
      if (auto* ack = std::get_if<engine::FrameAck>(&*message)) return ack->frame_no;
    }
    return std::nullopt;
  }

  void close() { socket_.reset(); }
  engine::Stream& socket() { return *socket_; }

 private:
  std::unique_ptr<engine::Stream> socket_;
  engine::CipherState send_;
  engine::CipherState receive_;
};

// Counts repaint requests. Each one also looks, from another thread, whether the screen's lock
// is held by the caller (it must not be), and runs an optional probe the test sets.
class CountingRepainter : public viewer::Repainter {
 public:
  explicit CountingRepainter(std::shared_ptr<viewer::SharedScreen> screen) : screen_(std::move(screen)) {}
  void request_repaint() override {
    // Another holder (the test looking at the screen) lets go soon; the calling thread would not
    // before this returns.
    const bool free = std::async(std::launch::async, [this] {
                        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                        while (!screen_->mu.try_lock()) {
                          if (std::chrono::steady_clock::now() > give_up) return false;
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        screen_->mu.unlock();
                        return true;
                      }).get();
    if (!free) under_lock_ += 1;
    std::function<void()> probe;
    {
      std::lock_guard lock(mu_);
      probe = probe_;
    }
    if (probe) probe();
    calls_ += 1;
  }
  int calls() const { return calls_; }
  int under_lock() const { return under_lock_; }
  void set_probe(std::function<void()> probe) {
    std::lock_guard lock(mu_);
    probe_ = std::move(probe);
  }

 private:
  std::shared_ptr<viewer::SharedScreen> screen_;
  std::atomic<int> calls_{0};
  std::atomic<int> under_lock_{0};
  std::mutex mu_;
  std::function<void()> probe_;  // guarded by mu_
};

// A flat grey tile as the host sends it.
inline engine::EncodedTile grey_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  const std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 0x80);
  engine::EncodedTile tile = engine::encode_tile(pixels, w, {0, 0, w, h}, false, 75);
  tile.x = x;
  tile.y = y;
  return tile;
}

inline engine::EncodedTile broken_tile(std::uint32_t x, std::uint32_t y) {
  engine::EncodedTile tile = grey_tile(x, y, 8, 8);
  tile.jpeg.assign(10, 0);
  return tile;
}

}  // namespace viewer_test
