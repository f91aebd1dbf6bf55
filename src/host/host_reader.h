// The reader thread of a host session: the only reader of the session's socket. It opens and
// decodes each record of the viewer and acts on it at once: acknowledgements feed the
// frames-in-flight window and the round-trip average, input goes to the input sink after the
// guest-rights check, and refresh and resolution wishes are left for the session loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "engine/secure_channel.h"
#include "engine/stream.h"
#include "host/input_sink.h"
#include "platform/change_hint.h"

namespace host {

// A frame sent and not yet acknowledged: its number and when it went out.
struct SentFrame {
  std::uint32_t frame_no = 0;
  std::chrono::steady_clock::time_point sent;
};
inline constexpr std::size_t kMaxSendHistory = 64;

struct PendingResolution {
  bool pending = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Shared by the session loop and its reader thread. The reader writes highest_ack, rtt_us,
// refresh, resolution and stop; the loop clears refresh and the pending wish and appends to the
// history, which the reader trims. No lock is held while another is taken.
struct SessionShared {
  std::atomic<std::uint32_t> highest_ack{0};  // only grows
  std::mutex history_mu;
  std::deque<SentFrame> history;  // guarded by history_mu; oldest first, at most 64
  std::atomic<std::uint32_t> rtt_us{0};
  std::atomic<bool> refresh{false};  // the next frame goes whole
  std::mutex resolution_mu;
  PendingResolution resolution;  // guarded by resolution_mu
  std::atomic<bool> stop{false};  // set by the reader when it ends
  // Rung by the reader after anything above changed, so that a frame loop waiting for the screen
  // to change acts on it at once.
  platform::WakeBell bell;
};

struct HostReaderContext {
  std::unique_ptr<engine::Stream> socket;  // a handle of the session's socket, for reading
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<InputSink> sink;
  engine::CipherState receive;  // viewer to host, counter 1 after the Hello
  bool owner = false;           // the owner's key (index 0) opened the session
  const core::Clock* clock = nullptr;
};

// Reads until the socket fails, a record does not open or decode, or the viewer sends Quit;
// then sets the stop flag. The error that ended it is dropped.
void host_reader_thread(HostReaderContext context);

// Acts on one FrameAck: raises the highest acknowledged frame and trims the send history, taking
// a round-trip sample from the entry of that very frame.
void apply_frame_ack(SessionShared& shared, std::uint32_t frame_no,
                     std::chrono::steady_clock::time_point now);

// (average * 8 + sample * 2) / 10, or the sample while the average is 0.
std::uint32_t smoothed_micros(std::uint32_t average, std::uint32_t sample);
// A duration in whole microseconds, as u32 (seconds * 1,000,000 + nanoseconds / 1000).
std::uint32_t elapsed_micros(std::chrono::steady_clock::duration d);

}  // namespace host
