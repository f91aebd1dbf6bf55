#include "host/probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/tcp_stream.h"
#include "platform/picture_file.h"
#include "platform/file_util.h"
#include "support/no_new_threads.h"
#include "support/temp_env.h"

namespace host {
namespace {

ProbeSettings read(std::vector<std::string> extra) {
  std::vector<std::string> args = {"quillmere.exe", "--probe", "10.0.0.5"};
  args.insert(args.end(), extra.begin(), extra.end());
  return read_probe_settings(args, 1);
}

TEST(ProbeSettingsTest, WantedSize) {
  const struct {
    const char* value;
    std::uint32_t w, h;
  } cases[] = {{"1920x1080", 1920, 1080}, {"+1920x+1080", 1920, 1080}, {"1920X1080", 0, 0},
               {"1920x", 0, 0},          {"x1080", 0, 0},             {"10x20x30", 0, 0},
               {"-1x5", 0, 0},           {"4294967296x1", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ProbeSettings s = read({"--want", c.value});
    EXPECT_EQ(s.want_width, c.w);
    EXPECT_EQ(s.want_height, c.h);
  }
}

TEST(ProbeSettingsTest, HoldSeconds) {
  const struct {
    std::vector<std::string> args;
    std::uint64_t hold;
  } cases[] = {{{}, 2}, {{"--hold", "0"}, 1}, {{"--hold", "abc"}, 2}, {{"--hold", "-3"}, 2},
               {{"--hold", "+7"}, 7}, {{"--hold"}, 2}, {{"--hold", "5", "--hold", "9"}, 5}};
  for (const auto& c : cases) EXPECT_EQ(read(c.args).hold_seconds, c.hold);
}

TEST(ProbeSettingsTest, AddressFlagsAndKeyFile) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "key") << "  the-key\r\n";
  std::ofstream(dir.path() / "bad") << "\xff\xfe";
  ProbeSettings s = read({"--secret-file", (dir.path() / "key").string(), "--out", "--press-win", "--virtual"});
  EXPECT_EQ(s.address, "10.0.0.5");
  EXPECT_EQ(s.access_key, "the-key");
  EXPECT_EQ(s.picture_path, "--press-win");  // a value is taken whatever it looks like
  EXPECT_TRUE(s.press_win);
  EXPECT_TRUE(s.virtual_display);
  EXPECT_EQ(read({"--secret-file", (dir.path() / "bad").string()}).access_key, "");
  EXPECT_EQ(read({"--secret-file", (dir.path() / "missing").string()}).access_key, "");
  EXPECT_EQ(read_probe_settings({"quillmere.exe", "--probe"}, 1).address, "");
}

TEST(ProbeTest, ConnectionFailuresGiveTwoWithoutFiles) {
  test_support::TempDir dir;
  for (const char* address : {"", "localhost", "1.2.3", "[::1"}) {
    SCOPED_TRACE(address);
    ProbeSettings s;
    s.address = address;
    s.picture_path = (dir.path() / "p.png").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_probe(s, 21190), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "연결 실패: " + std::string(address) + ":21190\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p.png.txt"));
  }
}

// When the system refuses the session thread, the probe reports that as the session's end and
// exits with 3 instead of ending on an exception.
TEST(ProbeTest, RefusedThreadEndsTheSessionWithItsError) {
  test_support::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // the child is another user
  auto listener = engine::TcpListener::bind("127.0.0.1", 0);  // connections wait in its backlog
  ASSERT_TRUE(listener.ok());
  ProbeSettings s;
  s.address = "127.0.0.1";
  s.picture_path = (dir.path() / "p.png").string();
  s.hold_seconds = 1;
  const int status = test_support::run_without_new_threads([&] { return run_probe(s, listener->port()); });
  if (status == test_support::kNoThreadLimitHere) GTEST_SKIP() << "no thread limit can be set here";
  EXPECT_EQ(status, 3);
  const std::string report = platform::read_file(dir.path() / "p.png.txt").value_or("");
  EXPECT_NE(report.find("세션 끝: Err(Io: could not start a thread"), std::string::npos) << report;
  EXPECT_NE(report.find("화면을 받지 못했습니다\n"), std::string::npos) << report;
}

TEST(ProbeTest, BrightPixelsAndOutcomeText) {
  const std::vector<std::uint8_t> pixels = {10, 10, 11, 0, 10, 10, 10, 255};
  EXPECT_DOUBLE_EQ(bright_fraction(pixels, 2, 1), 0.5);
  EXPECT_EQ(describe_outcome(std::string("a \"b\" \\ c\n")), "Ok(\"a \\\"b\\\" \\\\ c\\n\")");
  EXPECT_EQ(describe_outcome(core::invalid_data("no welcome")), "Err(InvalidData: no welcome)");
}

TEST(PictureFileTest, FormatByExtension) {
  test_support::TempDir dir;
  const std::vector<std::uint8_t> rgba(8 * 4 * 4, 200);
  ASSERT_TRUE(platform::save_picture(dir.path() / "shot.JPG", 8, 4, rgba).ok());
  ASSERT_TRUE(platform::save_picture(dir.path() / "shot.apng", 8, 4, rgba).ok());
  EXPECT_EQ(platform::read_file(dir.path() / "shot.JPG")->substr(0, 2), "\xff\xd8");
  EXPECT_EQ(platform::read_file(dir.path() / "shot.apng")->substr(1, 3), "PNG");
  EXPECT_FALSE(platform::save_picture(dir.path() / "shot.bmp", 8, 4, rgba).ok());
  EXPECT_FALSE(platform::save_picture(dir.path() / "shot", 8, 4, rgba).ok());
}

}  // namespace
}  // namespace host
