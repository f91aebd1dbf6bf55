#include "update/installed_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.h"

namespace update {
namespace {

InstalledState sample() {
  InstalledState s;
  s.seq = UINT64_MAX;
  s.version = "1.2 \"é\"\t/";
  s.commit = "c";
  s.package_sha256 = "P";
  s.manifest.format = 7;
  s.manifest.product = "p";
  s.manifest.os = "o";
  s.manifest.version = "v";
  s.manifest.package_sha256 = "p";
  s.manifest.files = {{"bin/a.exe", 3, "s", {{"c1", 1, 2, "g1"}, {"c2", 2, 3, "g2"}}}, {"b", 0, "e", {}}};
  return s;
}

TEST(InstalledState, WrittenFormReadsBack) {
  InstalledState s = sample();
  const std::string text = installed_state_json(s);
  EXPECT_TRUE(text.starts_with("{\n  \"seq\": 18446744073709551615,\n  \"version\": \"1.2 \\\"é\\\"\\t/\",\n"));
  EXPECT_TRUE(text.ends_with(",\n  \"old_files\": []\n}"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\"files\": [\n      {\n        \"path\": \"bin/a.exe\",\n        \"size\": 3,\n"
                        "        \"sha256\": \"s\",\n        \"chunks\": [\n          {\n            \"sha256\": \"c1\",\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"chunks\": []\n"));
  auto back = parse_installed_state(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
  s.old_files = {"/d/a.exe.old-1", "/d/b.old-2"};
  EXPECT_EQ(*parse_installed_state(installed_state_json(s)), s);
}

TEST(InstalledState, ReadingRules) {
  const std::string manifest = R"({"format":1,"product":"p","os":"o","version":"v","files":[],"package_sha256":"p"})";
  const std::string good = R"({"seq":3,"version":"v","commit":"c","package_sha256":"p","manifest":)" + manifest;
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {good + "}", true},
      {good + R"(,"old_files":["x"],"extra":{"k":[]}})", true},
      {good + "}\n  \t\r\n", true},
      {good + "}{}", false},
      {"", false},
      {"\xff", false},
      {R"({"seq":-1,"version":"v","commit":"c","package_sha256":"p","manifest":)" + manifest + "}", false},
      {R"({"seq":1.5,"version":"v","commit":"c","package_sha256":"p","manifest":)" + manifest + "}", false},
      {R"({"seq":"3","version":"v","commit":"c","package_sha256":"p","manifest":)" + manifest + "}", false},
      {good + R"(,"version":"w"})", false},
      {R"({"seq":3,"version":"v","commit":"c","package_sha256":"p"})", false},
      {R"([3,"v","c","p",)" + manifest + "]", true},
      {R"([3,"v","c","p",)" + manifest + R"(,["a"]])", true},
      {R"([3,"v","c","p",)" + manifest + R"(,["a"],1])", false},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir.path() / kInstalledStateFile, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_installed_state(dir.path()).has_value(), c.reads);
  }
  std::ofstream(dir.path() / kInstalledStateFile, std::ios::binary | std::ios::trunc) << good << "}";
  auto read = read_installed_state(dir.path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->old_files.empty());
  EXPECT_TRUE(installed_state_json(*read).ends_with("\"old_files\": []\n}"));
  EXPECT_EQ(installed_state_json(*read).find("extra"), std::string::npos);

  EXPECT_FALSE(read_installed_state(dir.path() / "missing"));
  std::filesystem::create_directories(dir.path() / "folder" / kInstalledStateFile);
  EXPECT_FALSE(read_installed_state(dir.path() / "folder"));
}

}  // namespace
}  // namespace update
