#include "platform/display_modes.h"

#include <algorithm>
#include <atomic>

namespace platform {

std::vector<DisplaySize> sorted_modes(std::vector<DisplaySize> modes) {
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

ModelDisplayModes::ModelDisplayModes(std::vector<DisplaySize> modes, DisplaySize current)
    : modes_(sorted_modes(std::move(modes))), current_(current) {}

std::vector<DisplaySize> ModelDisplayModes::modes() {
  std::lock_guard lock(mu_);
  return modes_;
}

std::optional<DisplaySize> ModelDisplayModes::current() {
  std::lock_guard lock(mu_);
  return current_;
}

core::Status ModelDisplayModes::set_mode(DisplaySize size) {
  std::lock_guard lock(mu_);
  if (!std::binary_search(modes_.begin(), modes_.end(), size)) return core::invalid_data("no such display mode");
  current_ = size;
  ++changes_;
  return {};
}

int ModelDisplayModes::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

std::vector<DisplaySize> model_modes_within(DisplaySize screen) {
  static constexpr DisplaySize kUsual[] = {{640, 480},   {800, 600},   {1024, 768},  {1280, 720},
                                           {1280, 800},  {1280, 1024}, {1366, 768},  {1440, 900},
                                           {1600, 900},  {1680, 1050}, {1920, 1080}, {1920, 1200},
                                           {2560, 1440}, {3840, 2160}};
  std::vector<DisplaySize> modes{screen};
  for (DisplaySize m : kUsual)
    if (m.width <= screen.width && m.height <= screen.height) modes.push_back(m);
  return sorted_modes(std::move(modes));
}

void DisplayModeKeeper::hold(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  if (holders_.empty() && !original_) original_ = display_.current();
  holders_.insert(holder);
}

void DisplayModeKeeper::release(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  if (holders_.erase(holder) == 0 || !holders_.empty()) return;
  if (original_) (void)display_.set_mode(*original_);
  original_.reset();
}

bool DisplayModeKeeper::holds(std::uint64_t holder) const {
  std::lock_guard lock(mu_);
  return holders_.count(holder) != 0;
}

std::uint64_t next_holder_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace platform
