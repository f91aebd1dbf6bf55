#include "host/pending_connection.h"

#include <gtest/gtest.h>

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

// The place freed when every one is taken: the one accepted first, from the source that holds the
// most places; what the connections sent never counts.
TEST(PendingConnectionTest, TheOldestOfTheLargestSourceGoesFirst) {
  const PendingSource a{0, 1}, b{0, 2}, c{0, 3};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, PendingSource>> added;
    std::vector<std::uint64_t> removed;
    std::optional<std::uint64_t> cut;
  };
  const Case cases[] = {
      {"empty", {}, {}, std::nullopt},
      {"one place each: the oldest", {{1, a}, {2, b}, {3, c}}, {}, 1},
      {"the oldest of the source with most", {{1, a}, {2, b}, {3, b}, {4, c}}, {}, 2},
      {"a flood from one source never reaches another's", {{1, c}, {2, a}, {3, a}, {4, a}, {5, b}}, {}, 2},
      {"equal sources: the one whose oldest is older", {{1, b}, {2, a}, {3, a}, {4, b}}, {}, 1},
      {"the oldest left, when it went first", {{1, a}, {2, a}, {3, b}}, {1}, 2},
      {"counts fall as connections go", {{1, a}, {2, a}, {3, b}, {4, b}, {5, b}}, {3, 4}, 1},
      {"an unknown token is ignored", {{1, a}}, {7}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionQueue queue;
    for (const auto& [token, source] : c.added) queue.add(token, source);
    for (std::uint64_t token : c.removed) queue.remove(token);
    EXPECT_EQ(queue.victim(), c.cut);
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
  EXPECT_EQ(*v4, (PendingSource{0, 0x7f010203, false}));
  auto v6 = source_of(AF_INET6, "::1", "::1");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(*v6, (PendingSource{0, 0, true}));
  auto mapped = source_of(AF_INET6, "::ffff:127.1.2.3", "::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, *v4);
}

}  // namespace
}  // namespace host
