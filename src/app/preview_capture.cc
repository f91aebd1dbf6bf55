#include "app/preview_capture.h"

#include <optional>

#include "platform/picture_file.h"
#include "platform/process.h"

namespace app {
namespace {

// Owns the started program: ends it and waits for it, on every path.
class PreviewChild {
 public:
  explicit PreviewChild(pid_t pid) : pid_(pid) {}
  ~PreviewChild() { end(); }
  PreviewChild(const PreviewChild&) = delete;
  PreviewChild& operator=(const PreviewChild&) = delete;
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    platform::kill_child(pid_);
    (void)platform::wait_process(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace

bool preview_screenshot(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& output, platform::DesktopWindows& desktop, core::Clock& clock) {
  std::vector<std::string> child_args = args;
  child_args.emplace_back("--preview");
  auto started = platform::spawn_process(program, child_args);
  if (!started) return false;
  PreviewChild child(*started);

  const auto deadline = clock.now() + kPreviewWindowDeadline;
  std::optional<platform::ProcessWindow> found;
  while (!found && clock.now() < deadline) {
    clock.sleep_for(kPreviewSearchInterval);
    auto window = desktop.largest_window_of_process(child.pid());
    if (window && window->area > kPreviewMinimumArea) found = window;
  }
  if (!found) return false;

  clock.sleep_for(kPreviewSettleTime);
  auto picture = desktop.capture(*found);
  child.end();
  if (!picture || picture->width <= 0 || picture->height <= 0) return false;
  return platform::save_picture(output, *picture).ok();
}

bool preview_screenshot(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& output) {
  auto desktop = platform::open_desktop_windows();
  if (!desktop) return false;
  return preview_screenshot(program, args, output, **desktop, core::system_clock());
}

}  // namespace app
