// A scripted viewer for host tests: the viewer side of the handshake over any stream, then
// messages sent and received one by one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/stream.h"

namespace host_test {

class TestViewer {
 public:
  // Sends the preface and the Hello (or any first message) under `key`.
  TestViewer(std::unique_ptr<engine::Stream> socket, const std::string& key,
             const engine::ViewerMessage& first)
      : socket_(std::move(socket)) {
    EXPECT_TRUE(open(key, first));
  }

  // As the constructor, where a failed handshake is an outcome rather than a test failure (a host
  // under a flood may cut it): none then. `hold` stands for a viewer that far away: its first
  // record goes that long after the host's preface came.
  static std::unique_ptr<TestViewer> try_open(std::unique_ptr<engine::Stream> socket, const std::string& key,
                                              const engine::ViewerMessage& first,
                                              std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    std::unique_ptr<TestViewer> viewer(new TestViewer(std::move(socket)));
    if (!viewer->open(key, first, hold)) return nullptr;
    return viewer;
  }

  bool send(const engine::ViewerMessage& message) {
    return engine::write_record(send_, *socket_, engine::encode_viewer_message(message)).ok();
  }

  // The next message, or none when the connection ended or a record was bad.
  std::optional<engine::HostMessage> next() {
    auto record = engine::read_record(receive_, *socket_);
    if (!record.ok()) return std::nullopt;
    auto message = engine::decode_host_message(*record);
    if (!message.ok()) return std::nullopt;
    return std::move(message).value();
  }

  // Reads until a message of kind M arrives (skipping others); none when the connection ended.
  // A FrameUpdate passed over is acknowledged, as a viewer does: else the host's window of frames
  // in flight would stay closed for good.
  template <typename M>
  std::optional<M> next_of() {
    while (auto message = next()) {
      if (auto* m = std::get_if<M>(&*message)) return std::move(*m);
      if (auto* frame = std::get_if<engine::FrameUpdate>(&*message)) send(engine::FrameAck{frame->frame_no});
    }
    return std::nullopt;
  }

  engine::Stream& socket() { return *socket_; }

 private:
  explicit TestViewer(std::unique_ptr<engine::Stream> socket) : socket_(std::move(socket)) {}
  bool open(const std::string& key, const engine::ViewerMessage& first,
            std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    auto keys = engine::viewer_handshake(*socket_, key);
    if (!keys.ok()) return false;
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    send_ = std::move(keys->viewer_to_host);
    receive_ = std::move(keys->host_to_viewer);
    send(first);
    return true;
  }

  std::unique_ptr<engine::Stream> socket_;
  engine::CipherState send_;
  engine::CipherState receive_;
};

inline engine::Hello hello(std::uint32_t w = 0, std::uint32_t h = 0, bool virtual_display = false,
                           std::string name = "tester") {
  return engine::Hello{w, h, virtual_display, std::move(name)};
}

}  // namespace host_test
