// Where a host session's allowed input goes: the held-key record over the platform's input
// target, the input sink that keeps the guest rights up to date with the settings file, and the
// process-wide guest rights themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/clock.h"
#include "engine/session_messages.h"
#include "host/host_backend.h"
#include "settings/config.h"

namespace host {

// What a guest (a viewer admitted with any key but the owner's) may do, for every session of the
// process. Each session start writes them from its settings, and input sinks reload them from
// the settings file; the latest writer wins.
struct GuestPermissions {
  std::atomic<bool> keyboard{false};  // Key and ClipboardText
  std::atomic<bool> mouse{false};     // MouseMove, MouseButton and Wheel
};
GuestPermissions& guest_permissions();

// The keys a viewer holds down on this computer, over the session's input target. Shared by the
// session's input sink (reader thread) and its session thread, which releases what is left at
// the end.
class InputInjector {
 public:
  explicit InputInjector(std::unique_ptr<InputTarget> target);

  // Applies a MouseMove, MouseButton, Wheel or Key under the lock; a Key down enters the held
  // set, a Key up leaves it. Other kinds are ignored.
  void inject_input(const engine::ViewerMessage& message);
  // Puts text on the clipboard, without the lock.
  void set_clipboard_text(const std::string& text);
  // A key-up for every key still held, then an empty set.
  void release_held_keys();
  std::set<std::uint16_t> held_keys() const;

 private:
  mutable std::mutex mu_;
  std::set<std::uint16_t> held_;         // guarded by mu_
  std::unique_ptr<InputTarget> target_;  // input calls under mu_
};

class InputSink {
 public:
  using ConfigLoader = std::function<settings::Config()>;

  // The last reload of the guest rights counts from now. `clock` must outlive the sink.
  InputSink(std::shared_ptr<InputInjector> injector, const core::Clock& clock,
            ConfigLoader load_config);

  // One allowed input or clipboard message: reloads the guest rights from the settings when
  // 2 s or more have passed since the last reload, then applies the message. Called by one
  // reader thread.
  void call(const engine::ViewerMessage& message);

 private:
  std::shared_ptr<InputInjector> injector_;
  const core::Clock& clock_;
  ConfigLoader load_config_;
  std::chrono::steady_clock::time_point last_reload_;
};

}  // namespace host
