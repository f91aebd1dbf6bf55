// Signing of program files and release documents with an Ed25519 private key (PEM): the build's
// own step that gives quillmere.exe its signer trailer (update/signer_key.h), and the release
// tooling's. Never linked into quillmere.exe, which only verifies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tools {

struct Ed25519Signature {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> signature{};
};

// The signature of `message` by the PEM private key in `key_file`, with the key's public half.
core::Result<Ed25519Signature> ed25519_sign(const std::filesystem::path& key_file, std::string_view message);

// The public key of the PEM private key in `key_file` as 64 lower-case hex digits.
core::Result<std::string> public_key_hex(const std::filesystem::path& key_file);

// The bytes of a program file with the signer trailer of `key_file` (a valid trailer they carry
// already replaced).
core::Result<std::string> signed_program_bytes(std::string_view bytes, const std::filesystem::path& key_file);

// Gives the program file the signer trailer of `key_file`: "QMSIG1", the public key and the
// signature over every byte before the trailer. A trailer the file carries already (a valid one)
// is replaced, not stacked. The file is replaced whole (temporary file, rename) and keeps its mode.
core::Status sign_program(const std::filesystem::path& program, const std::filesystem::path& key_file);

}  // namespace tools
