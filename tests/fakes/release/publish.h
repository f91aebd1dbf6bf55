// A stand-in for the publisher of releases: writes a release store the way the release mirrors
// serve it (gzip chunks under chunks/sha256/xx/{sha}.bin, the manifest, a bootstrap file and the
// signed channels/windows-stable.json), and lets tests write hand-made documents into one (unsafe
// paths, wrong hashes, conflicting or lower seqs, expired channels). Tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/release_documents.h"
#include "update/signer_key.h"

namespace fakes {

// The test release key (the build's default trusted key) and a key the build does not trust.
std::filesystem::path test_release_key();
std::filesystem::path untrusted_release_key();

inline constexpr std::size_t kPublishChunkSize = 1u << 20;

struct PublishOptions {
  std::filesystem::path src;  // every regular file below it becomes a release file
  std::filesystem::path out;  // the store
  std::uint64_t seq = 1;
  std::string version = "1.0.0";
  std::string commit = std::string(40, 'a');
  std::filesystem::path key = test_release_key();  // PEM private key
  std::uint64_t created = 0;  // 0: now
  std::uint64_t expires = 0;  // 0: 30 days from now
  std::size_t chunk_size = kPublishChunkSize;
};

struct Published {
  update::Channel channel;
  update::Manifest manifest;
};

// Chunks, compresses and stores every file of `src`, then writes the manifest, the bootstrap file
// and the signed channel document.
core::Result<Published> publish(const PublishOptions& options);

// The gzip form of bytes, as the store holds a chunk.
std::string gzip_bytes(std::string_view bytes);

// The 64-byte Ed25519 signature (hex) of the channel's signing text with the PEM key, under the
// key's id.
core::Result<update::Signature> sign_channel(const update::Channel& channel, const std::filesystem::path& key);

// Appends the signer trailer to a program file: "QMSIG1", the key's 32-byte public key and its
// Ed25519 signature over every byte of the file before the trailer (update/signer_key.h).
core::Status sign_program(const std::filesystem::path& program, const std::filesystem::path& key);

// A program file as the server road takes it: `bytes` followed by the marker of the system it is
// for (`platform`; empty: none) and that of `version` ("QUILLMERE-PROGRAM-VERSION:<0.3.11>"),
// signed with `key` (none: left unsigned).
std::string served_program(std::string bytes, std::string_view version = "0.3.11",
                           const std::optional<std::filesystem::path>& key = test_release_key(),
                           std::string_view platform = update::this_program_platform());

// Writes the manifest bytes at the channel's manifest_path and fills manifest_sha256 and
// manifest_size from them.
core::Status write_manifest_file(const std::filesystem::path& out, update::Channel& channel,
                                 const std::string& manifest_bytes);
// The pretty JSON text of a manifest, as a publisher writes it.
std::string manifest_text(const update::Manifest& manifest);

// The channel document's text (pretty JSON, keys "signed" and "signatures").
std::string channel_document(const update::SignedChannel& document);
// Signs the channel with the key and writes channels/windows-stable.json.
core::Status write_signed_channel(const std::filesystem::path& out, const update::Channel& channel,
                                  const std::filesystem::path& key);

// Rewrites a release with another manifest: writes it, points the channel at it (the package hash
// taken from the manifest), signs and writes the channel.
core::Result<update::Channel> republish(const std::filesystem::path& out, update::Channel channel,
                                        const update::Manifest& manifest, const std::filesystem::path& key);

// Seconds since the epoch.
std::uint64_t unix_now();

}  // namespace fakes
