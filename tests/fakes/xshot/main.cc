// quillmere-xshot: saves the picture of one X window (its id as xdotool or xwininfo print it,
// decimal or 0x hex) as a PNG file, for screenshots of end-to-end runs.
//
//   quillmere-xshot WINDOW_ID OUT.png
#include <cstdio>
#include <string>

#include "platform/desktop_windows.h"
#include "platform/display_connection.h"
#include "platform/picture_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmere-xshot WINDOW_ID OUT.png\n");
    return 2;
  }
  platform::prepare_display_connections();
  const std::uint64_t id = std::stoull(argv[1], nullptr, 0);
  auto desktop = platform::open_desktop_windows();
  if (!desktop.ok()) {
    std::fprintf(stderr, "%s\n", desktop.error().message.c_str());
    return 1;
  }
  auto picture = (*desktop)->capture(platform::ProcessWindow{id, 0});
  if (!picture.ok()) {
    std::fprintf(stderr, "%s\n", picture.error().message.c_str());
    return 1;
  }
  auto saved = platform::save_picture(argv[2], static_cast<std::uint32_t>(picture->width),
                                      static_cast<std::uint32_t>(picture->height), picture->rgba);
  if (!saved.ok()) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", argv[2]);
  return 0;
}
