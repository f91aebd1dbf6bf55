#include "host/relay_joins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;

api::RelayOffer offer(std::string ticket, std::string from, std::string relay = "relay.example:443") {
  return {"attempt-" + ticket, std::move(relay), std::move(ticket), std::move(from), "host"};
}

// A relayed connection counts for whom the server made the offer, or, when it names nobody, for
// the relay; no name passes for a relay.
TEST(RelayJoinsTest, AnOffersSourceIsItsRequester) {
  EXPECT_EQ(relay_source(offer("t", "owner")), relay_source(offer("u", "owner", "other.example:443")));
  EXPECT_NE(relay_source(offer("t", "owner")), relay_source(offer("t", "other")));
  EXPECT_EQ(relay_source(offer("t", "")), relay_source(offer("u", "")));
  EXPECT_NE(relay_source(offer("t", "")), relay_source(offer("t", "", "other.example:443")));
  EXPECT_NE(relay_source(offer("t", "")), relay_source(offer("t", "relay.example:443")));
  EXPECT_NE(relay_source(offer("t", "")), relay_source(offer("t", "relay relay.example:443")));
}

// Offers wait for a joining thread shared out by requester: past the capacity, the flooding
// requester's longest waiting goes; the next joined is the longest waiting of the requester with
// the fewest waiting.
TEST(RelayJoinsTest, AFloodOfOffersTakesNothingFromAnotherRequester) {
  struct Case {
    const char* name;
    std::vector<api::RelayOffer> pushed;  // one every millisecond
    std::vector<std::string> dropped;     // tickets, in order
    std::vector<std::string> joined;      // tickets, in the order popped
  };
  const Case cases[] = {
      {"under the capacity: the fewest first", {offer("x1", "x"), offer("x2", "x"), offer("o1", "owner")}, {}, {"o1", "x1", "x2"}},
      {"the owner's offer after a flood",
       {offer("x1", "x"), offer("x2", "x"), offer("x3", "x"), offer("o1", "owner"), offer("x4", "x"), offer("x5", "x")},
       {"x1", "x2"},
       {"o1", "x3", "x4", "x5"}},
      {"the owner's offer before a flood",
       {offer("o1", "owner"), offer("x1", "x"), offer("x2", "x"), offer("x3", "x"), offer("x4", "x"), offer("x5", "x")},
       {"x1", "x2"},
       {"o1", "x3", "x4", "x5"}},
      {"two floods: each loses by its size",
       {offer("x1", "x"), offer("y1", "y"), offer("x2", "x"), offer("y2", "y"), offer("x3", "x"), offer("o1", "owner")},
       {"x1", "y1"},
       {"y2", "o1", "x2", "x3"}},
      {"offers without names count as their relay's",
       {offer("a1", ""), offer("a2", ""), offer("b1", "", "b.example:1"), offer("a3", ""), offer("a4", ""), offer("a5", "")},
       {"a1", "a2"},
       {"b1", "a3", "a4", "a5"}},
  };
  const auto t0 = PendingClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOfferQueue queue(4);
    std::vector<std::string> dropped, joined;
    for (std::size_t i = 0; i < c.pushed.size(); ++i)
      if (auto gone = queue.push(c.pushed[i], t0 + std::chrono::milliseconds(i))) dropped.push_back(gone->ticket);
    EXPECT_EQ(queue.size(), std::min<std::size_t>(4, c.pushed.size()));
    while (auto next = queue.pop()) joined.push_back(next->ticket);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(joined, c.joined);
  }
}

// A relayed connection's wait begins when its viewer can first be heard: a round trip to the
// relay, as long as the join took, after the join line went; at most 2 s after it.
TEST(RelayJoinsTest, TheWaitBeginsWhenTheViewerCanBeHeard) {
  struct Case {
    std::chrono::milliseconds join, lead;
  };
  const Case cases[] = {{0ms, 0ms}, {150ms, 150ms}, {300ms, 300ms}, {2s, 2s}, {5s, 2s}};
  const auto t0 = PendingClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.join.count()) + " ms to join");
    EXPECT_EQ(relay_first_bytes(t0, t0 + c.join), t0 + c.join + c.lead);
  }
}

}  // namespace
}  // namespace host
