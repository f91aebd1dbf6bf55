#include "update/signer_key.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/helpers.h"
#include "core/sha256.h"
#include "platform/descriptors.h"
#include "update/release_documents.h"

namespace update {
namespace {

constexpr std::string_view kVersionPrefix = "QUILLMERE-PROGRAM-VERSION:<";

// The marker of this build's version, kept in the program file (the signature covers it).
[[gnu::used]] constexpr char kVersionMarker[] = "QUILLMERE-PROGRAM-VERSION:<0.3.10>";
constexpr std::string_view kMarkerText(kVersionMarker);
static_assert(kMarkerText.substr(0, kVersionPrefix.size()) == kVersionPrefix &&
                  kMarkerText.substr(kVersionPrefix.size(), core::kProgramVersion.size()) == core::kProgramVersion &&
                  kMarkerText.substr(kVersionPrefix.size() + core::kProgramVersion.size()) == ">",
              "the version marker names the program's version");

#if defined(_WIN32)
#define QM_PROGRAM_SYSTEM "windows"
#else
#define QM_PROGRAM_SYSTEM "linux"
#endif
#if defined(__x86_64__)
#define QM_PROGRAM_ARCH "x86_64"
#elif defined(__aarch64__)
#define QM_PROGRAM_ARCH "aarch64"
#elif defined(__i386__)
#define QM_PROGRAM_ARCH "x86"
#else
#define QM_PROGRAM_ARCH "other"
#endif

constexpr std::string_view kPlatformPrefix = "QUILLMERE-PROGRAM-PLATFORM:<";
// The marker of the system this build is for, kept in the program file like the version's.
[[gnu::used]] constexpr char kPlatformMarker[] = "QUILLMERE-PROGRAM-PLATFORM:<" QM_PROGRAM_SYSTEM "-" QM_PROGRAM_ARCH ">";

bool is_platform_name(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    parts.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> signer_key_of(std::string_view bytes) {
  if (bytes.size() < kSignerTrailerSize) return std::nullopt;
  const std::string_view trailer = bytes.substr(bytes.size() - kSignerTrailerSize);
  if (!trailer.starts_with(kSignerTrailerMagic)) return std::nullopt;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(trailer.data()) + kSignerTrailerMagic.size();
  std::vector<std::uint8_t> key(raw, raw + 32);
  std::vector<std::uint8_t> signature(raw + 32, raw + 96);
  if (!ed25519_verify(key, signature, bytes.substr(0, bytes.size() - kSignerTrailerSize))) return std::nullopt;
  return core::hex_lower(std::span<const std::uint8_t>(key));
}

std::optional<std::string> signer_key(const std::filesystem::path& path) {
  auto file = platform::MappedFile::open(path);
  if (!file) return std::nullopt;
  return signer_key_of(file->bytes());
}

}  // namespace update

namespace update {

std::optional<std::string> program_version_of(std::string_view bytes) {
  for (std::size_t at = bytes.find(kVersionPrefix); at != std::string_view::npos;
       at = bytes.find(kVersionPrefix, at + 1)) {
    const std::size_t begin = at + kVersionPrefix.size();
    const std::size_t end = bytes.find('>', begin);
    if (end == std::string_view::npos || end - begin > 32) continue;
    const std::string_view version = bytes.substr(begin, end - begin);
    if (version_parts(version)) return std::string(version);
  }
  return std::nullopt;
}

std::vector<ReleaseFile> release_files_of(std::string_view bytes) {
  constexpr std::string_view kPrefix = "QUILLMERE-RELEASE-FILE:<";
  const auto plain_name = [](std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
  };
  const auto lower_hex = [](std::string_view hash) {
    return hash.size() == 64 &&
           std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::vector<ReleaseFile> files;
  for (std::size_t at = bytes.find(kPrefix); at != std::string_view::npos; at = bytes.find(kPrefix, at + 1)) {
    const std::size_t begin = at + kPrefix.size();
    const std::size_t end = bytes.find('>', begin);
    if (end == std::string_view::npos || end - begin > 64 + 1 + 64) continue;
    const std::string_view mark = bytes.substr(begin, end - begin);
    const std::size_t colon = mark.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = mark.substr(0, colon), hash = mark.substr(colon + 1);
    if (!plain_name(name) || !lower_hex(hash)) continue;
    if (std::any_of(files.begin(), files.end(), [&](const ReleaseFile& f) { return f.name == name; })) continue;
    files.push_back({std::string(name), std::string(hash)});
  }
  return files;
}

std::string_view this_program_platform() {
  constexpr std::string_view marker(kPlatformMarker);
  return marker.substr(kPlatformPrefix.size(), marker.size() - kPlatformPrefix.size() - 1);
}

std::optional<std::string> program_platform_of(std::string_view bytes) {
  std::optional<std::string> found;
  for (std::size_t at = bytes.find(kPlatformPrefix); at != std::string_view::npos;
       at = bytes.find(kPlatformPrefix, at + 1)) {
    const std::size_t begin = at + kPlatformPrefix.size();
    const std::size_t end = bytes.find('>', begin);
    if (end == std::string_view::npos || end - begin > 32) continue;
    const std::string_view platform = bytes.substr(begin, end - begin);
    if (!is_platform_name(platform)) continue;
    if (found && *found != platform) return std::nullopt;
    found = std::string(platform);
  }
  return found;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  pa->resize(n, 0);
  pb->resize(n, 0);
  if (*pa < *pb) return -1;
  if (*pa > *pb) return 1;
  return 0;
}

}  // namespace update
