// Saving an RGBA picture as PNG or JPEG, by the file name's extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"
#include "platform/picture.h"

namespace platform {

// Writes width x height pixels of 8-bit RGBA (rows top-down): PNG for ".png" and ".apng", JPEG at
// quality 75 for ".jpg", ".jpeg" and ".jfif" (letter case ignored). Any other name fails.
core::Status save_picture(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba);
core::Status save_picture(const std::filesystem::path& file, const RgbaPicture& picture);

}  // namespace platform
