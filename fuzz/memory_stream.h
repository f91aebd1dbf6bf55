// A Stream that reads a fixed byte string and swallows writes: what the fuzz targets feed the
// record layer with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine/stream.h"

class MemoryStream : public engine::Stream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    const std::size_t n = std::min(dest.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, dest.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  core::Status write_all(std::span<const std::uint8_t>) override { return {}; }

 private:
  std::span<const std::uint8_t> bytes_;
};
