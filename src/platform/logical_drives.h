// The drive letters in use on this computer, where Windows has GetLogicalDrives. Linux has no drive
// letters: the letters in use are the ones that QUILLMERE_LOGICAL_DRIVES names ("CDG": C, D and G;
// ASCII letter case ignored, other characters skipped), "C" when it is unset.
#pragma once

#include <cstdint>

namespace platform {

// Bit 0 is A, bit 25 is Z.
std::uint32_t logical_drive_mask();

}  // namespace platform
