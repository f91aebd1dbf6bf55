#include "platform/logical_drives.h"

#include "platform/known_folders.h"

namespace platform {

std::uint32_t logical_drive_mask() {
  const std::string letters = env_text("QUILLMERE_LOGICAL_DRIVES").value_or("C");
  std::uint32_t mask = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') mask |= 1u << (c - 'A');
  }
  return mask;
}

}  // namespace platform
