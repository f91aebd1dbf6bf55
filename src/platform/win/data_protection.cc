#include "platform/data_protection.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <wincrypt.h>

#include <memory>


namespace platform {
namespace {

struct BlobFree {
  void operator()(BYTE* p) const { ::LocalFree(p); }
};

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

// DPAPI keeps the key with the user's account: there is no key file to point at.
std::optional<std::filesystem::path> data_protection_key_path() { return std::nullopt; }

core::Result<std::string> protect_data(std::string_view plain) {
  DATA_BLOB in = blob_of(plain), out{};
  if (!::CryptProtectData(&in, L"Quillmere", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return win::last_error("비밀 보호");
  std::unique_ptr<BYTE, BlobFree> owned(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

core::Result<std::string> unprotect_data(std::string_view blob) {
  DATA_BLOB in = blob_of(blob), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return core::invalid_data("보호된 비밀을 열 수 없습니다");
  std::unique_ptr<BYTE, BlobFree> owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace platform
