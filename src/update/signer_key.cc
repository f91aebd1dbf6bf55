#include "update/signer_key.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/sha256.h"
#include "core/unique_fd.h"
#include "update/release_documents.h"

namespace update {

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
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kSignerTrailerSize) return std::nullopt;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  ::madvise(map, size, MADV_SEQUENTIAL);
  auto key = signer_key_of(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return key;
}

}  // namespace update
