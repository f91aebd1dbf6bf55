#include "core/helpers.h"

#include <gtest/gtest.h>

#include <set>

#include "core/unicode.h"

namespace {

using namespace core;

TEST(Helpers, ReconnectBackoffBoundaries) {
  EXPECT_EQ(reconnect_backoff(0), 0u);
  const std::pair<std::uint32_t, std::uint64_t> bases[] = {
      {1, 30'000}, {2, 60'000}, {3, 120'000}, {4, 240'000}, {5, 300'000},
      {52, 300'000}, {53, 3'600'000}, {1000, 3'600'000}, {4'294'967'295u, 3'600'000}};
  for (auto [n, base] : bases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(reconnect_backoff_base(n), base);
    for (int i = 0; i < 20; ++i) {
      auto d = reconnect_backoff(n);
      EXPECT_GE(d, base);
      EXPECT_LE(d, 2 * base);
    }
  }
}

TEST(Helpers, HostListInterval) {
  EXPECT_EQ(host_list_interval(12345, true), 20'000u);
  EXPECT_EQ(host_list_interval(20'000, false), 30'000u);
  EXPECT_EQ(host_list_interval(30'000, false), 45'000u);
  EXPECT_EQ(host_list_interval(50'000, false), 60'000u);
  EXPECT_EQ(host_list_interval(UINT64_MAX, false), 60'000u);
  auto d = random_refresh_delay();
  EXPECT_GE(d, 1'800'000u);
  EXPECT_LE(d, 2'400'000u);
}

TEST(Helpers, RandomTexts) {
  auto id = random_id(26);
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of(kIdAlphabet), std::string::npos);
  for (int i = 0; i < 50; ++i) {
    auto code = random_code();
    ASSERT_EQ(code.size(), 53u);
    for (std::size_t p = 0; p < code.size(); ++p) {
      if ((p + 1) % 9 == 0) EXPECT_EQ(code[p], '-');
      else EXPECT_NE(std::string("0123456789abcdef").find(code[p]), std::string::npos) << code;
    }
    auto secret = new_share_secret();
    ASSERT_EQ(secret.size(), 8u);
    EXPECT_GE(secret[0], '7');
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Helpers, NormalizedServerUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://srv-a:8443/// ", "https://srv-a:8443"},
      {"http://[::1]:21180", "http://[::1]:21180"},
      {"http://Srv.Example:1", "http://Srv.Example:1"},
      {"\xE3\x80\x80http://s\xC2\xA0", "http://s"},
      {"http://srv-a/api", nullptr},
      {"ftp://srv-a", nullptr},
      {"HTTPS://srv-a", nullptr},
      {"http://", nullptr},
      {"http://:80", nullptr},
      {"http://a b", nullptr},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    auto r = normalized_server_url(in);
    if (out) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, out);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
  EXPECT_FALSE(normalized_server_url("http://" + std::string(250, 'a')).has_value());
  EXPECT_TRUE(normalized_server_url("http://" + std::string(249, 'a')).has_value());
  EXPECT_EQ(default_server_url("nonsense"), kDefaultServerUrl);
}

TEST(Helpers, MovedServerUrlAndLinks) {
  EXPECT_FALSE(moved_server_url("http://srv:1", "HTTP://Srv:1/").has_value());
  EXPECT_FALSE(moved_server_url("http://srv:1", "http://SRV:1/").has_value());
  EXPECT_FALSE(moved_server_url("http://srv:1", "").has_value());
  EXPECT_EQ(moved_server_url("http://srv:1", " https://new:2/ ").value_or(""), "https://new:2");
  EXPECT_EQ(share_link("http://s:1/", "P", "S"), "http://s:1/g/P/S/");
  EXPECT_TRUE(is_valid_id(std::string(27, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(26, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(28, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(26, 'a') + "-"));
  EXPECT_TRUE(same_subnet24("192.168.0.5", "192.168.0.200"));
  EXPECT_FALSE(same_subnet24("192.168.0.5", "192.168.1.5"));
  EXPECT_FALSE(same_subnet24("::1", "::1"));
  EXPECT_FALSE(same_subnet24("192.168.0.256", "192.168.0.1"));
}

TEST(Helpers, Labels) {
  EXPECT_EQ(level_label(-800), "오류 [-800]");
  EXPECT_EQ(level_label(3), "경고 [3]");
  EXPECT_EQ(build_label("0123456789abcdef"), "0.3.10+01234567");
  EXPECT_EQ(build_label(""), "0.3.10+");
  EXPECT_FALSE(connected_count_text(0).has_value());
  EXPECT_EQ(connected_count_text(3).value_or(""), "3명 접속 중");
  EXPECT_EQ(host_owner_label(5, "x", 5, true), "이 컴퓨터");
  EXPECT_EQ(host_owner_label(5, "x", 5, false), "내 컴퓨터");
  EXPECT_EQ(host_owner_label(0, "", 5, false), "공유된 컴퓨터");
  EXPECT_EQ(host_owner_label(0, "", 0, false), "공유된 컴퓨터");
  EXPECT_EQ(host_owner_label(7, "kim", 5, false), "kim#7");
}

TEST(Helpers, HostDisplayName) {
  EXPECT_EQ(host_display_name("  ", "PC-1"), "PC-1");
  EXPECT_EQ(host_display_name("a\tb", "PC-1"), "a?b");
  EXPECT_EQ(host_display_name("", ""), "");
  std::string korean;
  for (int i = 0; i < 300; ++i) korean += "가";
  auto cut = host_display_name(korean, "");
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(char_count(cut), 85u);
}

TEST(Helpers, LoginFormError) {
  EXPECT_EQ(login_form_error(true, true, false, "", "").value_or(""), "점검 중에는 로그인할 수 없습니다.");
  EXPECT_EQ(login_form_error(false, true, false, "", "").value_or(""), "잠시 뒤 다시 시도해 주세요.");
  EXPECT_FALSE(login_form_error(false, false, true, "", "").has_value());
  EXPECT_TRUE(login_form_error(false, false, false, "ab", "123456").has_value());
  EXPECT_TRUE(login_form_error(false, false, false, "abc", "12345").has_value());
  EXPECT_FALSE(login_form_error(false, false, false, " abc ", "123456").has_value());
}

TEST(Helpers, CctvGrid) {
  EXPECT_EQ(cctv_grid_size(0, 0), 1u);
  EXPECT_EQ(cctv_grid_size(0, 4), 2u);
  EXPECT_EQ(cctv_grid_size(0, 9), 3u);
  EXPECT_EQ(cctv_grid_size(0, 10), 4u);
  EXPECT_EQ(cctv_grid_size(7, 1), 4u);
  EXPECT_EQ(cctv_page_count(2, 0), 1u);
  EXPECT_EQ(cctv_page_count(2, 5), 2u);
  EXPECT_EQ(cctv_page_count(0, 3), 3u);
}

TEST(Helpers, PickWindowColor) {
  std::vector<std::uint32_t> all(kWindowPalette.begin(), kWindowPalette.end());
  std::set<std::uint32_t> seen;
  for (std::uint32_t pick = 0; pick < 30; ++pick) seen.insert(pick_window_color(all, pick));
  EXPECT_EQ(seen.size(), 10u);
  std::vector<std::uint32_t> nine(all.begin(), all.end() - 1);
  for (std::uint32_t pick : {0u, 1u, 4'294'967'295u}) EXPECT_EQ(pick_window_color(nine, pick), kWindowPalette[9]);
  EXPECT_EQ(pick_window_color({}, 3), kWindowPalette[3]);
}

TEST(Helpers, NoticeForUser) {
  Downtime d;
  EXPECT_TRUE(std::holds_alternative<NoticeHidden>(notice_for_user(d, "7")));
  d.display = true;
  EXPECT_EQ(std::get<std::string>(notice_for_user(d, "")), "Not all fields present");
  d.title = d.message = d.link_title = d.link_url = "t";
  d.type = "Error";
  auto n = std::get<DowntimeNotice>(notice_for_user(d, "7"));
  EXPECT_EQ(n.level, 1);
  d.type = "error";
  EXPECT_EQ(std::get<DowntimeNotice>(notice_for_user(d, "7")).level, 2);
  d.exempt = {"7"};
  EXPECT_TRUE(std::holds_alternative<NoticeHidden>(notice_for_user(d, "7")));
  d.downtime = {"7"};
  EXPECT_TRUE(std::holds_alternative<DowntimeNotice>(notice_for_user(d, "7")));
  d.title = std::string(200, 'x');
  EXPECT_EQ(std::get<DowntimeNotice>(notice_for_user(d, "7")).title.size(), 127u);
}

TEST(Helpers, ParseUnsigned) {
  struct Case {
    const char* text;
    unsigned base;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"12", 10, 12},   {"+12", 10, 12},   {"18446744073709551615", 10, UINT64_MAX},
      {"18446744073709551616", 10, std::nullopt}, {"+", 10, std::nullopt}, {"", 10, std::nullopt},
      {"-1", 10, std::nullopt}, {"1 2", 10, std::nullopt}, {" 1", 10, std::nullopt}, {"1a", 10, std::nullopt},
      {"1A", 16, 26},   {"+1a", 16, 26},   {"ffffffffffffffff", 16, UINT64_MAX},
      {"10000000000000000", 16, std::nullopt}, {"1g", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text, c.base), c.value);
  }
}

}  // namespace
