#include "host/connection_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "engine/tcp_stream.h"
#include "support/eventually.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback sockets.
struct Pair {
  std::unique_ptr<engine::TcpStream> near, far;
  Pair() {
    auto listener = engine::TcpListener::bind("127.0.0.1", 0).value();
    far = engine::tcp_connect("127.0.0.1", listener.port()).value();
    near = listener.accept().value();
    (void)far->set_read_timeout(5s);
  }
  // True when `far` sees the end of the connection.
  bool cut() const {
    std::uint8_t byte;
    auto n = far->read({&byte, 1});
    return !n.ok() ? n.error().kind != core::ErrorKind::TimedOut : *n == 0;
  }
  bool alive() {
    (void)far->set_read_timeout(200ms);
    const std::uint8_t ping = 1;
    if (!near->write_all({&ping, 1}).ok()) return false;
    std::uint8_t byte;
    auto n = far->read({&byte, 1});
    return n.ok() && *n == 1;
  }
};

TEST(ConnectionRegistryTest, RefusesPastItsPlacesAndGivesThemBackWhenThreadsEnd) {
  ConnectionRegistry registry(2, ConnectionRegistry::WhenFull::Refuse);
  Pair a, b, c;
  auto first = registry.admit(a.near->second_handle().value());
  auto second = registry.admit(b.near->second_handle().value());
  ASSERT_TRUE(first.slot && second.slot);
  EXPECT_FALSE(registry.admit(c.near->second_handle().value()).slot);
  std::atomic<bool> go{false};
  ASSERT_TRUE(registry.run(first.slot, [&go] { while (!go) std::this_thread::sleep_for(1ms); }).ok());
  registry.release(second.slot);  // never run
  EXPECT_EQ(registry.count(), 1u);
  go = true;
  EXPECT_TRUE(test_support::eventually([&] {
    registry.tick(ConnectionSlot::Clock::now());
    return registry.count() == 0;
  }));
  EXPECT_TRUE(registry.admit(c.near->second_handle().value()).slot);
}

// Full places: one idle long enough while waiting on its peer is cut for the newcomer; one that
// moved bytes lately, or whose thread works on its own however long, is never cut. Two places,
// idle after 2 s; time moves only by the steps.
TEST(ConnectionRegistryTest, CutsOnlyAConnectionIdleOnItsPeer) {
  struct Place {
    bool waiting_on_peer;
    std::chrono::milliseconds bytes_before;  // how long before the newcomer bytes last moved
  };
  struct Case {
    const char* name;
    Place first, second;
    std::optional<int> cut;  // which place the newcomer takes; none: refused
  };
  const Case cases[] = {
      {"both waiting, neither idle long enough", {true, 1900ms}, {true, 1999ms}, std::nullopt},
      {"one waiting 2 s", {true, 1000ms}, {true, 2000ms}, 1},
      {"the one idle longest", {true, 3000ms}, {true, 2500ms}, 0},
      {"working on its own for long is never idle", {false, 60s}, {true, 500ms}, std::nullopt},
      {"working on its own beside an idle one", {false, 60s}, {true, 2100ms}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    ConnectionRegistry registry(2, ConnectionRegistry::WhenFull::CutIdle, 2s, {}, clock);
    Pair pairs[2], newcomer;
    const Place places[2] = {c.first, c.second};
    // Both are admitted at once and say what they wait on; then each tells of its last bytes (as
    // its socket does) at its own time, and the clock ends at the newcomer's.
    const std::chrono::milliseconds last = std::max(places[0].bytes_before, places[1].bytes_before);
    std::shared_ptr<ConnectionSlot> slots[2];
    for (int i : {0, 1}) {
      slots[i] = registry.admit(pairs[i].near->second_handle().value()).slot;
      ASSERT_TRUE(slots[i]);
      slots[i]->waiting_on_peer(places[i].waiting_on_peer);
    }
    const int earlier = places[0].bytes_before >= places[1].bytes_before ? 0 : 1;
    std::chrono::milliseconds now{0};
    for (int i : {earlier, 1 - earlier}) {
      clock.advance(last - places[i].bytes_before - now);
      now = last - places[i].bytes_before;
      slots[i]->bytes_moved();
    }
    clock.advance(last - now);
    auto admitted = registry.admit(newcomer.near->second_handle().value());
    EXPECT_EQ(admitted.slot != nullptr, c.cut.has_value());
    EXPECT_EQ(admitted.cut_one, c.cut.has_value());
    for (int i : {0, 1}) {
      SCOPED_TRACE("place " + std::to_string(i));
      if (c.cut == i) EXPECT_TRUE(pairs[i].cut());
      else EXPECT_TRUE(pairs[i].alive());
    }
  }
}

// A slot owns a handle of its own: after the serving side closed its socket and the system gave
// the number to a new connection, cutting the slot ends only its own connection.
TEST(ConnectionRegistryTest, ACutReachesOnlyItsOwnConnection) {
  ConnectionRegistry registry(4, ConnectionRegistry::WhenFull::Refuse);
  Pair old_one;
  auto slot = registry.admit(old_one.near->second_handle().value()).slot;
  const int old_fd = old_one.near->fd();
  old_one.near.reset();  // the serving thread is done with its socket; the slot lingers
  Pair next;
  SCOPED_TRACE(next.near->fd() == old_fd ? "the number was given again" : "another number");
  slot->set_deadline(ConnectionSlot::Clock::now());
  registry.tick(ConnectionSlot::Clock::now());
  EXPECT_TRUE(old_one.cut());
  EXPECT_TRUE(next.alive());
}

TEST(ConnectionRegistryTest, StopCutsEveryConnectionAndJoinsItsThreads) {
  ConnectionRegistry registry(4, ConnectionRegistry::WhenFull::Refuse);
  Pair a;
  auto slot = registry.admit(a.near->second_handle().value()).slot;
  std::atomic<bool> ended{false};
  engine::TcpStream* serving = a.near.get();
  ASSERT_TRUE(registry.run(slot, [serving, &ended] {
    std::uint8_t byte;
    (void)serving->read({&byte, 1});  // until the connection is cut
    ended = true;
  }).ok());
  registry.stop();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(registry.admit(a.near->second_handle().value()).slot);
}

}  // namespace
}  // namespace host
