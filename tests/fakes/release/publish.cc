#include "fakes/release/publish.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "core/json.h"
#include "core/sha256.h"
#include "platform/file_util.h"
#include "tools/program_signing.h"
#include "update/release_paths.h"
#include "update/signer_key.h"

namespace fakes {
namespace {

namespace fs = std::filesystem;

core::Status write_store_file(const fs::path& out, std::string_view rel, std::string_view bytes) {
  fs::path p = out / rel;
  QM_TRY(platform::create_dirs(p.parent_path()));
  return platform::write_file_atomic(p, bytes);
}

}  // namespace

fs::path test_release_key() { return fs::path(QM_TEST_DATA) / "release" / "test-release-key.pem"; }
fs::path untrusted_release_key() { return fs::path(QM_TEST_DATA) / "release" / "other-key.pem"; }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string gzip_bytes(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

core::Result<update::Signature> sign_channel(const update::Channel& channel, const fs::path& key_file) {
  auto signed_text = tools::ed25519_sign(key_file, update::channel_signing_text(channel));
  if (!signed_text) return signed_text.error();
  return update::Signature{update::key_id(std::span<const std::uint8_t, 32>(signed_text->public_key)),
                           core::hex_lower(std::span<const std::uint8_t>(signed_text->signature))};
}

core::Status sign_program(const fs::path& program, const fs::path& key_file) {
  return tools::sign_program(program, key_file);
}

std::string served_program(std::string bytes, std::string_view version, const std::optional<fs::path>& key,
                           std::string_view platform) {
  if (!platform.empty()) bytes += "QUILLMERE-PROGRAM-PLATFORM:<" + std::string(platform) + ">";
  bytes += "QUILLMERE-PROGRAM-VERSION:<" + std::string(version) + ">";
  if (!key) return bytes;
  return tools::signed_program_bytes(bytes, *key).value();
}

std::string manifest_text(const update::Manifest& manifest) {
  core::json::Writer w(true);
  update::write_manifest(w, manifest);
  return w.take();
}

core::Status write_manifest_file(const fs::path& out, update::Channel& channel, const std::string& bytes) {
  QM_TRY(write_store_file(out, channel.manifest_path, bytes));
  channel.manifest_sha256 = core::sha256_hex(bytes);
  channel.manifest_size = bytes.size();
  return {};
}

std::string channel_document(const update::SignedChannel& d) { return core::json::to_json(d, /*pretty=*/true); }

core::Status write_signed_channel(const fs::path& out, const update::Channel& channel, const fs::path& key) {
  auto sig = sign_channel(channel, key);
  if (!sig) return sig.error();
  return write_store_file(out, update::kChannelDocumentPath, channel_document({channel, {*sig}}));
}

core::Result<update::Channel> republish(const fs::path& out, update::Channel channel, const update::Manifest& manifest,
                                        const fs::path& key) {
  channel.package_sha256 = manifest.package_sha256;
  QM_TRY(write_manifest_file(out, channel, manifest_text(manifest)));
  QM_TRY(write_signed_channel(out, channel, key));
  return channel;
}

core::Result<Published> publish(const PublishOptions& o) {
  std::vector<fs::path> sources;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(o.src, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) sources.push_back(it->path());
  if (ec) return core::errno_error(ec.value(), o.src.string());
  std::sort(sources.begin(), sources.end());

  Published p;
  p.manifest.format = 1;
  p.manifest.product = "quillmere";
  p.manifest.os = "windows";
  p.manifest.version = o.version;
  for (const fs::path& file : sources) {
    // Release files may be far larger than the small records read_file is meant for.
    auto bytes = platform::read_file(file, {.max_bytes = UINT64_MAX});
    if (!bytes) return bytes.error();
    update::FileEntry entry;
    entry.path = file.lexically_relative(o.src).generic_string();
    entry.size = bytes->size();
    entry.sha256 = core::sha256_hex(*bytes);
    for (std::size_t at = 0; at < bytes->size(); at += o.chunk_size) {
      std::string_view piece = std::string_view(*bytes).substr(at, o.chunk_size);
      std::string blob = gzip_bytes(piece);
      update::ChunkRef chunk{core::sha256_hex(piece), piece.size(), blob.size(), core::sha256_hex(blob)};
      QM_TRY(write_store_file(o.out, update::chunk_path(chunk.sha256), blob));
      entry.chunks.push_back(std::move(chunk));
    }
    p.manifest.files.push_back(std::move(entry));
  }
  p.manifest.package_sha256 = update::package_sha256(p.manifest.files);

  const std::uint64_t now = unix_now();
  update::Channel& c = p.channel;
  c.format = 2;
  c.product = "quillmere";
  c.os = "windows";
  c.channel = "stable";
  c.seq = o.seq;
  c.version = o.version;
  c.commit = o.commit;
  c.manifest_path = "manifests/windows-stable-" + std::to_string(o.seq) + ".json";
  c.package_sha256 = p.manifest.package_sha256;
  const std::string bootstrap = "quillmere " + o.version + "\n" + c.manifest_path + "\n";
  c.bootstrap_path = "bootstrap/windows-stable-" + std::to_string(o.seq) + ".txt";
  c.bootstrap_sha256 = core::sha256_hex(bootstrap);
  c.bootstrap_size = bootstrap.size();
  c.created = o.created ? o.created : now;
  c.expires = o.expires ? o.expires : now + 30 * 86400;
  QM_TRY(write_store_file(o.out, c.bootstrap_path, bootstrap));
  QM_TRY(write_manifest_file(o.out, c, manifest_text(p.manifest)));
  QM_TRY(write_signed_channel(o.out, c, o.key));
  return p;
}

}  // namespace fakes
