// quillmere-xshot: saves the picture of one X window (its id as xdotool or xwininfo print it,
// decimal or 0x hex) as a PNG file, for screenshots of end-to-end runs. With --wait it first waits
// up to that many seconds for a coloured pixel in the window's middle row (a viewer window then
// shows the remote picture, not its black waiting screen) and one second more; it fails when none
// comes.
//
//   quillmere-xshot [--wait SECONDS] WINDOW_ID OUT.png
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/desktop_windows.h"
#include "platform/display_connection.h"
#include "platform/picture.h"
#include "platform/picture_file.h"

namespace {

bool coloured_middle_row(const platform::RgbaPicture& p) {
  const std::size_t row = static_cast<std::size_t>(p.height) / 2;
  for (std::size_t x = 0; x < static_cast<std::size_t>(p.width); ++x) {
    const std::uint8_t* px = &p.rgba[(row * static_cast<std::size_t>(p.width) + x) * 4];
    const int hi = std::max({px[0], px[1], px[2]}), lo = std::min({px[0], px[1], px[2]});
    if (hi - lo > 100) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  double wait_seconds = -1;
  if (argc == 5 && std::string(argv[1]) == "--wait") {
    wait_seconds = std::atof(argv[2]);
    first = 3;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: quillmere-xshot [--wait SECONDS] WINDOW_ID OUT.png\n");
    return 2;
  }
  platform::prepare_display_connections();
  const std::uint64_t id = std::stoull(argv[first], nullptr, 0);
  auto desktop = platform::open_desktop_windows();
  if (!desktop.ok()) {
    std::fprintf(stderr, "%s\n", desktop.error().message.c_str());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(wait_seconds, 0.0));
  auto picture = (*desktop)->capture(platform::ProcessWindow{id, 0});
  while (wait_seconds >= 0 && (!picture.ok() || !coloured_middle_row(*picture))) {
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "no remote picture in the window after %g s\n", wait_seconds);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    picture = (*desktop)->capture(platform::ProcessWindow{id, 0});
  }
  if (wait_seconds >= 0) {
    // The window may still be settling into the size it fitted itself to around that frame.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    picture = (*desktop)->capture(platform::ProcessWindow{id, 0});
  }
  if (!picture.ok()) {
    std::fprintf(stderr, "%s\n", picture.error().message.c_str());
    return 1;
  }
  auto saved = platform::save_picture(argv[first + 1], static_cast<std::uint32_t>(picture->width),
                                      static_cast<std::uint32_t>(picture->height), picture->rgba);
  if (!saved.ok()) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", argv[first + 1]);
  return 0;
}
