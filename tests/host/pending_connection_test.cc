#include "host/pending_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "engine/secure_channel.h"
#include "platform/socket.h"

namespace host {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A viewer's side of the whole opening: the preface, then (once the host's preface is known) the
// first record under `key`.
struct ViewerOpening {
  std::vector<std::uint8_t> preface = bytes_of("QMK1abcdefghijklmnop");
  engine::PrefaceRandom viewer_random{};
  ViewerOpening() { std::copy(preface.begin() + 4, preface.end(), viewer_random.begin()); }
  std::vector<std::uint8_t> first_record(const std::array<std::uint8_t, engine::kPrefaceSize>& host_preface,
                                         const std::string& key, std::string_view plaintext) const {
    engine::PrefaceRandom host_random;
    std::copy(host_preface.begin() + 4, host_preface.end(), host_random.begin());
    engine::SessionKeys keys = engine::derive_session_keys(key, viewer_random, host_random);
    auto sealed = engine::seal_record(keys.viewer_to_host, bytes_of(plaintext));
    std::vector<std::uint8_t> record = {0, 0, 0, static_cast<std::uint8_t>(sealed.size())};
    record.insert(record.end(), sealed.begin(), sealed.end());
    return record;
  }
};

// Fed one byte at a time, in any split, the opening of a session and of a drive share comes out
// the same: the kind, the host's preface exactly once, and never a byte wanted past the first record.
TEST(PendingConnectionTest, ReadsAnOpeningInAnySplit) {
  struct Case {
    const char* name;
    std::string lead;  // before the session preface
    PendingConnection::Kind kind;
  };
  for (const Case& c : {Case{"session", "", PendingConnection::Kind::Session},
                        Case{"drive share", "QMRV", PendingConnection::Kind::Drive}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto t0 = PendingClock::now();
      PendingConnection pending(t0, 5s);
      ViewerOpening viewer;
      std::vector<std::uint8_t> wire = bytes_of(c.lead);
      wire.insert(wire.end(), viewer.preface.begin(), viewer.preface.end());
      std::size_t at = 0;
      std::optional<std::array<std::uint8_t, engine::kPrefaceSize>> host_preface;
      auto feed = [&] {
        while (at < wire.size() && pending.wanted() > 0) {
          const std::size_t n = std::min({piece, pending.wanted(), wire.size() - at});
          ASSERT_TRUE(pending.take({wire.data() + at, n}, t0).ok());
          at += n;
          if (auto due = pending.host_preface_due()) {
            ASSERT_FALSE(host_preface) << "the preface is due once";
            host_preface = due;
          }
        }
      };
      feed();
      ASSERT_TRUE(host_preface);
      EXPECT_EQ(pending.kind(), c.kind);
      const auto record = viewer.first_record(*host_preface, "owner-key", "hello");
      wire.insert(wire.end(), record.begin(), record.end());
      wire.push_back('!');  // the session's next byte: never read here
      feed();
      EXPECT_EQ(pending.stage(), PendingConnection::Stage::Proven);
      EXPECT_EQ(at, wire.size() - 1);
      EXPECT_EQ(pending.bytes_read(), wire.size() - 1);
      const std::string keys[] = {"", "guest-key", "owner-key"};
      auto opened = pending.handshake().open(keys);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(opened->key_index, 2u);
      EXPECT_EQ(std::string(opened->first_plaintext.begin(), opened->first_plaintext.end()), "hello");
    }
  }
}

