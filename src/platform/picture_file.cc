#include "platform/picture_file.h"

#include <png.h>
#include <turbojpeg.h>

#include <fstream>
#include <memory>

#include "core/system_path.h"
#include "core/unicode.h"

namespace platform {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// Through the stream, which opens any file name on every system.
core::Status write_bytes(const std::filesystem::path& file, const void* bytes, std::size_t size) {
  std::ofstream stream(core::system_path(file), std::ios::binary | std::ios::trunc);
  stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  if (!stream.good()) return core::io_error(file.string() + ": cannot write");
  return {};
}

core::Status save_png(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const auto failed = [&] {
    const std::string message = image.message;
    png_image_free(&image);
    return core::io_error(file.string() + ": " + message);
  };
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) return failed();
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) return failed();
  bytes.resize(size);
  return write_bytes(file, bytes.data(), bytes.size());
}

core::Status save_jpeg(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba) {
  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  if (!handle) return core::io_error("JPEG encoder unavailable");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), rgba.data(), static_cast<int>(width), 0, static_cast<int>(height),
                             TJPF_RGBA, &out, &size, TJSAMP_420, 75, 0);
  std::unique_ptr<unsigned char, TjBufferFree> owned(out);
  if (rc != 0) return core::io_error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
  return write_bytes(file, out, size);
}

}  // namespace

core::Status save_picture(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4)
    return core::invalid_data("the picture is empty");
  const std::string ext = core::ascii_lower(file.extension().string());
  if (ext == ".png" || ext == ".apng") return save_png(file, width, height, rgba);
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") return save_jpeg(file, width, height, rgba);
  return core::invalid_data("no picture format for the file name " + file.string());
}

core::Status save_picture(const std::filesystem::path& file, const RgbaPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return core::invalid_data("the picture is empty");
  return save_picture(file, static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height),
                      picture.rgba);
}

}  // namespace platform
