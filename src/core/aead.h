// ChaCha20-Poly1305 (RFC 8439) sealing and opening of one message, with OpenSSL behind it.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadKey = std::span<const std::uint8_t, kAeadKeySize>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceSize>;

// Writes the ciphertext and then the tag, plaintext.size() + kAeadTagSize bytes, to `out`, which
// must not overlap the plaintext. A nonce must never be used twice with one key. Aborts the process
// when OpenSSL itself fails (no memory, a broken install): nothing can go on safely then.
void aead_seal(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> plaintext, std::uint8_t* out);

// Opens ciphertext-and-tag into `out` (sealed.size() - kAeadTagSize bytes), which may be
// sealed.data() itself (opened in place). False when the message is shorter than a tag, or the
// key, nonce, aad or message differ from the sealing ones; `out` is wiped then.
[[nodiscard]] bool aead_open(AeadKey key, AeadNonce nonce, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> sealed, std::uint8_t* out);

}  // namespace core
