#include "app/tray.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_start.h"
#include "core/unicode.h"
#include "desktop/autostart.h"
#include "platform/known_folders.h"
#include "settings/log.h"
#include "update/relaunch.h"

namespace app {
std::string tray_tooltip(std::string_view build_label) {
  std::string text = "Quillmere " + std::string(build_label);
  if (!core::is_valid_utf8(text)) return text.substr(0, kTooltipMaxUnits);
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = core::next_char(text, next);
    units += c >= 0x10000 ? 2 : 1;
    if (units > kTooltipMaxUnits) break;
    pos = next;
  }
  text.resize(pos);
  return text;
}

TrayWindow::TrayWindow(platform::TrayShell& shell, platform::TrayPicture picture, std::string tooltip,
                       core::Clock& clock, std::function<bool()> relaunch)
    : shell_(shell),
      picture_(std::move(picture)),
      tooltip_(std::move(tooltip)),
      clock_(clock),
      relaunch_(std::move(relaunch)) {}

void TrayWindow::tray_icon_update() {
  // The shell's error is the log's words for what failed on its system.
  if (auto added = shell_.add_icon(picture_, tooltip_); !added) settings::service_log("[tray] " + added.error().message);
}

void TrayWindow::tray_window_proc(platform::TrayEvent event) {
  switch (event) {
    case platform::TrayEvent::LeftButtonUp:
      on_left_click();
      break;
    case platform::TrayEvent::RightButtonUp:
      on_popup_menu();
      break;
    case platform::TrayEvent::ShellRestarted:
      tray_icon_update();
      break;
    case platform::TrayEvent::CloseAsked:
      // The program is asked to end, whichever of its windows the request reached: the main window
      // closes as for "종료", and its exit ends the tray.
      if (auto window = update::main_window()) window->close();
      break;
    case platform::TrayEvent::Timer:
      // Only while the icon is there to bring the window back: without a notification area a
      // hidden window could not be reached any more.
      if (auto window = update::main_window();
          window && window->is_minimised() && window->is_visible() && shell_.icon_shown()) {
        window->hide();
      }
      break;
  }
}

void TrayWindow::on_left_click() {
  // The second click of a double click, or a click right after a show from elsewhere, does nothing.
  std::uint64_t now = core::unix_millis(clock_.wall_now());
  std::uint64_t last = last_show_millis();
  std::uint64_t since_show = now >= last ? now - last : 0;
  auto double_click = static_cast<std::uint64_t>(shell_.double_click_time().count());
  if (since_show > 2 * double_click) show_main_window(clock_);
}

void TrayWindow::on_popup_menu() {
  std::vector<platform::TrayMenuItem> items = {
      {kMenuOpen, "Quillmere 열기", false},
      {kMenuAutostart, "컴퓨터가 시작될 때 실행", desktop::autostart_enabled()},
      {kMenuRestart, "다시 시작", false},
      {kMenuQuit, "종료", false},
  };
  platform::ScreenPoint at;
  if (auto rect = shell_.icon_rect()) {
    at = {(rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2};
  } else {
    at = shell_.cursor_position();
  }
  auto chosen = shell_.track_menu(items, at);
  if (!chosen) return;
  switch (*chosen) {
    case kMenuOpen:
      show_main_window(clock_);
      break;
    case kMenuAutostart:
      toggle_autostart();
      break;
    case kMenuRestart:
      if (!relaunch_()) break;
      [[fallthrough]];
    case kMenuQuit:
      if (auto window = update::main_window()) window->close();
      break;
    default:
      break;
  }
}

void TrayWindow::toggle_autostart() {
  // Registry results are not checked: the log line records the attempt.
  if (desktop::autostart_enabled()) {
    (void)desktop::disable_autostart();
    settings::service_log("[tray] 컴퓨터가 시작될 때 실행: 끔");
    return;
  }
  const std::filesystem::path& program = platform::program_path();
  if (program.empty()) return;
  (void)desktop::enable_autostart(program);
  settings::service_log("[tray] 컴퓨터가 시작될 때 실행: 켬");
}

void show_main_window(core::Clock& clock) {
  auto window = update::main_window();
  if (!window) return;
  set_last_show_millis(core::unix_millis(clock.wall_now()));
  window->show();
}

namespace {

// The tray thread as the main window's exit hook sees it. Never destroyed: the cell outlives every
// thread that could still look at it.
struct TrayThreadCell {
  std::mutex mu;
  std::optional<core::ThreadEnd> end;  // guarded by mu: the tray thread's, once it started
  bool ending = false;                 // guarded by mu: end_tray ran, so a shell made later is not published
};

TrayThreadCell& tray_thread_cell() {
  static TrayThreadCell* cell = new TrayThreadCell;
  return *cell;
}

}  // namespace

void spawn_tray_thread(std::shared_ptr<update::MainWindowHandle> main_window, platform::TrayPicture picture) {
  if (!main_window) return;
  if (update::exchange_main_window(std::move(main_window)) != nullptr) return;
  TrayThreadCell& cell = tray_thread_cell();
  std::lock_guard lock(cell.mu);
  auto started = core::start_awaited([picture = std::move(picture)]() mutable { tray_thread(std::move(picture)); });
  if (started) cell.end = std::move(*started);
  else settings::service_log("[tray] 알림 영역 스레드를 시작하지 못했습니다: " + started.error().message);
}

void tray_thread(platform::TrayPicture picture) {
  auto created = platform::create_tray_shell();
  if (!created) {
    settings::service_log("[tray] 알림 영역 창을 만들 수 없습니다");
    return;
  }
  std::shared_ptr<platform::TrayShell> shell = std::move(*created);
  {
    // Published under the cell's lock, so that end_tray either finds the shell or stops us here.
    TrayThreadCell& cell = tray_thread_cell();
    std::lock_guard lock(cell.mu);
    if (cell.ending) return;
    set_tray_window(shell);
  }
  // Without the program file's path there is no icon picture, as with a program file without one.
  if (platform::program_path().empty()) picture = {};
  TrayWindow window(*shell, std::move(picture), tray_tooltip(settings::build_label()), core::system_clock(),
                    [] { return update::relaunch({}); });
  window.tray_icon_update();
  shell->run([&window](platform::TrayEvent event) { window.tray_window_proc(event); }, kTrayTimerPeriod);
}

void end_tray(std::chrono::milliseconds wait) {
  std::optional<core::ThreadEnd> end;
  {
    TrayThreadCell& cell = tray_thread_cell();
    std::lock_guard lock(cell.mu);
    cell.ending = true;
    end = cell.end;
  }
  if (auto shell = take_tray_window()) {
    shell->delete_icon();
    shell->quit();
  }
  // No thread of ours should still run (and free its data) while the process ends, but nothing may
  // keep the process from ending either.
  if (end && !end->wait_for(wait))
    settings::service_log("[tray] 알림 영역 스레드가 끝나지 않아 기다리지 않고 마칩니다");
}

}  // namespace app
