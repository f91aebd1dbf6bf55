#include "core/aead.h"

#include "core/crypto_init.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace core {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: an implicit fetch on every init would cost a provider look-up per message.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher =
      (prepare_crypto(), EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return cipher;
}

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "ChaCha20-Poly1305 %s failed\n", what);
  std::abort();
}

int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

namespace {

// A context set up for one message: the key, the nonce and the additional data are in.
CipherCtxPtr start(bool seal, AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) crypto_failure("context");
  if (EVP_CipherInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), seal ? 1 : 0, nullptr) != 1)
    crypto_failure("init");
  int len = 0;
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1)
    crypto_failure("aad");
  return ctx;
}

}  // namespace

void aead_seal(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  CipherCtxPtr ctx = start(true, key, nonce, aad);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), as_int(plaintext.size())) != 1)
    crypto_failure("update");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1) crypto_failure("final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, as_int(kAeadTagSize), out + plaintext.size()) != 1)
    crypto_failure("tag");
}

bool aead_open(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  const std::size_t n = sealed.size() - kAeadTagSize;
  CipherCtxPtr ctx = start(false, key, nonce, aad);
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), as_int(n)) != 1) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  // The tag is only read by OpenSSL; the cast is its API's.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, as_int(kAeadTagSize),
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1)
    crypto_failure("tag");
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  return true;
}

}  // namespace core
