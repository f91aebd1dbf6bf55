#include "host/model_backend.h"

#include <algorithm>
#include <span>
#include <utility>

namespace host {

std::vector<std::string> ModelRecord::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::set<std::uint16_t> ModelRecord::keys_down() const {
  std::lock_guard lock(mu_);
  return keys_down_;
}

std::uint64_t ModelRecord::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

void ModelRecord::change_clipboard(std::string text) {
  std::lock_guard lock(mu_);
  ++clipboard_generation_;
  clipboard_text_ = std::move(text);
}

void ModelRecord::add_event(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

void ModelRecord::count_capture() {
  std::lock_guard lock(mu_);
  ++captures_;
}

void ModelRecord::press(std::uint16_t virtual_key, bool down) {
  std::lock_guard lock(mu_);
  if (down) {
    keys_down_.insert(virtual_key);
  } else {
    keys_down_.erase(virtual_key);
  }
  events_.push_back("key(" + std::to_string(virtual_key) + "," + (down ? "1" : "0") + ")");
}

std::pair<std::uint64_t, std::string> ModelRecord::clipboard() const {
  std::lock_guard lock(mu_);
  return {clipboard_generation_, clipboard_text_};
}

namespace {

constexpr std::uint32_t kBarWidth = 48;
constexpr std::uint32_t kBarStep = 16;

void fill_rect(std::span<std::uint8_t> px, std::uint32_t width, std::uint32_t x0,
               std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint32_t rgb) {
  const std::uint32_t height = static_cast<std::uint32_t>(px.size() / 4 / width);
  x1 = std::min(x1, width);
  y1 = std::min(y1, height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(rgb);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb >> 16);
      p[3] = 255;
    }
  }
}

// A desktop: a blue-green gradient, two windows and a task bar.
std::vector<std::uint8_t> desktop_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(120 + 100 * y / std::max(h, 1u));
      p[1] = static_cast<std::uint8_t>(80 + 60 * x / std::max(w, 1u));
      p[2] = 30;
      p[3] = 255;
    }
  }
  fill_rect(px, w, w / 10, h / 8, w / 2, h / 2, 0xF0F0F0);
  fill_rect(px, w, w / 10, h / 8, w / 2, h / 8 + 24, 0x2B5797);
  fill_rect(px, w, w / 2 + 40, h / 4, w - w / 8, h - h / 5, 0xFFFFFF);
  fill_rect(px, w, 0, h > 40 ? h - 40 : 0, w, h, 0x202020);
  return px;
}

// Random pixels from a fixed seed (xorshift64).
std::vector<std::uint8_t> noise_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < px.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t k = 0; k < 8 && i + k < px.size(); ++k) px[i + k] = static_cast<std::uint8_t>(state >> (8 * k));
  }
  return px;
}

class ModelBackend : public HostBackend {
 public:
  ModelBackend(ModelOptions options, std::shared_ptr<ModelRecord> record)
      : options_(std::move(options)),
        record_(std::move(record)),
        original_{options_.width, options_.height},
        size_(original_),
        empty_left_(options_.empty_captures_first),
        clipboard_seen_(record_->clipboard().first) {}

  bool screen_gone() const override { return false; }

  std::optional<CapturedFrame> capture_frame() override {
    record_->count_capture();
    if (empty_left_ > 0) {
      --empty_left_;
      return std::nullopt;
    }
    if (options_.motion == ModelMotion::Still && sent_any_ && sent_size_ == size_)
      return std::nullopt;
    if (base_.empty() || sent_size_ != size_) {
      base_ = options_.solid_rgb ? solid_picture(*options_.solid_rgb)
              : options_.noise   ? noise_picture(size_.first, size_.second)
                                 : desktop_picture(size_.first, size_.second);
    }
    sent_any_ = true;
    sent_size_ = size_;
    CapturedFrame frame{size_.first, size_.second, base_};
    ++step_;
    if (options_.motion == ModelMotion::Full) {
      const auto shift = static_cast<std::uint8_t>(step_ * 7);
      for (std::size_t i = 0; i < frame.pixels.size(); i += 4) frame.pixels[i] ^= shift;
    } else if (options_.motion == ModelMotion::Bar && !options_.solid_rgb) {
      const std::uint32_t span = size_.first > kBarWidth ? size_.first - kBarWidth : 1;
      const auto x = static_cast<std::uint32_t>((step_ * kBarStep) % span);
      fill_rect(frame.pixels, size_.first, x, size_.second / 3, x + kBarWidth,
                size_.second / 3 + size_.second / 6, 0xE81123);
    }
    return frame;
  }

