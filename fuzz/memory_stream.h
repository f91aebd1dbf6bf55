// A Stream that reads a fixed byte string and swallows writes: what the fuzz targets feed the
// record layer with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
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
  core::Status set_read_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }
  core::Status set_send_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }
  bool has_waited_for_room() const override { return false; }
  core::Status set_no_delay() override { return {}; }
  core::Status set_keep_alive(std::chrono::milliseconds) override { return {}; }
  // One reader only: the record layer never asks for a second handle here.
  core::Result<std::unique_ptr<engine::Stream>> second_handle() override {
    return core::io_error("a memory stream has one handle");
  }
  void shutdown() override { bytes_ = {}; }

 private:
  std::span<const std::uint8_t> bytes_;
};
