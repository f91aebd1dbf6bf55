#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/aead.h"
#include "core/helpers.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "QMDP1";
using Key = std::array<std::uint8_t, core::kAeadKeySize>;

// Wipes the key when it goes.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { ::explicit_bzero(key.data(), key.size()); }
};

core::Error key_error(const std::string& why) { return core::io_error("비밀 보호 키를 쓸 수 없습니다: " + why); }

// The key folder must be this user's alone.
core::Status check_private(const struct stat& st, const fs::path& path) {
  if (st.st_uid != ::geteuid()) return key_error(path.string() + " 의 소유자가 다릅니다");
  if ((st.st_mode & 077) != 0) return key_error(path.string() + " 을 다른 사용자가 쓸 수 있습니다");
  return {};
}

core::Status make_key_folder(const fs::path& dir) {
  if (auto made = create_dirs(dir, 0700); !made) return key_error(made.error().message);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return key_error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return key_error(dir.string() + " 이 폴더가 아닙니다");
  // A folder of ours that was made wider (by hand, or by an old umask) is narrowed again.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) == 0) st.st_mode &= ~077u;
  return check_private(st, dir);
}

// Reads the key; NotFound when there is none.
core::Status read_key(const fs::path& path, Key& key) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return core::not_found("비밀 보호 키가 없습니다");
    return key_error(path.string() + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return key_error(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size()))
    return key_error(path.string() + " 의 형식이 맞지 않습니다");
  QM_TRY(check_private(st, path));
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return key_error(path.string() + " 을 읽지 못했습니다");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the key unless another process made it first; either way the file then holds the key.
core::Status create_key(const fs::path& path) {
  KeyHolder fresh;
  core::random_bytes(fresh.key);
  const fs::path temp = path.parent_path() / (".new-key-" + core::random_id(12));
  {
    core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return key_error(std::strerror(errno));
    core::Status written = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(fresh.key.data()), fresh.key.size()));
    if (written && ::fsync(fd.get()) != 0) written = key_error(std::strerror(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  // link(2) never replaces: the first process to link wins, the others read its key.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && err != EEXIST) return key_error(std::strerror(err));
  return {};
}

core::Status load_key(Key& key, bool create) {
  const auto path = data_protection_key_path();
  if (!path) return key_error("사용자 데이터 폴더(LOCALAPPDATA)를 찾을 수 없습니다");
  if (!create) return read_key(*path, key);
  QM_TRY(make_key_folder(path->parent_path()));
  auto read = read_key(*path, key);
  if (read || read.error().kind != core::ErrorKind::NotFound) return read;
  QM_TRY(create_key(*path));
  return read_key(*path, key);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<fs::path> data_protection_key_path() {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "Quillmere" / "data-protection" / "user.key";
}

core::Result<std::string> protect_data(std::string_view plain) {
  KeyHolder k;
  QM_TRY(load_key(k.key, true));
  std::array<std::uint8_t, core::kAeadNonceSize> nonce;
  core::random_bytes(nonce);
  std::string blob(kMagic);
  blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t head = blob.size();
  blob.resize(head + plain.size() + core::kAeadTagSize);
  core::aead_seal(k.key, nonce, bytes_of(kMagic), bytes_of(plain), reinterpret_cast<std::uint8_t*>(blob.data() + head));
  return blob;
}

core::Result<std::string> unprotect_data(std::string_view blob) {
  const core::Error refused = core::invalid_data("보호된 비밀을 열 수 없습니다");
  const std::size_t head = kMagic.size() + core::kAeadNonceSize;
  if (blob.size() < head + core::kAeadTagSize || !blob.starts_with(kMagic)) return refused;
  KeyHolder k;
  QM_TRY(load_key(k.key, false));
  std::array<std::uint8_t, core::kAeadNonceSize> nonce;
  std::memcpy(nonce.data(), blob.data() + kMagic.size(), nonce.size());
  std::string plain(blob.size() - head - core::kAeadTagSize, '\0');
  if (!core::aead_open(k.key, nonce, bytes_of(kMagic), bytes_of(blob.substr(head)),
                       reinterpret_cast<std::uint8_t*>(plain.data())))
    return refused;
  return plain;
}

}  // namespace platform
