// The release documents: the signed channel (the root of trust of a release: which release is
// current, where its manifest lies with its SHA-256 and length, and a validity window, signed with
// Ed25519) and the manifest (every file of a release with its length, SHA-256 and gzip chunks).
//
// Both are read by the strict record rules (object or positional array form, every field required,
// unknown keys skipped, a repeated key an error, only white space after the value; errors end with
// the line and column). Every SHA-256 text is compared byte for byte with core::sha256_hex output,
// so only lower-case hex ever matches. All functions keep no state and run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace update {

// The signed body of a channel document; the field order is the order of the signing text.
struct Channel {
  std::uint32_t format = 0;  // must be 2
  std::string product;       // must be "quillmere"
  std::string os;            // must be "windows"
  std::string channel;       // must be "stable"
  std::uint64_t seq = 0;     // larger is newer
  std::string version;       // the manifest's version must equal it
  std::string commit;        // 40 hex digits, either case; the revision of the manifest and chunks
  std::string manifest_path;
  std::string manifest_sha256;
  std::uint64_t manifest_size = 0;
  std::string package_sha256;  // package hash of the manifest's file list
  std::string bootstrap_path;
  std::string bootstrap_sha256;
  std::uint64_t bootstrap_size = 0;
  std::uint64_t created = 0;
  std::uint64_t expires = 0;  // seconds since the epoch; valid while now < expires
  bool operator==(const Channel&) const = default;
};

struct Signature {
  std::string keyid;  // key_id of the signing key
  std::string sig;    // 64-byte Ed25519 signature, 128 hex digits, either case
  bool operator==(const Signature&) const = default;
};

struct SignedChannel {
  Channel signed_;  // JSON key "signed"
  std::vector<Signature> signatures;
  bool operator==(const SignedChannel&) const = default;
};

struct ChunkRef {
  std::string sha256;  // of the uncompressed bytes; names the chunk in the store and the caches
  std::uint64_t size = 0;
  std::uint64_t gz_size = 0;  // of the stored gzip blob
  std::string gz_sha256;
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string path;  // "/"-separated, relative to the install folder
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ChunkRef> chunks;  // in file order
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;  // kept as read; no rule applies
  std::string product;
  std::string os;
  std::string version;
  std::vector<FileEntry> files;
  std::string package_sha256;
  bool operator==(const Manifest&) const = default;
};

core::Result<SignedChannel> parse_signed_channel(std::string_view bytes);
core::Result<Manifest> parse_manifest(std::string_view bytes);

// The compact JSON text of the sixteen Channel fields in order, the bytes a publisher signs.
std::string channel_signing_text(const Channel& channel);

// First 16 hex digits of the SHA-256 of the 32 key bytes.
std::string key_id(std::span<const std::uint8_t, 32> public_key);

// Lower- or upper-case hex text to bytes; none for an odd length, a bad digit pair or a length
// other than `expected_bytes`.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text, std::size_t expected_bytes);

// Pure Ed25519 (RFC 8032) over `message`: a non-canonical S is refused and R is recomputed and
// compared; small-order points get no test of their own. A key whose point does not decode
// verifies nothing.
bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message);

// Accepts a channel meant for this product, platform and channel, with a well-formed commit, not
// expired at `now` (seconds since the epoch) and signed by at least one of the trusted keys (hex
// texts; unusable ones are skipped). Else the Korean refusal text of the first failed check.
core::Result<void> verify_signed_channel(const SignedChannel& document, const std::vector<std::string>& trusted_keys,
                                         std::uint64_t now);

// The document with the highest seq, the first of equals; none for an empty list. Two documents of
// one seq whose channels differ in any field fail the selection (signature lists never count).
core::Result<std::optional<SignedChannel>> select_channel(std::vector<SignedChannel> documents);

// SHA-256 over "{path}\t{size}\t{sha256}\n" per file, the files in byte order of their paths
// (stable for equal paths), as 64 lower-case hex digits.
std::string package_sha256(const std::vector<FileEntry>& files);

// Writes a manifest as a nested value of a pretty document (the installed-state file).
void write_manifest(core::json::Writer& w, const Manifest& manifest);

// Refusal texts.
inline constexpr std::string_view kOtherChannelText = "다른 제품·채널의 배포 목록입니다";
inline constexpr std::string_view kBadCommitText = "배포 목록의 커밋이 올바르지 않습니다";
inline constexpr std::string_view kExpiredText = "배포 목록의 유효기간이 지났습니다 (게시자가 다시 서명해야 합니다)";
inline constexpr std::string_view kBadSignatureText = "배포 목록의 서명이 맞지 않습니다";
inline constexpr std::string_view kConflictText = "같은 순번의 서로 다른 배포 목록이 있어 거부합니다";

}  // namespace update

template <>
struct core::json::Record<update::Channel> {
  using T = update::Channel;
  static constexpr std::string_view name = "Channel";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields = std::tuple{
      required("format", &T::format),
      required("product", &T::product),
      required("os", &T::os),
      required("channel", &T::channel),
      required("seq", &T::seq),
      required("version", &T::version),
      required("commit", &T::commit),
      required("manifest_path", &T::manifest_path),
      required("manifest_sha256", &T::manifest_sha256),
      required("manifest_size", &T::manifest_size),
      required("package_sha256", &T::package_sha256),
      required("bootstrap_path", &T::bootstrap_path),
      required("bootstrap_sha256", &T::bootstrap_sha256),
      required("bootstrap_size", &T::bootstrap_size),
      required("created", &T::created),
      required("expires", &T::expires)};
};

template <>
struct core::json::Record<update::Signature> {
  using T = update::Signature;
  static constexpr std::string_view name = "Signature";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields = std::tuple{required("keyid", &T::keyid), required("sig", &T::sig)};
};

template <>
struct core::json::Record<update::SignedChannel> {
  using T = update::SignedChannel;
  static constexpr std::string_view name = "SignedChannel";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields = std::tuple{required("signed", &T::signed_), required("signatures", &T::signatures)};
};

template <>
struct core::json::Record<update::ChunkRef> {
  using T = update::ChunkRef;
  static constexpr std::string_view name = "ChunkRef";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields = std::tuple{required("sha256", &T::sha256), required("size", &T::size),
                                            required("gz_size", &T::gz_size), required("gz_sha256", &T::gz_sha256)};
};

template <>
struct core::json::Record<update::FileEntry> {
  using T = update::FileEntry;
  static constexpr std::string_view name = "FileEntry";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields = std::tuple{required("path", &T::path), required("size", &T::size),
                                            required("sha256", &T::sha256), required("chunks", &T::chunks)};
};

template <>
struct core::json::Record<update::Manifest> {
  using T = update::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields =
      std::tuple{required("format", &T::format), required("product", &T::product), required("os", &T::os),
                 required("version", &T::version), required("files", &T::files),
                 required("package_sha256", &T::package_sha256)};
};
