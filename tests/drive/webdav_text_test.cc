#include "drive/webdav_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(WebdavText, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"%41%62", "Ab"},  {"a%2fb", "a/b"},      {"%", "%"},          {"%4", "%4"},   {"%zz%4g", "%zz%4g"},
      {"a+b", "a+b"},    {"%ED%95%9C", "한"},   {"%FF", "\uFFFD"},   {"100%", "100%"}, {"%%41", "%A"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(drive::percent_decode(in), out) << in;
}

TEST(WebdavText, PercentEncodeAndHrefs) {
  EXPECT_EQ(drive::percent_encode("a/b c", true), "a/b%20c");
  EXPECT_EQ(drive::percent_encode("a/b c", false), "a%2Fb%20c");
  EXPECT_EQ(drive::percent_encode("-._~Az09한", false), "-._~Az09%ED%95%9C");
  struct Case {
    const char* prefix;
    const char* path;
    bool is_dir;
    const char* href;
  };
  const Case cases[] = {
      {"", "", true, "/"},
      {"", "/", false, "/"},
      {"", "Docs", true, "/Docs/"},
      {"", "/Docs//a b.txt", false, "/Docs/a%20b.txt"},
      {"", "R&D <1>", true, "/R%26D%20%3C1%3E/"},
      {"/mnt//", "x", false, "/mnt/x"},
      {"/mnt", "", false, "/mnt"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive::href_for_path(c.prefix, c.path, c.is_dir), c.href) << c.path;
}

TEST(WebdavText, XmlEscapeAndText) {
  EXPECT_EQ(drive::xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  EXPECT_EQ(drive::xml_text("R&D\x01\x1f\t\n\r\xEF\xBF\xBE|\xFF"), "R&amp;D\uFFFD\uFFFD\t\n\r\uFFFD|\uFFFD");
}

TEST(WebdavText, HttpDate) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, {946684800, "Sat, 01 Jan 2000 00:00:00 GMT"},
      {1709634030, "Tue, 05 Mar 2024 10:20:30 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(drive::http_date(secs).value_or("none"), text) << secs;
  EXPECT_FALSE(drive::http_date(253402300800));  // the year 10000
  EXPECT_FALSE(drive::http_date(INT64_MAX));
  EXPECT_FALSE(drive::http_date(INT64_MIN));
}

// The three forms of an HTTP date a recipient must read, and texts that are none of them.
TEST(WebdavText, ParseHttpDate) {
  const std::int64_t nov_6_1994 = 784111777;
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
      {" Sun, 06 Nov 1994 08:49:37 GMT ", nov_6_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
      {"Sun Nov  6 08:49:37 1994", nov_6_1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},  // two digits: 1970 to 2069
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(drive::parse_http_date(c.text), c.seconds);
  }
  EXPECT_EQ(drive::parse_http_date(*drive::http_date(nov_6_1994)), nov_6_1994);
}

TEST(WebdavText, ParseRfc3339) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2024-03-05T10:20:30Z", 1709634030},
      {"2024-03-05T10:20:30.123+09:00", 1709634030},
      {"2024-03-05 10:20:30", 1709634030},
      {" 2024-03-05T10:20:30Z\n", 1709634030},
      {"2024-+3-05T10:20:30Z", 1709634030},
      {"1969-12-31T23:59:59Z", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-05", 0},
      {"2024-03-05T10:20:3", 0},
      {"x024-03-05T10:20:30Z", 0},
      {"2024-0a-05T10:20:30Z", 0},
      {"2024-03-05T10:20:+Z", 0},
      {"2024-한-05T10:20:30Z", 0},
      // Out-of-range months and days are counted on.
      {"2024-13-01T00:00:00Z", 1735689600},
      {"2024-00-01T00:00:00Z", 1701388800},
      {"2024-02-40T00:00:00Z", 1710115200},
      {"2024-99-99T99:99:99Z", 1970541639},
  };
  for (auto [text, secs] : cases) EXPECT_EQ(drive::parse_rfc3339(text), secs) << text;
}

}  // namespace
