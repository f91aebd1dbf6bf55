#include "settings/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_env.h"

namespace {

using settings::Config;
using settings::read_config_json;

std::string golden_path() { return std::string(QM_TEST_DATA) + "/config_defaults.json"; }

Config fixed_defaults() {
  Config c = settings::config_defaults();
  c.peer_id = "PEERID0000000000000000000A";
  c.device_id = "DEVICE0000000000000000000B";
  c.owner_key = "OWNERKEY000000000000000000000000";
  c.host_name = "TEST-PC";
  return c;
}

TEST(ConfigFile, DefaultsMatchTheGoldenFileAndReadBack) {
  auto text = settings::config_to_json(fixed_defaults());
  ASSERT_TRUE(text.ok());
  std::ifstream in(golden_path(), std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(*text, golden.str());
  EXPECT_NE(text->back(), '\n');
  auto back = read_config_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, fixed_defaults());
}

TEST(ConfigFile, DefaultsAreFreshAndNamedFromTheEnvironment) {
#ifndef _WIN32  // a name that is not text: Windows' variables are always text
  {
    test_support::ScopedEnv env("COMPUTERNAME", std::string("\xFF"));
    EXPECT_EQ(settings::config_defaults().host_name, "내 컴퓨터");
  }
#endif
  test_support::ScopedEnv env("COMPUTERNAME", std::string("DESK-7"));
  Config a = settings::config_defaults(), b = settings::config_defaults();
  EXPECT_EQ(a.host_name, "DESK-7");
  EXPECT_EQ(a.peer_id.size(), 26u);
  EXPECT_EQ(a.device_id.size(), 26u);
  EXPECT_EQ(a.owner_key.size(), 32u);
  EXPECT_NE(a.peer_id, b.peer_id);
  EXPECT_EQ(a.server_url, "http://127.0.0.1:21180");
}

TEST(ConfigFile, StrictReading) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {R"(["http://x:1"])", true},
      {R"({"server_url":"a","server_url":"a"})", false},
      {R"({"zzz":1,"zzz":2})", true},
      {R"({"zzz":[[[[{"a":[]}]]]]})", true},
      {R"({"zzz":bare})", false},
      {R"({"max_guests":-1})", false},
      {R"({"max_guests":4294967296})", false},
      {R"({"max_guests":1.0})", false},
      {R"({"max_guests":"1"})", false},
      {R"({"max_guests":4294967295})", true},
      {R"({"overlay_button":null})", true},
      {R"({"overlay_button":[-5,7]})", true},
      {R"({"overlay_button":[1]})", false},
      {R"({"overlay_button":[1,2,3]})", false},
      {R"({"drive_letter":""})", false},
      {R"({"drive_letter":"DE"})", false},
      {R"({"drive_letter":"\u0000"})", true},
      {R"({"host_name":null})", false},
      {R"({"drive_shares":[{"name":"a","name":"b"}]})", false},
      {R"({"drive_shares":[["a","/p",true,1]]})", false},
      {R"({"drive_storages":[{"letter":"ab"}]})", false},
      {R"({"drive_storages":[{}]})", true},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"{} {}", false},
      {"null", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_config_json(c.text).ok(), c.reads);
  }
  std::string array49 = "[";
  for (int i = 0; i < 49; ++i) array49 += i ? ",null" : "\"x\"";
  EXPECT_FALSE(read_config_json(array49 + "]").ok());
}

TEST(ConfigFile, ValuesReadAsWritten) {
  auto c = read_config_json(
      R"({"SERVER_URL":"http://other:1","overlay_button":[-5,7],"window_colors":{"n":1,"n":16711680},)"
      R"("drive_storages":[{}],"drive_shares":[["docs","/d"]],"cctv_hidden":["a","a"]})");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->server_url, "http://127.0.0.1:21180");  // the key's case differs: unlisted
  EXPECT_EQ(c->overlay_button.value(), (settings::OverlayPosition{-5, 7}));
  EXPECT_EQ(c->window_colors.at("n"), 0xFF0000u);
  EXPECT_EQ(c->drive_storages.at(0), settings::StorageConf{});
  EXPECT_EQ(c->drive_shares.at(0), (settings::ShareConf{"docs", "/d", false}));
  EXPECT_EQ(c->cctv_hidden.size(), 2u);

  auto only_url = read_config_json(R"(["http://x:1"])");
  ASSERT_TRUE(only_url.ok());
  EXPECT_EQ(only_url->server_url, "http://x:1");
  EXPECT_EQ(only_url->recv_w, 1920u);
}

TEST(ConfigFile, NestedListsLayout) {
  Config c = fixed_defaults();
  c.cctv_hidden = {"a", "b"};
  settings::StorageConf s;
  s.letter = U'G';
  c.drive_storages = {s};
  auto text = settings::config_to_json(c).value();
  EXPECT_THAT(text, ::testing::HasSubstr("  \"cctv_hidden\": [\n    \"a\",\n    \"b\"\n  ],\n"));
  auto start = text.find("  \"drive_storages\": [");
  auto end = text.find("  ],", start);
  EXPECT_EQ(std::count(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end) + 5, '\n'), 17);
  EXPECT_THAT(text, ::testing::HasSubstr("      \"letter\": \"G\",\n"));
}

}  // namespace
