#include "host/input_sink.h"

#include <utility>
#include <variant>

namespace host {

GuestPermissions& guest_permissions() {
  static GuestPermissions permissions;
  return permissions;
}

InputInjector::InputInjector(std::unique_ptr<InputTarget> target) : target_(std::move(target)) {}

void InputInjector::inject_input(const engine::ViewerMessage& message) {
  std::lock_guard lock(mu_);
  if (const auto* m = std::get_if<engine::MouseMove>(&message)) {
    target_->mouse_move(m->x, m->y);
  } else if (const auto* b = std::get_if<engine::MouseButton>(&message)) {
    target_->mouse_button(b->button, b->down);
  } else if (const auto* w = std::get_if<engine::Wheel>(&message)) {
    target_->wheel(w->horizontal, w->vertical);
  } else if (const auto* k = std::get_if<engine::Key>(&message)) {
    if (k->down) {
      held_.insert(k->virtual_key);
    } else {
      held_.erase(k->virtual_key);
    }
    target_->key(k->virtual_key, k->down);
  }
}

void InputInjector::set_clipboard_text(const std::string& text) { target_->set_clipboard_text(text); }

void InputInjector::release_held_keys() {
  std::lock_guard lock(mu_);
  for (const std::uint16_t key : held_) target_->key(key, false);
  held_.clear();
}

std::set<std::uint16_t> InputInjector::held_keys() const {
  std::lock_guard lock(mu_);
  return held_;
}

InputSink::InputSink(std::shared_ptr<InputInjector> injector, const core::Clock& clock,
                     ConfigLoader load_config)
    : injector_(std::move(injector)),
      clock_(clock),
      load_config_(std::move(load_config)),
      last_reload_(clock.now()) {}

void InputSink::call(const engine::ViewerMessage& message) {
  const auto now = clock_.now();
  if (now - last_reload_ >= std::chrono::seconds(2)) {
    last_reload_ = now;
    const settings::Config config = load_config_();
    guest_permissions().keyboard = config.guest_keyboard;
    guest_permissions().mouse = config.guest_mouse;
  }
  if (const auto* clip = std::get_if<engine::ClipboardText>(&message)) {
    injector_->set_clipboard_text(clip->text);
  } else {
    injector_->inject_input(message);
  }
}

}  // namespace host
