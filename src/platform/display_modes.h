// The screen's display modes: which sizes it offers, which one is on, and switching between them.
// Display modes belong to the whole computer, so every session of the process shares one
// DisplayModes and one DisplayModeKeeper that remembers the size to go back to.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  auto operator<=>(const DisplaySize&) const = default;
};

// Sorted by width, then height, both ascending, without duplicates.
std::vector<DisplaySize> sorted_modes(std::vector<DisplaySize> modes);

// Thread-safe.
class DisplayModes {
 public:
  virtual ~DisplayModes() = default;
  // The offered sizes, as sorted_modes gives them; empty when they cannot be read.
  virtual std::vector<DisplaySize> modes() = 0;
  // The size now on; none when it cannot be read.
  virtual std::optional<DisplaySize> current() = 0;
  // Switches to one of the offered sizes.
  virtual core::Status set_mode(DisplaySize size) = 0;
};

// XRandR on `display` (empty: DISPLAY).
core::Result<std::unique_ptr<DisplayModes>> open_xrandr_display_modes(const std::string& display = {});
// The primary display's modes on Windows (EnumDisplaySettings, ChangeDisplaySettingsEx).
core::Result<std::unique_ptr<DisplayModes>> open_win_display_modes();

// A display that only exists as a list of modes and the current one, for a server that offers a
// single mode (Xvfb): the host crops its pictures and scales its pointer to the current mode.
class ModelDisplayModes : public DisplayModes {
 public:
  ModelDisplayModes(std::vector<DisplaySize> modes, DisplaySize current);
  std::vector<DisplaySize> modes() override;
  std::optional<DisplaySize> current() override;
  // Fails for a size that is not in the list.
  core::Status set_mode(DisplaySize size) override;
  int changes() const;

 private:
  mutable std::mutex mu_;
  std::vector<DisplaySize> modes_;  // guarded by mu_
  DisplaySize current_;             // guarded by mu_
  int changes_ = 0;                 // guarded by mu_
};

// The usual desktop sizes that fit into `screen`, and `screen` itself, sorted.
std::vector<DisplaySize> model_modes_within(DisplaySize screen);

// The size from before the first change, shared by all sessions: remembered when a holder
// starts changing the mode while nobody holds it, and set again when the last holder lets go.
// Holders are ids the caller makes unique (next_holder_id).
class DisplayModeKeeper {
 public:
  // `display` must outlive the keeper.
  explicit DisplayModeKeeper(DisplayModes& display) : display_(display) {}
  // Called before a holder's change; remembers the current size when no holder is left.
  void hold(std::uint64_t holder);
  // Ends a holder's claim (nothing when it has none); the last one restores the size. Failures
  // of the restore are ignored.
  void release(std::uint64_t holder);
  bool holds(std::uint64_t holder) const;

 private:
  DisplayModes& display_;
  mutable std::mutex mu_;
  std::set<std::uint64_t> holders_;      // guarded by mu_
  std::optional<DisplaySize> original_;  // guarded by mu_
};

// A new process-wide unique holder id (never 0).
std::uint64_t next_holder_id();

}  // namespace platform
