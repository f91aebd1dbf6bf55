#include "tools/program_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <span>

#include "core/sha256.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "update/signer_key.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

core::Result<Pkey> load_key(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return text.error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return core::invalid_data(path.string() + ": not a PEM private key");
  return key;
}

}  // namespace

core::Result<Ed25519Signature> ed25519_sign(const fs::path& key_file, std::string_view message) {
  auto key = load_key(key_file);
  if (!key) return key.error();
  Ed25519Signature out;
  std::size_t pub_len = out.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), out.public_key.data(), &pub_len) != 1 || pub_len != 32)
    return core::invalid_data(key_file.string() + ": not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t sig_len = out.signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.signature.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      sig_len != 64)
    return core::invalid_data("signing failed");
  return out;
}

core::Result<std::string> public_key_hex(const fs::path& key_file) {
  auto key = load_key(key_file);
  if (!key) return key.error();
  std::array<std::uint8_t, 32> raw{};
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), raw.data(), &len) != 1 || len != raw.size())
    return core::invalid_data(key_file.string() + ": not an Ed25519 key");
  return core::hex_lower(std::span<const std::uint8_t>(raw));
}

core::Result<std::string> signed_program_bytes(std::string_view bytes, const fs::path& key_file) {
  if (update::signer_key_of(bytes)) bytes.remove_suffix(update::kSignerTrailerSize);
  auto signature = ed25519_sign(key_file, bytes);
  if (!signature) return signature.error();
  std::string out(bytes);
  out.append(update::kSignerTrailerMagic);
  out.append(reinterpret_cast<const char*>(signature->public_key.data()), signature->public_key.size());
  out.append(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  return out;
}

core::Status sign_program(const fs::path& program, const fs::path& key_file) {
  auto bytes = platform::read_file(program, platform::ReadOptions{std::uint64_t{1} << 30, true});
  if (!bytes) return bytes.error();
  auto out = signed_program_bytes(*bytes, key_file);
  if (!out) return out.error();
  auto status = platform::file_status(program, true);
  const unsigned mode = status ? status->permissions : 0755;
  return platform::write_file_atomic(program, *out, mode);
}

}  // namespace tools
