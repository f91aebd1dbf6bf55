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
#include <thread>
#include <utility>

#include "core/channel.h"
#include "engine/remote_screen.h"
#include "engine/session_messages.h"

namespace viewer {

// The remote screen under its lock. The session writes it, the window reads it and takes
// `dirty` and `full_upload`.
struct SharedScreen {
  std::mutex mu;
  engine::RemoteScreen screen;  // guarded by mu
};

// Decodes the screen's pending tiles into its picture, holding the lock only to take them and to
// place their pixels. The window calls it before it uploads what changed, so that only pictures
// it shows are decoded; the session calls it when too much is pending (a window that draws
// nothing, or tiles off the grid).
void decode_pending_tiles(SharedScreen& shared, const core::Clock& clock);

// decode_pending_tiles on a thread of its own, so that the window can build the rest of its frame
// meanwhile: start() begins a pass, wait() returns once it has ended. Used by one thread.
class DecodeThread {
 public:
  DecodeThread(std::shared_ptr<SharedScreen> shared, const core::Clock& clock);
  ~DecodeThread();
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;

  void start();
  void wait();

 private:
  void run();

  std::shared_ptr<SharedScreen> shared_;
  const core::Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool asked_ = false, busy_ = false, stop_ = false;  // guarded by mu_
  std::thread thread_;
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
