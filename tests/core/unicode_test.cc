#include "core/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, ClassesAndTrimming) {
  EXPECT_TRUE(core::is_white_space(U'\u3000'));
  EXPECT_TRUE(core::is_white_space(U'\u00A0'));
  EXPECT_FALSE(core::is_white_space(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_TRUE(core::is_alphabetic(U'가'));
  EXPECT_FALSE(core::is_alphabetic(U'1'));
  EXPECT_TRUE(core::is_numeric(U'٣'));
  EXPECT_TRUE(core::is_numeric(U'Ⅻ'));
  EXPECT_EQ(core::trim_white_space("\xE3\x80\x80 a b\t\n"), "a b");
  EXPECT_EQ(core::trim_white_space(" \t"), "");
}

TEST(Unicode, LengthsAndCuts) {
  const std::string text = "a가😀";  // 1 + 3 + 4 bytes
  EXPECT_EQ(core::char_count(text), 3u);
  EXPECT_EQ(core::utf16_length(text), 4u);
  EXPECT_EQ(core::cut_bytes(text, 3), "a");
  EXPECT_EQ(core::cut_bytes(text, 4), "a가");
  EXPECT_EQ(core::cut_bytes(text, 7), "a가");
  EXPECT_EQ(core::cut_chars(text, 2), "a가");
  EXPECT_EQ(core::cut_chars(text, 9), text);
  EXPECT_TRUE(core::is_valid_utf8(text));
  EXPECT_FALSE(core::is_valid_utf8("\xE2\x82"));
  EXPECT_FALSE(core::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(core::is_valid_utf8("\xC0\x80"));
}

TEST(Unicode, LossyTextReplacesEachIllFormedPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a가😀", "a가😀"},
      {"bad \xff\xfe", "bad \uFFFD\uFFFD"},
      {"a\xE2\x82", "a\uFFFD"},                    // one cut-off character: one replacement
      {"\xED\xA0\x80z", "\uFFFD\uFFFD\uFFFDz"},  // a surrogate's bytes
      {"\xC0\x80", "\uFFFD\uFFFD"},                // an overlong form
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(core::is_valid_utf8(core::lossy_utf8(c.in)));
  }
}

// Text cut inside a sequence: the helpers stop at the end of the view, even when the bytes behind
// it would complete the character.
TEST(Unicode, CutSequencesNeverReadPastTheEnd) {
  const std::string whole = "aaa\xF0\x9F\x98\x80 \xE4\xB8\x80";  // "aaa😀 一"
  struct Case {
    std::size_t length;  // of the view into `whole`
    std::size_t start;   // where next_char reads
    std::size_t end;     // where it must stop
  } cases[] = {{4, 3, 4}, {5, 3, 4}, {6, 3, 4}, {7, 3, 7}, {9, 8, 9}, {10, 8, 9}, {11, 8, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string_view cut(whole.data(), c.length);
    std::size_t pos = c.start;
    const char32_t got = core::next_char(cut, pos);
    EXPECT_EQ(pos, c.end);
    EXPECT_EQ(got == core::kReplacementChar, c.end == c.start + 1);
    EXPECT_LE(pos, cut.size());
  }
  EXPECT_EQ(core::trim_white_space(std::string_view(whole.data(), 4)), "aaa\xF0");
  EXPECT_EQ(core::trim_white_space(std::string_view("\xE2\x80\x83", 2)), "\xE2\x80");
  EXPECT_EQ(core::cut_chars(std::string_view(whole.data(), 5), 9).size(), 5u);
  EXPECT_EQ(core::lossy_utf8("a\xFF\xE4\xB8"), "a\uFFFD\uFFFD");
}

// A window title read into a buffer of 511 UTF-16 units: a character needing two units where one
// is left leaves half a pair, which reads as U+FFFD; bytes that are not UTF-8 read as U+FFFD.
TEST(UnicodeTest, CutToUtf16Units) {
  const std::string emoji = "\U0001F600";
  EXPECT_EQ(core::cut_utf16_units("abc", 511), "abc");
  EXPECT_EQ(core::cut_utf16_units(std::string(600, 'a'), 511), std::string(511, 'a'));
  EXPECT_EQ(core::cut_utf16_units(std::string(510, 'a') + emoji, 511), std::string(510, 'a') + "\uFFFD");
  EXPECT_EQ(core::cut_utf16_units(std::string(509, 'a') + emoji + "b", 511), std::string(509, 'a') + emoji);
  EXPECT_EQ(core::cut_utf16_units("한\xFF글", 511), "한\uFFFD글");
}

}  // namespace
