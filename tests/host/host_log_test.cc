#include "host/host_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

TEST(HostLogTest, PeerTextLosesControlCharacters) {
  EXPECT_EQ(peer_text("철수\n[host] fake\x1b[2J\x7f"), "철수?[host] fake?[2J?");
  EXPECT_EQ(peer_text("a\xc2\x85z"), "a?z");  // NEL, a C1 control
  EXPECT_EQ(peer_text("bad\xff"), "bad?");
}

TEST(HostLogTest, AtMostTenLinesAMinuteThenOneCountLine) {
  core::FakeClock clock;
  std::vector<std::string> lines;
  RateLimitedLog log(10, clock, [&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 25; ++i) log.write("line " + std::to_string(i));
  EXPECT_EQ(lines.size(), 10u);
  clock.advance(std::chrono::seconds(60));
  log.write("after");
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], "[host] 앞선 1분 동안 같은 종류의 줄 15개를 기록하지 않았습니다");
  EXPECT_EQ(lines[11], "after");
}

}  // namespace
}  // namespace host
