#include "host/pending_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/secure_channel.h"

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

// The place freed when every one is taken: the least progress for its age, the oldest among equals;
// a handshake at line rate always outranks a trickle or silence.
TEST(PendingConnectionTest, LeastProgressForItsAgeGoesFirst) {
  const auto now = PendingClock::now();
  struct Case {
    const char* name;
    std::vector<PendingProgress> candidates;
    std::size_t cut;
  };
  const Case cases[] = {
      {"silent ones: the oldest", {{0, now - 1s}, {0, now - 3s}, {0, now - 2s}}, 1},
      {"a byte a second under a silent one", {{1, now - 1s}, {0, now - 10ms}}, 1},
      {"one byte, older, under twenty fresh bytes", {{20, now - 2ms}, {1, now - 1s}}, 1},
      {"a trickle of a byte every 20 ms under a handshake at line rate", {{60, now - 1ms}, {50, now - 1s}}, 1},
      {"just accepted, nothing read, under a byte read", {{0, now}, {1, now - 1ms}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(least_progress(c.candidates, now), c.cut);
  }
}

}  // namespace
}  // namespace host
