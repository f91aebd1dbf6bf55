#include "host/x11_host_backend.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/host_session_settings.h"
#include "engine/tile_codec.h"
#include "platform/desktop_devices.h"
#include "platform/screen_capturer.h"
#include "platform/virtual_display.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace host {
namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "×" + std::to_string(h); }

// What all sessions of one factory share: the primary monitor, the display modes and their
// keeper, the clipboard and the clipboard sequence last seen or produced.
struct X11Shared {
  std::string display;
  bool use_shm = true;
  std::unique_ptr<platform::PrimaryMonitor> monitor;
  std::shared_ptr<platform::DisplayModes> modes;
  bool model = false;
  std::unique_ptr<platform::DisplayModeKeeper> keeper;
  std::unique_ptr<platform::Clipboard> clipboard;
  std::atomic<std::uint32_t> clipboard_sequence{0};

  // The size pictures and pointer positions refer to: the model's current mode, else none (the
  // whole primary monitor).
  std::optional<platform::DisplaySize> model_size() const { return model ? modes->current() : std::nullopt; }

  // Whether the display these connections were made to is gone (its server ended): a display
  // that comes back is another server, for which everything is opened anew.
  bool lost() const { return monitor && monitor->lost(); }

  // Where pictures are taken and the pointer moves: the primary monitor, and with a model of
  // display modes, the model's current size from the monitor's top-left corner.
  std::optional<platform::ScreenRect> area() const {
    auto rect = monitor->rect();
    if (!rect) return std::nullopt;
    if (auto size = model_size()) {
      rect->width = std::min(rect->width, size->width);
      rect->height = std::min(rect->height, size->height);
    }
    return rect;
  }
};

core::Status prepare(X11Shared& shared, const X11BackendOptions& options) {
  if (!shared.monitor) {
    auto monitor = platform::open_primary_monitor(options.display);
    if (!monitor) return monitor.error();
    shared.monitor = std::move(monitor).value();
  }
  if (!shared.modes) {
    if (options.modes) {
      shared.modes = options.modes;
      shared.model = options.modes_are_model;
    } else {
      auto randr = platform::open_display_modes(options.display);
      if (!randr) return randr.error();
      auto list = (*randr)->modes();
      auto current = (*randr)->current();
      auto monitor = shared.monitor->rect();
      if (list.size() > 1 || !current || !monitor) {
        shared.modes = std::move(randr).value();
      } else {
        // The model stands for the primary monitor's modes; the single mode of the server is
        // the size of the whole screen, which may hold several monitors.
        const platform::DisplaySize size{monitor->width, monitor->height};
        shared.modes = std::make_shared<platform::ModelDisplayModes>(platform::model_modes_within(size), size);
        shared.model = true;
      }
    }
    shared.keeper = std::make_unique<platform::DisplayModeKeeper>(*shared.modes);
  }
  if (!shared.clipboard) {
    auto clipboard = platform::open_clipboard(options.display);
    if (!clipboard) return clipboard.error();
    shared.clipboard = std::move(clipboard).value();
  }
  return {};
}

void write_clipboard_text(X11Shared& shared, const std::string& text) {
  shared.clipboard_sequence = shared.clipboard->write_text(text);
}

class X11HostBackend : public HostBackend {
 public:
  X11HostBackend(std::shared_ptr<X11Shared> shared, std::unique_ptr<platform::CursorReader> cursor)
      : shared_(std::move(shared)), cursor_(std::move(cursor)), holder_(platform::next_holder_id()) {
    shared_->clipboard_sequence = shared_->clipboard->sequence();
  }

  std::optional<CapturedFrame> capture_frame() override {
    if (!capture_) {
      capture_ = platform::make_screen_capture(
          shared_->display, shared_->use_shm, core::system_clock(),
          [this](std::string_view method, std::optional<std::string> error) {
            if (method == logged_method_) return;
            logged_method_ = std::string(method);
            settings::service_log("[host] 화면 캡처: " + logged_method_ + (error ? " (" + *error + ")" : ""));
          },
          [shared = shared_] { return shared->area(); });
    }
    return capture_->capture();
  }

  // The display of the session's shared state is gone, or no capture of a display can be opened:
  // a server that came back since is another session's.
  bool screen_gone() const override { return shared_->lost() || (capture_ && capture_->unreachable()); }

  void recycle_frame(CapturedFrame&& frame) override {
    if (capture_) capture_->recycle(std::move(frame));
  }

  std::optional<std::string> ensure_virtual_display(bool wanted, std::uint32_t width, std::uint32_t height) override {
    const auto current = shared_->modes->current();
    if (!wanted && current && current->width > 0 && current->height > 0) return std::nullopt;
    engine::HostSessionSettings stream;
    stream.stream_fps = settings::load_config().stream_fps;
    auto text = platform::system_virtual_display().create(holder_, width, height, engine::clamp_fps(stream));
    if (text) return text;
    virtual_display_active_ = true;
    return "가상 모니터";
  }

