#include "app/relaunch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/window_cells.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "settings/log.h"
#include "update/bundle.h"

namespace app {
namespace {

std::atomic<bool> g_running_as_service{false};

constexpr const char* kProgramName = "quillmere.exe";

}  // namespace

void set_running_as_service(bool on) { g_running_as_service.store(on); }
bool running_as_service() { return g_running_as_service.load(); }

std::filesystem::path relaunch_program() {
  if (auto bundle = update::bundle_dir()) {
    std::filesystem::path candidate = *bundle / kProgramName;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return platform::program_path();
}

bool relaunch(std::vector<std::string> args) {
  if (auto window = main_window()) {
    bool hidden = !window->is_foreground() || !window->is_visible() || window->is_minimised();
    if (hidden && std::find(args.begin(), args.end(), "--tray") == args.end()) args.emplace_back("--tray");
  }
  if (running_as_service()) {
    settings::service_log("[update] 서비스를 새 버전으로 다시 시작합니다 (Windows가 5초 뒤 시작)");
    std::fflush(stdout);
    // Other threads are still running: leave without running static destructors under them.
    std::_Exit(1);
  }
  platform::SpawnOptions options;
  options.env.emplace("QUILLMERE_RELAUNCH", std::string("1"));
  return platform::spawn_detached(relaunch_program(), args, options).ok();
}

}  // namespace app
