#include "core/random.h"

#include "core/crypto_init.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace core {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  prepare_crypto();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("random generator failed\n", stderr);
    std::abort();
  }
}

std::uint32_t random_u32() {
  std::uint32_t v;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::uint64_t random_below(std::uint64_t bound) {
  // Reject the top slice of the 64-bit range that would make some results more likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              (std::numeric_limits<std::uint64_t>::max() % bound + 1) % bound;
  for (;;) {
    std::uint64_t v = random_u64();
    if (v <= limit) return v % bound;
  }
}

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) {
  if (lo == 0 && hi == std::numeric_limits<std::uint64_t>::max()) return random_u64();
  return lo + random_below(hi - lo + 1);
}

}  // namespace core
