// SHA-256 (OpenSSL) and lower-case hex text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hashing for files and streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);
// Appends each byte as two lower-case hex digits.
void hex_lower(std::span<const std::uint8_t> bytes, std::string& out);
std::string hex_lower(std::span<const std::uint8_t> bytes);
// SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 hex of a whole file, read in blocks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace core
