#include "update/main_window_cell.h"

#include <atomic>

namespace update {
namespace {

std::atomic<std::shared_ptr<MainWindowHandle>> g_main_window;

}  // namespace

std::shared_ptr<MainWindowHandle> exchange_main_window(std::shared_ptr<MainWindowHandle> handle) {
  return g_main_window.exchange(std::move(handle));
}

std::shared_ptr<MainWindowHandle> main_window() { return g_main_window.load(); }

}  // namespace update
