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

}  // namespace
