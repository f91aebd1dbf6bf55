// A window's picture in memory (platform::WindowPicture): the buffer, and what was put on the
// "window" from it or filled on it, pixel by pixel; put() and fill() fail on command.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/window_picture.h"

namespace fakes {

class FakeWindowPicture : public platform::WindowPicture {
 public:
  core::Result<std::uint8_t*> buffer(int width, int height) override {
    if (width != width_ || height != height_) {
      width_ = width;
      height_ = height;
      buffer_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
      shown.assign(buffer_.size(), 0);
    }
    return buffer_.data();
  }
  core::Status prepare(int width, int height) override {
    (void)buffer(width, height);
    return {};
  }
  std::size_t pitch() const override { return static_cast<std::size_t>(width_) * 4; }
  core::Status put(const std::vector<Rect>& rects) override {
    if (fail_put) return core::Error{core::ErrorKind::Io, "the window is gone"};
    for (const Rect& r : rects) {
      puts.push_back(r);
      for (int y = r.y; y < r.y + r.height; ++y)
        std::memcpy(&shown[(static_cast<std::size_t>(y) * width_ + r.x) * 4],
                    &buffer_[(static_cast<std::size_t>(y) * width_ + r.x) * 4], static_cast<std::size_t>(r.width) * 4);
    }
    return {};
  }

  core::Status fill(const std::vector<Rect>& rects, std::uint32_t colour) override {
    if (fail_put) return core::Error{core::ErrorKind::Io, "the window is gone"};
    ++fill_calls;
    for (const Rect& r : rects) {
      fills.push_back(r);
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
          std::memcpy(&shown[(static_cast<std::size_t>(y) * width_ + x) * 4], &colour, 4);
    }
    return {};
  }

  bool fail_put = false;
  std::vector<Rect> fills;          // every rectangle filled, in order
  int fill_calls = 0;
  std::vector<Rect> puts;           // every rectangle put, in order
  std::vector<std::uint8_t> shown;  // the window's pixels as put (B, G, R, X)

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace fakes
