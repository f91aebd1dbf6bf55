#include "ui/frame_pacer.h"

#include <algorithm>

namespace ui {

// A frame drawn for anything else puts the timed frame off this far: only an overlay's request
// brings it nearer.
constexpr std::chrono::seconds kNoDeadline{60};

FramePacer::FramePacer(Clock::duration refresh) : refresh_(std::max(refresh, Clock::duration{1})) {}

void FramePacer::set_refresh(Clock::duration refresh) { refresh_ = std::max(refresh, Clock::duration{1}); }

FramePacer::Clock::duration FramePacer::saved_at(const Shares& s, Clock::time_point now) const {
  const Clock::duration most = frame_cost() * kSavedShares;
  if (!s.counted) return most;
  // A clock that went back gives nothing.
  return std::min(most, s.saved + std::max(now - *s.counted, Clock::duration::zero()));
}

FramePacer::Clock::time_point FramePacer::earliest(const Shares& s, Clock::time_point now) const {
  const Clock::duration saved = saved_at(s, now);
  return saved >= frame_cost() ? now : now + (frame_cost() - saved);
}

void FramePacer::take(Shares& s, Clock::time_point now) const {
  s.saved = std::max(saved_at(s, now) - frame_cost(), Clock::duration::zero());
  s.counted = now;
}

FramePacer::Step FramePacer::next(Clock::time_point now, bool input, Change change) {
  if (input || change == Change::Frame || now >= due_) {
    if (const Clock::time_point at = earliest(frames_, now); now < at) return {Step::Kind::Wait, at};
    take(frames_, now);
    take(dots_, now);
    last_frame_ = now;
    due_ = now + kNoDeadline;
    return {Step::Kind::Frame, now};
  }
  if (change == Change::DotOnly) {
    if (const Clock::time_point at = earliest(dots_, now); now < at) return {Step::Kind::Wait, std::min(at, due_)};
    take(dots_, now);
    return {Step::Kind::Dot, now};
  }
  return {Step::Kind::Wait, due_};
}

void FramePacer::ask_within(Clock::duration within) {
  due_ = last_frame_ ? std::min(due_, *last_frame_ + within) : Clock::time_point::min();
}

void FramePacer::ask_at(Clock::time_point when) { due_ = std::min(due_, when); }

}  // namespace ui