TEST(PendingConnectionTest, RefusesWhatIsNoOpening) {
  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  };
  const Case cases[] = {
      {"neither magic", "qmrv", "not a Quillmere session"},
      {"a drive share without the session preface", "QMRVQMK2abcdefghijklmnop", "not a Quillmere session"},
      {"a first record shorter than its tag", std::string("QMK1abcdefghijklmnop\0\0\0\x0f", 24), "bad record length"},
      {"a first record past the cap", std::string("QMK1abcdefghijklmnop\0\x01\0\x01", 24), "bad record length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingConnection pending(PendingClock::now(), 5s);
    core::Status status;
    for (std::size_t at = 0; at < c.wire.size() && status.ok(); ++at) {
      status = pending.take(std::span(reinterpret_cast<const std::uint8_t*>(&c.wire[at]), 1), PendingClock::now());
      (void)pending.host_preface_due();
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
  }
}

// Each stage has a deadline of its own: the magic's from the acceptance, the handshake's from the
// end of the magic.
TEST(PendingConnectionTest, EachStageHasItsOwnDeadline) {
  const auto t0 = PendingClock::now();
  PendingConnection pending(t0, 5s);
  EXPECT_EQ(pending.stage_deadline(), t0 + 5s);
  ASSERT_TRUE(pending.take(bytes_of("QM"), t0 + 4s).ok());
  EXPECT_EQ(pending.stage_deadline(), t0 + 5s);  // a trickle does not stretch it
  ASSERT_TRUE(pending.take(bytes_of("K1"), t0 + 4500ms).ok());
  EXPECT_EQ(pending.stage_deadline(), t0 + 9500ms);
}

PendingSource address(std::uint64_t low) {
  PendingSource source;
  source.low = low;
  return source;
}

PendingSource requester(std::string name) {
  PendingSource source;
  source.requester = std::move(name);
  return source;
}

// The place freed when every one is taken: the one waiting longest, from the source that holds the
// most places; a turn goes the other way round, to the one waiting longest from the source that
// holds the fewest. A wait begins when the host says (a relayed connection's when its viewer can
// first be heard, which may come after connections added later), and what the connections sent
// never counts.
TEST(PendingConnectionTest, TheLongestWaitOfTheLargestSourceGoesFirst) {
  const PendingSource a = address(1), b = address(2), c = requester("from c");
  struct Added {
    std::uint64_t token;
    PendingSource source;
    int since_ms;
  };
  struct Case {
    const char* name;
    std::vector<Added> added;
    std::vector<std::uint64_t> removed;
    std::optional<std::uint64_t> cut, next;
  };
  const Case cases[] = {
      {"empty", {}, {}, std::nullopt, std::nullopt},
      {"one place each: the longest wait both ways", {{1, a, 0}, {2, b, 1}, {3, c, 2}}, {}, 1, 1},
      {"the longest wait of the source with most", {{1, a, 0}, {2, b, 1}, {3, b, 2}, {4, c, 3}}, {}, 2, 1},
      {"a flood from one source never reaches another's", {{1, c, 0}, {2, a, 1}, {3, a, 2}, {4, a, 3}, {5, b, 4}}, {}, 2, 1},
      {"equal sources: the one whose longest wait is longer", {{1, b, 0}, {2, a, 1}, {3, a, 2}, {4, b, 3}}, {}, 1, 1},
      {"a wait that begins later is cut later, whatever came first", {{1, a, 300}, {2, a, 100}, {3, a, 200}}, {}, 2, 2},
      {"the turn goes to the fewest, not the longest wait", {{1, a, 0}, {2, a, 1}, {3, c, 5}}, {}, 1, 3},
      {"the longest wait left, when it went first", {{1, a, 0}, {2, a, 1}, {3, b, 2}}, {1}, 2, 2},
      {"counts fall as holders go", {{1, a, 0}, {2, a, 1}, {3, b, 2}, {4, b, 3}, {5, b, 4}}, {3, 4}, 1, 5},
      {"an unknown token is ignored", {{1, a, 0}}, {7}, 1, 1},
  };
  const auto t0 = PendingClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionQueue queue;
    for (const Added& added : c.added) queue.add(added.token, added.source, t0 + std::chrono::milliseconds(added.since_ms));
    for (std::uint64_t token : c.removed) queue.remove(token);
    EXPECT_EQ(queue.victim(), c.cut);
    EXPECT_EQ(queue.next(), c.next);
  }
}

