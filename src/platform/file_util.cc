// What the file helpers share on every system: the replacement's temporary names and the whole
// atomic write.
#include "platform/file_util.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/descriptors.h"

namespace platform {

std::string_view map_file_for_process(const std::filesystem::path& path) {
  auto file = MappedFile::open(path);
  if (!file) return {};
  // Kept until the process ends, as promised.
  return (new MappedFile(std::move(*file)))->bytes();
}

namespace {

constexpr std::string_view kTempPrefix = ".quillmere-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandom = 12;

}  // namespace

bool is_replacement_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandom + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view random = name.substr(kTempPrefix.size(), kTempRandom);
  return std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::string new_replacement_temp_name() {
  return std::string(kTempPrefix) + core::random_id(kTempRandom) + std::string(kTempSuffix);
}

core::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                               ReplacedMode replaced, std::optional<unsigned> group) {
  auto file = FileReplacement::begin(path, mode, replaced, group);
  if (!file) return file.error().with_context(core::path_utf8(path));
  core::Status done = file->write(bytes);
  if (done) done = file->commit();
  if (!done) return done.error().with_context(core::path_utf8(path));
  return {};
}

}  // namespace platform
