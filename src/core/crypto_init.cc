#include "core/crypto_init.h"

#include <openssl/crypto.h>

#include <mutex>

namespace core {

void prepare_crypto() {
  static std::once_flag once;
  // Only the first initialisation decides about the clean-up at exit, so this must come first.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace core
