#include "ui/frame_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ui {
namespace {

using Clock = FramePacer::Clock;
using Kind = FramePacer::Step::Kind;
using Change = FramePacer::Change;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kRefresh = microseconds(16'667);  // 60 Hz
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// The viewer's loop on a clock of the test's: the host's picture changes and its pointer's moves
// arrive at given moments; a frame takes `frame_cost`, and a wait for a time wakes `oversleep`
// after it (as a busy system's timers do), or at the next arrival.
struct Loop {
  std::vector<Clock::time_point> pictures;  // arrivals, in order
  std::vector<Clock::time_point> dots;
  std::vector<Clock::time_point> inputs;    // the user's input, which takes a frame of its own
  Clock::duration frame_cost = milliseconds(3);
  Clock::duration oversleep = microseconds(400);

  std::vector<Clock::time_point> frames;                   // frame starts
  std::vector<std::size_t> shown_in;                       // per picture: the frame that showed it first
  std::size_t dot_moves = 0;

  void run(FramePacer& pacer, Clock::time_point end) {
    Clock::time_point now = t0;
    std::size_t next_picture = 0, next_dot = 0, next_input = 0, picture_shown = 0, dot_shown = 0, input_taken = 0;
    shown_in.assign(pictures.size(), SIZE_MAX);
    while (now < end) {
      while (next_picture < pictures.size() && pictures[next_picture] <= now) ++next_picture;
      while (next_dot < dots.size() && dots[next_dot] <= now) ++next_dot;
      while (next_input < inputs.size() && inputs[next_input] <= now) ++next_input;
      const Change change = picture_shown < next_picture ? Change::Frame
                            : dot_shown < next_dot       ? Change::DotOnly
                                                         : Change::None;
      const FramePacer::Step step = pacer.next(now, input_taken < next_input, change);
      if (step.kind == Kind::Frame) {
        for (; picture_shown < next_picture; ++picture_shown) shown_in[picture_shown] = frames.size();
        dot_shown = next_dot;
        input_taken = next_input;
        frames.push_back(now);
        now += frame_cost;
        continue;
      }
      if (step.kind == Kind::Dot) {
        dot_shown = next_dot;
        ++dot_moves;
        now += microseconds(100);
        continue;
      }
      Clock::time_point wake = step.until + oversleep;
      if (next_picture < pictures.size()) wake = std::min(wake, pictures[next_picture]);
      if (next_dot < dots.size()) wake = std::min(wake, dots[next_dot]);
      if (next_input < inputs.size()) wake = std::min(wake, inputs[next_input]);
      now = std::max(wake, now + microseconds(1));
    }
  }
};

// Uneven moments around a steady rate: the host's capture and the network never keep time exactly.
std::vector<Clock::time_point> stream(Clock::duration period, int count, Clock::duration offset, int jitter_us) {
  std::vector<Clock::time_point> at;
  for (int i = 0; i < count; ++i) {
    const int j = ((i * 7919) % 11 - 5) * jitter_us / 5;  // -jitter .. +jitter, fixed
    at.push_back(t0 + offset + period * i + microseconds(j));
  }
  return at;
}

// A picture changed 60 times a second on a 60 Hz display: every change gets a frame of its own, at
// once or at the next refresh, never later; neither the loop's late wake-ups nor the host
// pointer's dot moving at 250 Hz in between push the frames back until changes go unshown.
TEST(FramePacer, EachChangeOfASixtyHertzStreamIsShownByTheNextRefresh) {
  struct Case {
    const char* what;
    Clock::duration source;  // the stream's period
    int jitter_us;
    bool dots;
  };
  const Case cases[] = {
      {"steady, in step with the display", kRefresh, 0, false},
      {"uneven arrivals", kRefresh, 2000, false},
      {"with the host pointer's dot moving", kRefresh, 2000, true},
      {"a source a little slower than the display", microseconds(16'700), 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    loop.pictures = stream(c.source, 600, milliseconds(5), c.jitter_us);
    if (c.dots) loop.dots = stream(milliseconds(4), 2500, microseconds(1500), 0);
    FramePacer pacer(kRefresh);
    loop.run(pacer, loop.pictures.back() + milliseconds(100));
    int late = 0, skipped = 0;
    for (std::size_t i = 0; i < loop.pictures.size(); ++i) {
      ASSERT_NE(loop.shown_in[i], SIZE_MAX) << "change " << i << " never shown";
      if (loop.frames[loop.shown_in[i]] - loop.pictures[i] > kRefresh + loop.oversleep) ++late;
      if (i > 0 && loop.shown_in[i] == loop.shown_in[i - 1]) ++skipped;
    }
    EXPECT_EQ(late, 0) << "changes shown a refresh late";
    EXPECT_EQ(skipped, 0) << "changes never shown on their own";
  }
}

// A stream at the display's own rate (a timer's period, a hair faster) that a burst of input left
// without shares (each input takes a frame of its own) is drawn on arrival again within about a
// second; it does not stay behind, up to a refresh late, for as long as it lasts.
TEST(FramePacer, AStreamPutBehindByOtherFramesCatchesUp) {
  for (const Clock::duration source : {Clock::duration(kRefresh), Clock::duration(microseconds(16'666))}) {
    Loop loop;
    loop.oversleep = microseconds(0);
    loop.pictures = stream(source, 600, milliseconds(5), 0);
    loop.inputs = stream(microseconds(2'500), 40, milliseconds(300), 0);  // 100 ms of typing
    FramePacer pacer(kRefresh);
    loop.run(pacer, loop.pictures.back() + milliseconds(100));
    int waited = 0;
    for (std::size_t i = 120; i < loop.pictures.size(); ++i) {  // from two seconds on
      ASSERT_NE(loop.shown_in[i], SIZE_MAX) << "change " << i << " never shown";
      if (loop.frames[loop.shown_in[i]] > loop.pictures[i]) ++waited;
    }
    EXPECT_EQ(waited, 0) << "changes still waiting for a share after the input";
  }
}

// However often frames are asked for, they come once per refresh, but for one early frame after a
// late one; a quiet display shows a change at once; the dot moves between frames on shares of its
// own, and no more often than they come either.
TEST(FramePacer, AtMostOneFramePerRefreshAndAtOnceAfterAQuietOne) {
  FramePacer pacer(kRefresh);
  Clock::time_point now = t0;
  std::vector<Clock::time_point> frames;
  for (int i = 0; i < 7300; ++i, now += microseconds(137)) {  // a second
    const FramePacer::Step step = pacer.next(now, true, Change::Frame);
    if (step.kind == Kind::Frame) frames.push_back(now);
    else EXPECT_GT(step.until, now);
  }
  const Clock::duration cost = FramePacer(kRefresh).frame_cost();
  ASSERT_GE(frames.size(), 60u);
  EXPECT_LE(frames.size(), 61u + FramePacer::kSavedShares);
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i] - frames[0], cost * (static_cast<int>(i) - FramePacer::kSavedShares + 1));
  // After a quiet refresh: at once.
  now += kRefresh;
  EXPECT_EQ(pacer.next(now, false, Change::Frame).kind, Kind::Frame);
  // The dot alone: at once while its shares last, then once per refresh.
  int dots = 0;
  for (int i = 0; i < 730; ++i) dots += pacer.next(now + microseconds(137 * (i + 1)), false, Change::DotOnly).kind == Kind::Dot;
  EXPECT_GE(dots, 5);
  EXPECT_LE(dots, 6 + FramePacer::kSavedShares);
  // Nothing to do: wait for the timed frame, which an overlay brings nearer.
  now += seconds(1);
  EXPECT_EQ(pacer.next(now, false, Change::Frame).kind, Kind::Frame);
  EXPECT_EQ(pacer.next(now + milliseconds(1), false, Change::None).kind, Kind::Wait);
  pacer.ask_within(milliseconds(250));
  EXPECT_EQ(pacer.next(now + milliseconds(1), false, Change::None).until, now + milliseconds(250));
  EXPECT_EQ(pacer.next(now + milliseconds(250), false, Change::None).kind, Kind::Frame);
}

}  // namespace
}  // namespace ui