  std::optional<std::string> ensure_virtual_display(bool wanted, std::uint32_t width,
                                                    std::uint32_t height) override {
    record_->add_event("ensure_virtual_display(" + std::string(wanted ? "1" : "0") + "," +
                       std::to_string(width) + "," + std::to_string(height) + ")");
    return options_.virtual_display_notice;
  }

  std::string set_display_mode(std::uint32_t width, std::uint32_t height) override {
    record_->add_event("set_display_mode(" + std::to_string(width) + "," +
                       std::to_string(height) + ")");
    size_ = {width, height};
    return "";
  }

  void restore_display() override {
    record_->add_event("restore_display");
    size_ = original_;
  }

  // The pointer drifts one pixel per look, so every pass has a cursor to tell.
  std::optional<CursorPosition> cursor_position() override {
    ++cursor_looks_;
    return CursorPosition{static_cast<std::int32_t>(cursor_looks_ % 200), 100};
  }

  std::uint8_t cursor_shape() override { return 1; }

  std::optional<std::string> read_clipboard_change() override {
    auto [generation, text] = record_->clipboard();
    if (generation == clipboard_seen_) return std::nullopt;
    clipboard_seen_ = generation;
    return text;
  }

  void write_clipboard(const std::string& text) override {
    record_->add_event("write_clipboard(" + text + ")");
  }

 private:
  std::vector<std::uint8_t> solid_picture(std::uint32_t rgb) const {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(size_.first) * size_.second * 4);
    fill_rect(px, size_.first, 0, 0, size_.first, size_.second, rgb);
    return px;
  }

  ModelOptions options_;
  std::shared_ptr<ModelRecord> record_;
  std::pair<std::uint32_t, std::uint32_t> original_;
  std::pair<std::uint32_t, std::uint32_t> size_;
  std::pair<std::uint32_t, std::uint32_t> sent_size_{0, 0};
  std::vector<std::uint8_t> base_;
  std::uint64_t step_ = 0;
  std::uint64_t cursor_looks_ = 0;
  std::uint32_t empty_left_;
  bool sent_any_ = false;
  std::uint64_t clipboard_seen_;
};

class ModelInput : public InputTarget {
 public:
  explicit ModelInput(std::shared_ptr<ModelRecord> record) : record_(std::move(record)) {}
  void mouse_move(std::int32_t x, std::int32_t y) override {
    record_->add_event("mouse_move(" + std::to_string(x) + "," + std::to_string(y) + ")");
  }
  void mouse_button(std::uint8_t button, bool down) override {
    record_->add_event("mouse_button(" + std::to_string(button) + "," + (down ? "1" : "0") + ")");
  }
  void wheel(std::int32_t horizontal, std::int32_t vertical) override {
    record_->add_event("wheel(" + std::to_string(horizontal) + "," + std::to_string(vertical) +
                       ")");
  }
  void key(std::uint16_t virtual_key, bool down) override { record_->press(virtual_key, down); }
  void set_clipboard_text(const std::string& text) override {
    record_->add_event("set_clipboard_text(" + text + ")");
  }

 private:
  std::shared_ptr<ModelRecord> record_;
};

}  // namespace

SessionDevicesFactory model_devices(ModelOptions options, std::shared_ptr<ModelRecord> record) {
  return [options = std::move(options),
          record = std::move(record)]() -> core::Result<SessionDevices> {
    SessionDevices devices;
    devices.backend = std::make_unique<ModelBackend>(options, record);
    devices.input = std::make_unique<ModelInput>(record);
    return devices;
  };
}

}  // namespace host