// An address is proven for a day after a key opened a connection from it (or after the session
// it opened ended); at most `capacity` are kept, and the one longest without a proof goes first.
TEST(PendingConnectionTest, ProvenSourcesAreKeptForADay) {
  const PendingSource a = address(1), b = address(2), c = address(3);
  struct Step {
    enum { Remember, Recent, Forgotten } what;
    PendingSource source;
    std::chrono::minutes at;
  };
  using std::chrono::minutes;
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"unseen", {{Step::Forgotten, a, minutes(0)}}},
      {"within the day",
       {{Step::Remember, a, minutes(0)}, {Step::Recent, a, hours(23) + minutes(59)}, {Step::Forgotten, b, minutes(1)}}},
      {"forgotten after it", {{Step::Remember, a, minutes(0)}, {Step::Forgotten, a, hours(24)}}},
      {"a proof later keeps it longer",
       {{Step::Remember, a, minutes(0)}, {Step::Remember, a, hours(20)}, {Step::Recent, a, hours(43)}}},
      {"a proof told late never shortens it",
       {{Step::Remember, a, hours(20)}, {Step::Remember, a, minutes(0)}, {Step::Recent, a, hours(43)}}},
      {"past the capacity, the one longest without a proof goes",
       {{Step::Remember, a, minutes(0)},
        {Step::Remember, b, minutes(1)},
        {Step::Remember, a, minutes(2)},
        {Step::Remember, c, minutes(3)},
        {Step::Forgotten, b, minutes(4)},
        {Step::Recent, a, minutes(4)},
        {Step::Recent, c, minutes(4)}}},
  };
  const auto t0 = PendingClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvenSources proven(std::chrono::hours(24), 2);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.at.count()) + " min, source " + std::to_string(step.source.low));
      const auto at = t0 + step.at;
      if (step.what == Step::Remember) proven.remember(step.source, at);
      else EXPECT_EQ(proven.recent(step.source, at), step.what == Step::Recent);
    }
  }
}

