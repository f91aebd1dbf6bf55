// The connections that have proved a key, each served on a thread of its own: the host sessions
// and the drive-share connections, one registry for each. A slot owns a second handle of its
// connection's socket and lives as long as the thread serving it, so cutting a connection shuts
// down that handle and never another socket that happens to get the same number.
//
// Rules when every place is taken, fixed per registry:
// - Refuse: the newcomer is refused (the sessions: a viewer beyond the limit is turned away).
// - CutIdle: the slot idle longest is cut for the newcomer, provided it has been idle at least
//   `idle_after` while waiting on its peer (its thread blocked reading or writing with no byte
//   moving); a slot that moved bytes within that time, or whose thread works on its own (a
//   server-side copy), is active and never cut. With none idle, the newcomer is refused.
// A slot also has a deadline of its own (set by its thread for a stage the peer could stretch a
// byte at a time); the owner's tick() cuts it once the deadline has passed. Time comes from the
// clock the registry is given, so its rules are tested by the step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread_start.h"
#include "engine/stream.h"
#include "engine/tcp_stream.h"

namespace host {

// The serving socket tells its slot of every byte it moves (engine::TcpStream::set_progress), so a
// long write or read, such as a whole record to or from a slow peer, counts as moving all along.
class ConnectionSlot final : public engine::StreamProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock` must outlive the slot.
  ConnectionSlot(std::unique_ptr<engine::Stream> handle, const core::Clock& clock);
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // Bytes came from the peer or went to it.
  void bytes_moved() override;
  // The serving thread is blocked on its peer (reading, or writing into a full socket) or not.
  void waiting_on_peer(bool waiting);
  // Cut at that time unless set again before it; none clears it.
  void set_deadline(std::optional<Clock::time_point> deadline);

  // How long it has been idle while waiting on its peer: zero while its thread works on its own.
  Clock::duration idle(Clock::time_point now) const;
  bool overdue(Clock::time_point now) const;
  // Ends the connection both ways: its thread's reads and writes fail.
  void cut();

 private:
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::unique_ptr<engine::Stream> handle_;
  const core::Clock& clock_;
  std::atomic<std::int64_t> last_bytes_;
  std::atomic<std::int64_t> deadline_{0};  // none: 0
  std::atomic<bool> waiting_{false};
};

class ConnectionRegistry {
 public:
  enum class WhenFull { Refuse, CutIdle };
  using Clock = ConnectionSlot::Clock;

  // `ended`, when given, is called on a serving thread as it ends, once the thread can be joined:
  // the owner's tick() then gives its place back. `clock` must outlive the registry.
  ConnectionRegistry(std::uint32_t places, WhenFull when_full, Clock::duration idle_after = {},
                     std::function<void()> ended = {}, const core::Clock& clock = core::system_clock())
      : places_(places), when_full_(when_full), idle_after_(idle_after), ended_(std::move(ended)), clock_(clock) {}
  ~ConnectionRegistry() { stop(); }
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  struct Admission {
    std::shared_ptr<ConnectionSlot> slot;  // none: refused (every place is active)
    bool cut_one = false;                  // an idle connection was cut to make room
  };
  // Takes a place for a connection by a second handle of its socket. After stop(): refused.
  Admission admit(std::unique_ptr<engine::Stream> handle);
  // Runs `serve` on a thread of its own for an admitted slot; the place is given back when it
  // returns. The thread's error (the system refused one) gives the place back at once.
  core::Status run(const std::shared_ptr<ConnectionSlot>& slot, std::function<void()> serve,
                   const core::ThreadStarter& start_thread = core::start_thread);
  // Gives back a place that was admitted but never run.
  void release(const std::shared_ptr<ConnectionSlot>& slot);
  // Cuts the slots past their deadlines and joins the threads that have ended.
  void tick(Clock::time_point now);
  // Cuts every connection and joins every thread; admits nothing afterwards.
  void stop();
  // Places taken: admitted and not yet ended (a cut connection leaves at once).
  std::uint32_t count() const;
  // Places a newcomer could have cut at `now`: idle at least `idle_after` while waiting on their
  // peer (CutIdle only; zero otherwise).
  std::uint32_t idle_count(Clock::time_point now) const;

 private:
  struct Entry {
    std::shared_ptr<ConnectionSlot> slot;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    bool holds_place = true;  // false once cut: its thread may still be on its way out
  };
  void join_ended(std::vector<std::thread>& to_join);  // called with mu_ held

  const std::uint32_t places_;
  const WhenFull when_full_;
  const Clock::duration idle_after_;
  const std::function<void()> ended_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;   // guarded by mu_, in the order of admission
  std::uint32_t taken_ = 0;      // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
};

}  // namespace host
