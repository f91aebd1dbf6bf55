// When the viewer's window draws, decided free of the window toolkit so that tests run it on a
// clock of their own. A frame is drawn for the user's input, for a deadline an overlay asked for,
// and for host messages that changed the picture, about once per refresh of the display: each
// refresh period that passes gives a little more than one frame's share (kAheadFraction), and at
// most two shares wait unused. A change is drawn at once while a share is there (always after a
// quiet refresh, and for a steady stream at the display's rate however unevenly it arrives), else
// at the next refresh boundary, when the next share comes. That boundary counts from the refreshes that passed, not from the last frame's
// start: a loop that wakes late or a frame that starts late does not push the frames after it
// later and later until two changes fall into one frame and the first is never shown.
// The host pointer's dot, which the window moves without a frame, has shares of its own (a frame
// takes one of those too, as it draws the dot): its moves never take a picture's.
// Used on the GUI thread only.
#pragma once

#include <chrono>
#include <optional>

namespace ui {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // What the host's messages since the last frame changed of what the window shows.
  enum class Change { None, DotOnly, Frame };

  struct Step {
    enum class Kind { Wait, Frame, Dot };
    Kind kind = Kind::Wait;
    // For Wait: the loop looks again by then at the latest (or at the next event).
    Clock::time_point until{};
  };

  // `refresh`: the display's refresh period (positive).
  explicit FramePacer(Clock::duration refresh);

  void set_refresh(Clock::duration refresh);
  Clock::duration refresh() const { return refresh_; }

  // What the loop does at `now`: wait, draw a frame or only move the dot. `input` says the user did
  // something a frame must take. A Frame or Dot step counts as done from `now` on.
  Step next(Clock::time_point now, bool input, Change change);

  // A frame is wanted within `within` of the last frame's start (an animation, a deadline).
  void ask_within(Clock::duration within);
  // A frame is wanted at `when` at the latest.
  void ask_at(Clock::time_point when);

  // The shares that may wait unused: one frame may follow another closely after it came late.
  static constexpr int kSavedShares = 2;
  // A frame costs a refresh less this fraction of one: shares come a little faster than a stream at
  // the display's own rate uses them (at most 61 frames a second at 60 Hz), so such a stream that a
  // few other frames (an overlay's timer, input) left without shares gets back to being drawn on
  // arrival within about a second, instead of staying up to a refresh late for as long as it lasts.
  static constexpr int kAheadFraction = 64;
  Clock::duration frame_cost() const { return refresh_ - refresh_ / kAheadFraction; }

 private:
  // The shares of one kind of drawing, kept as the time they stand for (a share is a refresh
  // period) as counted at a moment.
  struct Shares {
    Clock::duration saved{};
    std::optional<Clock::time_point> counted;  // none: all shares there
  };
  Clock::duration saved_at(const Shares& s, Clock::time_point now) const;
  // `now` when a share is there, else when the next one comes.
  Clock::time_point earliest(const Shares& s, Clock::time_point now) const;
  void take(Shares& s, Clock::time_point now) const;

  Clock::duration refresh_;
  Shares frames_, dots_;
  std::optional<Clock::time_point> last_frame_;
  Clock::time_point due_ = Clock::time_point::min();  // the first frame comes at once
};

}  // namespace ui