// The pools of places, four fresh, two kept and three relay places here. Every direct connection
// takes a fresh place, and one from an address that proved a key a kept place besides; it is cut
// only once it has lost both. So a flood of fresh addresses cuts nothing kept, and a flood from the
// proven address itself leaves the owner its fresh place for as many newcomers as there are fresh
// places, as if no place were kept. On the relay road another requester's flood cuts its own.
TEST(PendingConnectionTest, KeptPlacesComeOnTopOfFreshOnes) {
  const PendingSource owner = address(100);
  auto flood = [](int i) { return address(static_cast<std::uint64_t>(1000 + i)); };
  const PendingSource owner_relayed = requester("from owner"), other = requester("from other");
  using Pool = PendingPlaces::Pool;
  using Cut = std::vector<std::uint64_t>;  // tokens are the arrivals' numbers from 1
  struct Arrival {
    Road road;
    PendingSource source;
    int since_ms;
    Cut cut;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Pool> first_holds;  // what the first arrival holds at the end
  };
  const Case cases[] = {
      {"a proven owner under a flood of fresh addresses",
       {{Road::Direct, owner, 0, {}},
        {Road::Direct, flood(1), 1, {}},
        {Road::Direct, flood(2), 2, {}},
        {Road::Direct, flood(3), 3, {}},
        {Road::Direct, flood(4), 4, {}},  // the owner's fresh place goes, its kept one stays
        {Road::Direct, flood(5), 5, {2}},
        {Road::Direct, flood(6), 6, {3}}},
       {Pool::Kept}},
      {"a flood from the proven owner's own address",
       {{Road::Direct, owner, 0, {}},
        {Road::Direct, owner, 1, {}},
        {Road::Direct, owner, 2, {}},  // the first's kept place goes, its fresh one stays
        {Road::Direct, owner, 3, {}},
        {Road::Direct, owner, 4, {1}},
        {Road::Direct, owner, 5, {2}}},
       {}},
      {"an owner never seen keeps its place for as many newcomers as fresh places",
       {{Road::Direct, address(7), 0, {}},
        {Road::Direct, flood(1), 1, {}},
        {Road::Direct, flood(2), 2, {}},
        {Road::Direct, flood(3), 3, {}},
        {Road::Direct, flood(4), 4, {1}}},
       {}},
      {"a proof older than a day counts no more",
       {{Road::Direct, owner, 25 * 3600 * 1000, {}}},
       {Pool::Fresh}},
      {"another requester's offers on the relay road",
       {{Road::Relay, owner_relayed, 50, {}},
        {Road::Relay, other, 10, {}},
        {Road::Relay, other, 20, {}},
        {Road::Relay, other, 30, {2}},
        {Road::Relay, other, 40, {3}},
        {Road::Direct, flood(1), 41, {}}},
       {Pool::Relay}},
  };
  const auto t0 = PendingClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvenSources proven(std::chrono::hours(24), 16);
    proven.remember(owner, t0);
    PendingPlaces places({4, 2, 3}, proven);
    std::uint64_t token = 0;
    for (const Arrival& arrival : c.arrivals) {
      SCOPED_TRACE("arrival " + std::to_string(token + 1));
      const auto since = t0 + std::chrono::milliseconds(arrival.since_ms);
      EXPECT_EQ(places.take(++token, arrival.road, arrival.source, since, since), arrival.cut);
      EXPECT_LE(places.size(Pool::Fresh), 4u);
      EXPECT_LE(places.size(Pool::Kept), 2u);
      EXPECT_LE(places.size(Pool::Relay), 3u);
    }
    for (const Pool pool : {Pool::Fresh, Pool::Kept, Pool::Relay})
      EXPECT_EQ(places.holds(1, pool), std::find(c.first_holds.begin(), c.first_holds.end(), pool) != c.first_holds.end())
          << "pool " << static_cast<int>(pool);
    places.leave(1);
    for (const Pool pool : {Pool::Fresh, Pool::Kept, Pool::Relay}) EXPECT_FALSE(places.holds(1, pool));
  }
}

// The source of a peer: its IPv4 address, the /64 of an IPv6 one, an IPv4 one carried in IPv6 as
// that IPv4 address.
TEST(PendingConnectionTest, SourcesAreAddressesAndSixtyFourBitPrefixes) {
  auto source_of = [](int family, const char* from, const char* to) -> std::optional<PendingSource> {
    // IPv6 sockets carry IPv4 only with IPV6_V6ONLY off, which is not every system's default
    // (Windows turns it on).
    auto open = [family] {
      core::UniqueFd fd(platform::sock::open(family, SOCK_STREAM, IPPROTO_TCP));
      if (family == AF_INET6) (void)platform::sock::set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
      return fd;
    };
    core::UniqueFd listener = open();
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      ::inet_pton(AF_INET, to, &v4.sin_addr);
      size = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, to, &v6.sin6_addr);
      size = sizeof v6;
    }
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener.get(), 4) != 0)
      return std::nullopt;
    (void)::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    core::UniqueFd client = open();
    sockaddr_storage local{};
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(local);
      v4.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &v4.sin_addr);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
      v6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from, &v6.sin6_addr);
    }
    if (::bind(client.get(), reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
      return std::nullopt;
    core::UniqueFd accepted(platform::sock::accept(listener.get()));
    return peer_source(accepted.get());
  };
  auto v4 = source_of(AF_INET, "127.1.2.3", "127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, address(0x7f010203));
  auto v6 = source_of(AF_INET6, "::1", "::1");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback";
  PendingSource loopback6;
  loopback6.v6 = true;
  EXPECT_EQ(*v6, loopback6);
  auto mapped = source_of(AF_INET6, "::ffff:127.1.2.3", "::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, *v4);
}

}  // namespace
}  // namespace host
