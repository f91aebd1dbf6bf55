// What the threads of one viewer process share, and nothing else: the GUI thread with the
// viewer window, the connection thread (reconnect loop) and, per session, its receive loop and
// writer thread. Seven records, each reference-counted and under a lock of its own (the stop flag
// is atomic). Locks are held only to copy a value in or out, or (the screen's) to apply one
// message or take what changed; no lock is taken while another is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "engine/remote_screen.h"
#include "engine/session_messages.h"

namespace viewer {

struct SharedScreen;

// The one decoder of a screen's pending tiles: a pass takes them under the screen's lock, decodes
// them without it (spread over the worker pool), straight into the picture where the batch's tiles
// do not overlap, and marks them under it again. Passes run
// on the thread that asks, one at a time, in the order they take their tiles, into one buffer.
// The window asks before it brings the picture to the screen, so that only pictures it shows are
// decoded; the session asks when too much is pending (a window that draws nothing, or tiles off
// the grid). No thread hands the work on: each handing-over waits for the system to run the
// other thread, which a busy machine makes long.
class PictureDecoder {
 public:
  explicit PictureDecoder(SharedScreen& shared) : shared_(shared) {}
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  // Decodes and places what is pending now; returns once it is placed.
  void decode_now();
  // The picture (the screen's pixels, width and height) changes only under this hold: a pass
  // writes its tiles (without the screen's lock), the session gives the screen another size (with
  // it). So the pixels are read only under the hold, without the screen's lock or with it; the
  // hold is taken before that lock, never while holding it.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mu_); }
  // Frees the decoding buffer (a session's end, a screen that may be smaller).
  void release_buffer();
  // Its size now (tests).
  std::size_t buffer_capacity();

 private:
  SharedScreen& shared_;
  std::mutex mu_;                 // held for a whole pass, and by hold()
  engine::DecodeBuffer buffer_;   // guarded by mu_
};

// The remote screen under its lock, and its decoder. The session writes the screen, the window
// reads it and takes `dirty` and `full_upload`; only the decoder turns pending tiles into pixels.
// The picture's width and height change only under both the decoder's hold and the lock, its
// pixels under the hold (see PictureDecoder::hold).
struct SharedScreen {
  std::mutex mu;
  engine::RemoteScreen screen;  // guarded by mu
  PictureDecoder decoder{*this};
};

// A value under a lock: the title, the status line, the requested resolution.
template <typename T>
class LockedSlot {
 public:
  explicit LockedSlot(T initial = T{}) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

// The window title wanted now.
using TitleSlot = LockedSlot<std::string>;
// The connection status line; none while connected.
using StatusSlot = LockedSlot<std::optional<std::string>>;

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};
// The size asked of the host in the next Hello.
using ResolutionSlot = LockedSlot<Resolution>;

// Set by the window when it closes; read by the connection thread between sessions.
using StopFlag = std::atomic<bool>;

using ViewerSender = core::Sender<engine::ViewerMessage>;
using ViewerReceiver = core::Receiver<engine::ViewerMessage>;

// The way into the running session's writer channel. Filled by the connection thread exactly
// while a session runs; a message sent while it is empty is dropped, never queued.
class SenderSlot {
 public:
  // Queues the message for the running session; false when none runs (or it just ended).
  bool send(engine::ViewerMessage message) const;
  // Drops the sender that may be there and stores this one.
  void fill(ViewerSender sender);
  // Drops the stored sender.
  void clear();
  bool filled() const;

 private:
  mutable std::mutex mu_;
  std::optional<ViewerSender> sender_;  // guarded by mu_
};

// What asks the GUI for a repaint of the viewer window; the window puts one into the ContextSlot.
// Called from any thread, under the ContextSlot's lock.
class Repainter {
 public:
  virtual ~Repainter() = default;
  virtual void request_repaint() = 0;
};

class ContextSlot {
 public:
  void set(std::shared_ptr<Repainter> repainter);
  void clear();

 private:
  friend void wake_ui(ContextSlot& slot);
  std::mutex mu_;
  std::shared_ptr<Repainter> repainter_;  // guarded by mu_
};

// Asks for a repaint under the ContextSlot's lock when a repainter is there; does nothing before
// the window put one there. Never called while the screen's lock is held.
void wake_ui(ContextSlot& slot);

// The seven records, each a share of its own.
struct ViewerState {
  std::shared_ptr<SharedScreen> screen;
  std::shared_ptr<SenderSlot> sender;
  std::shared_ptr<ContextSlot> context;
  std::shared_ptr<TitleSlot> title;
  std::shared_ptr<StatusSlot> status;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<ResolutionSlot> resolution;
};

// Fresh records: an empty screen, no sender, no repainter, the title "{host name} — 연결 중…", no
// status, the stop flag clear and the requested resolution.
ViewerState make_viewer_state(std::string_view host_name, Resolution requested);

}  // namespace viewer
