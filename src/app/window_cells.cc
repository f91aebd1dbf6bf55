#include "app/window_cells.h"

#include <atomic>

namespace app {
namespace {

std::atomic<std::shared_ptr<platform::TrayShell>> g_tray_window;
std::atomic<std::uint64_t> g_last_show_millis{0};

}  // namespace

void set_tray_window(std::shared_ptr<platform::TrayShell> tray) { g_tray_window.store(std::move(tray)); }

std::shared_ptr<platform::TrayShell> take_tray_window() { return g_tray_window.exchange(nullptr); }

void set_last_show_millis(std::uint64_t millis) { g_last_show_millis.store(millis); }

std::uint64_t last_show_millis() { return g_last_show_millis.load(); }

}  // namespace app
