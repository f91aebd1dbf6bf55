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

}  // namespace
