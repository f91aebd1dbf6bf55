// What the file helpers share on every system: the replacement's temporary names and the whole
// atomic write.
#include "platform/file_util.h"

#include <algorithm>
#include <mutex>

#include "core/helpers.h"
#include "core/sha256.h"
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

// ".quillmere-", then 8 characters naming the run of the program that made it, 8 random ones and 8
// of a MAC of those 16 under the key, then ".tmp". Without the key no name passes for the
// program's; the run's part keeps a run's own items (live ones among them) out of its clean-up.
constexpr std::string_view kTempPrefix = ".quillmere-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kRunPart = 8, kRandomPart = 8, kMacPart = 8;
constexpr std::size_t kTempName = kTempPrefix.size() + kRunPart + kRandomPart + kMacPart + kTempSuffix.size();

struct TempNameKey {
  std::mutex mu;
  std::string key = core::random_id(32);   // guarded by mu; a run's own until set_temp_name_key
  const std::string run = core::random_id(kRunPart);
};

TempNameKey& temp_name_key() {
  static TempNameKey* key = new TempNameKey;  // used by detached threads until the process ends
  return *key;
}

std::string mac_part(std::string_view body) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  TempNameKey& k = temp_name_key();
  core::Sha256Digest mac;
  {
    std::lock_guard lock(k.mu);
    mac = core::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(k.key.data()), k.key.size()), body);
  }
  std::string out;
  for (std::size_t i = 0; i < kMacPart; ++i) out += kDigits[mac[i] % 62];
  return out;
}

std::string temp_name_of_run(std::string_view run) {
  std::string body = std::string(run) + core::random_id(kRandomPart);
  return std::string(kTempPrefix) + body + mac_part(body) + std::string(kTempSuffix);
}

}  // namespace

void set_temp_name_key(std::string_view key) {
  TempNameKey& k = temp_name_key();
  std::lock_guard lock(k.mu);
  k.key = std::string(key);
}

bool is_replacement_temp_name(std::string_view name) {
  if (name.size() != kTempName || !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view body = name.substr(kTempPrefix.size(), kRunPart + kRandomPart);
  const std::string_view mac = name.substr(kTempPrefix.size() + kRunPart + kRandomPart, kMacPart);
  return mac_part(body) == mac;
}

bool is_this_runs_temp_name(std::string_view name) {
  return is_replacement_temp_name(name) && name.substr(kTempPrefix.size(), kRunPart) == temp_name_key().run;
}

std::string new_replacement_temp_name() { return temp_name_of_run(temp_name_key().run); }

std::string temp_name_of_another_run() {
  std::string run;
  do run = core::random_id(kRunPart);
  while (run == temp_name_key().run);
  return temp_name_of_run(run);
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
