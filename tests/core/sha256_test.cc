#include "core/sha256.h"

#include <gtest/gtest.h>

namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(core::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  core::Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(core::hex_lower(h.finish()), core::sha256_hex(std::string_view("abc")));
}

}  // namespace
