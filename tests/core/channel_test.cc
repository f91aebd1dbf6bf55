#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/wake_lead.h"

namespace {

TEST(Channel, ManyProducersAndClose) {
  auto [tx, rx] = core::channel<int>();
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([tx = tx, p] {
        for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
      });
    auto drop = std::move(tx);
  }
  int count = 0;
  long sum = 0;
  while (auto v = rx.recv()) {
    ++count;
    sum += *v;
  }
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(sum, 3999L * 4000 / 2);
  EXPECT_TRUE(rx.closed());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = core::channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_EQ(rx.try_recv().value_or(""), "a");
  EXPECT_FALSE(rx.try_recv().has_value());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
}

// A receiver that sleeps until something happens: a value, the last sender gone (what was queued
// still comes first), or a stop asked from another thread while it waits, or before.
TEST(Channel, WaitEndsOnAValueTheSendersEndOrAStop) {
  {
    auto [tx, rx] = core::channel<int>();
    std::stop_source never;
    tx.send(7);
    EXPECT_EQ(rx.recv(never.get_token()), 7);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.recv(never.get_token()).has_value());
  }
  {
    auto [tx, rx] = core::channel<int>();
    std::stop_source stop;
    std::optional<int> got = 1;
    std::jthread waiter([&, &rx = rx] { got = rx.recv(stop.get_token()); });
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(rx.recv(stop.get_token()).has_value());  // asked before the wait
    EXPECT_TRUE(tx.send(1));
  }
}

TEST(FakeClock, SleepAdvancesTime) {
  core::FakeClock clock;
  auto start = clock.now();
  clock.sleep_for(std::chrono::minutes(15));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(901'000));
  EXPECT_EQ(clock.slept(), std::chrono::minutes(15));
}

// Wake-ups that come 50 µs late with an occasional one 3 ms late: the lead settles at the usual
// lateness, is never more than an eighth of a sleep or its cap, and long sleeps are left alone.
TEST(WakeLead, FollowsTheUsualLatenessWithinItsBounds) {
  using namespace std::chrono;
  core::WakeLead lead;
  const nanoseconds interval = microseconds(4'166);
  for (int i = 0; i < 400; ++i) {
    const nanoseconds asked = lead.ask(interval);
    lead.learn(interval, asked + (i % 50 == 49 ? milliseconds(3) : microseconds(50)));
  }
  EXPECT_GE(lead.lead(), microseconds(46));
  EXPECT_LE(lead.lead(), microseconds(54));
  EXPECT_EQ(lead.ask(microseconds(200)), microseconds(175));  // an eighth of the sleep at most
  EXPECT_EQ(lead.ask(milliseconds(100)), milliseconds(100));  // long sleeps as asked
  for (int i = 0; i < 400; ++i) lead.learn(interval, interval + milliseconds(1));
  EXPECT_EQ(lead.lead(), core::WakeLead::kMost);
  for (int i = 0; i < 400; ++i) lead.learn(interval, interval - microseconds(1));
  EXPECT_EQ(lead.lead(), nanoseconds::zero());
}

}  // namespace
