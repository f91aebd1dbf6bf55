// Writing pictures to files.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "platform/desktop_windows.h"

namespace app {

// Writes an 8-bit RGBA picture in the format its file name's extension names, creating or
// truncating the file. Only PNG (".png", letter case ignored) is known; any other name fails.
core::Status save_picture(const std::filesystem::path& file, const platform::RgbaPicture& picture);

}  // namespace app
