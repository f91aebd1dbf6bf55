#include "app/png_file.h"

#include <png.h>

#include "core/unicode.h"

namespace app {

core::Status save_picture(const std::filesystem::path& file, const platform::RgbaPicture& picture) {
  if (!core::ascii_iequals(file.extension().string(), ".png"))
    return core::invalid_data("no picture format for the file name " + file.string());
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return core::invalid_data("the picture is empty");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, file.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return core::io_error(file.string() + ": " + message);
  }
  return {};
}

}  // namespace app