  std::string set_display_mode(std::uint32_t width, std::uint32_t height) override {
    if (!holding_mode_) {
      shared_->keeper->hold(holder_);
      holding_mode_ = true;
    }
    std::vector<engine::DisplayMode> modes;
    for (auto m : shared_->modes->modes()) modes.push_back({m.width, m.height});
    auto pick = engine::pick_display_mode(modes, width, height);
    if (!pick) return "이 화면의 해상도 목록을 읽지 못했습니다";
    if (!shared_->modes->set_mode({pick->width, pick->height}))
      return "해상도를 " + size_text(pick->width, pick->height) + "로 바꾸지 못했습니다";
    if (pick->width == width && pick->height == height) return size_text(width, height);
    return size_text(pick->width, pick->height) + " (요청한 " + size_text(width, height) + "에 가장 가까운 해상도)";
  }

  void restore_display() override {
    if (holding_mode_) {
      holding_mode_ = false;
      shared_->keeper->release(holder_);
    }
    if (virtual_display_active_) {
      virtual_display_active_ = false;
      platform::system_virtual_display().release(holder_);
    }
  }

  // Relative to the primary monitor's top-left corner, like the pictures.
  std::optional<CursorPosition> cursor_position() override {
    auto p = cursor_->position();
    auto monitor = shared_->monitor->rect();
    if (!p || !monitor) return std::nullopt;
    return CursorPosition{p->first - monitor->x, p->second - monitor->y};
  }

  std::uint8_t cursor_shape() override { return cursor_->shape(); }

  std::optional<std::string> read_clipboard_change() override {
    const std::uint32_t now = shared_->clipboard->sequence();
    if (shared_->clipboard_sequence.exchange(now) == now) return std::nullopt;
    return shared_->clipboard->read_text();
  }

  void write_clipboard(const std::string& text) override { write_clipboard_text(*shared_, text); }

  platform::ChangeHint change_hint(bool screen, std::vector<int>& fds) override {
    platform::ChangeHint hint = cursor_->change_hint(fds);
    if (screen) hint = platform::combine(hint, capture_ ? capture_->change_hint(fds) : platform::ChangeHint::Ready);
    return hint;
  }

 private:
  std::shared_ptr<X11Shared> shared_;
  std::unique_ptr<platform::CursorReader> cursor_;
  const std::uint64_t holder_;
  std::unique_ptr<platform::FallbackScreenCapturer> capture_;
  std::string logged_method_;
  bool holding_mode_ = false;
  bool virtual_display_active_ = false;
};

class X11InputTarget : public InputTarget {
 public:
  X11InputTarget(std::shared_ptr<X11Shared> shared, std::unique_ptr<platform::InputInjector> injector)
      : shared_(std::move(shared)), injector_(std::move(injector)) {}
  void mouse_move(std::int32_t x, std::int32_t y) override { injector_->mouse_move(x, y); }
  void mouse_button(std::uint8_t button, bool down) override { injector_->mouse_button(button, down); }
  void wheel(std::int32_t horizontal, std::int32_t vertical) override { injector_->wheel(horizontal, vertical); }
  void key(std::uint16_t virtual_key, bool down) override { injector_->key(virtual_key, down); }
  void set_clipboard_text(const std::string& text) override { write_clipboard_text(*shared_, text); }

 private:
  std::shared_ptr<X11Shared> shared_;
  std::unique_ptr<platform::InputInjector> injector_;
};

}  // namespace

SessionDevicesFactory x11_devices(X11BackendOptions options) {
  struct Current {
    std::mutex mu;
    std::shared_ptr<X11Shared> shared;  // guarded by mu
  };
  auto current = std::make_shared<Current>();
  return [options = std::move(options), current]() -> core::Result<SessionDevices> {
    std::shared_ptr<X11Shared> shared;
    {
      std::lock_guard lock(current->mu);
      // The sessions of a display that went away keep their own shared state to the end.
      if (!current->shared || current->shared->lost()) {
        current->shared = std::make_shared<X11Shared>();
        current->shared->display = options.display;
        current->shared->use_shm = options.use_shm;
      }
      QM_TRY(prepare(*current->shared, options));
      shared = current->shared;
    }
    auto cursor = platform::open_cursor_reader(shared->display);
    if (!cursor) return cursor.error();
    auto injector = platform::open_input_injector(shared->display, [shared] { return shared->area(); });
    if (!injector) return injector.error();
    SessionDevices devices;
    devices.backend = std::make_unique<X11HostBackend>(shared, std::move(cursor).value());
    devices.input = std::make_unique<X11InputTarget>(shared, std::move(injector).value());
    return devices;
  };
}

}  // namespace host
