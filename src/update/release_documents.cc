#include "update/release_documents.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>

#include "core/crypto_init.h"
#include "core/helpers.h"
#include "core/json.h"
#include "core/sha256.h"

namespace update {

core::Result<SignedChannel> parse_signed_channel(std::string_view bytes) {
  return core::json::parse<SignedChannel>(bytes);
}

core::Result<Manifest> parse_manifest(std::string_view bytes) { return core::json::parse<Manifest>(bytes); }

std::string channel_signing_text(const Channel& c) {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    core::json::write_escaped(out, name);
    out += ':';
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    core::json::write_escaped(out, value);
  };
  auto number = [&](std::string_view name, std::uint64_t value) {
    key(name);
    out += std::to_string(value);
  };
  number("format", c.format);
  text("product", c.product);
  text("os", c.os);
  text("channel", c.channel);
  number("seq", c.seq);
  text("version", c.version);
  text("commit", c.commit);
  text("manifest_path", c.manifest_path);
  text("manifest_sha256", c.manifest_sha256);
  number("manifest_size", c.manifest_size);
  text("package_sha256", c.package_sha256);
  text("bootstrap_path", c.bootstrap_path);
  text("bootstrap_sha256", c.bootstrap_sha256);
  number("bootstrap_size", c.bootstrap_size);
  number("created", c.created);
  number("expires", c.expires);
  out += '}';
  return out;
}

std::string key_id(std::span<const std::uint8_t, 32> public_key) {
  return core::sha256_hex(std::span<const std::uint8_t>(public_key)).substr(0, 16);
}

namespace {

bool is_hex_commit(std::string_view commit) {
  return commit.size() == 40 && std::all_of(commit.begin(), commit.end(), [](char c) { return core::hex_digit_value(c) >= 0; });
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text, std::size_t expected_bytes) {
  if (text.size() % 2 != 0 || text.size() / 2 != expected_bytes) return std::nullopt;
  std::vector<std::uint8_t> out(expected_bytes);
  for (std::size_t i = 0; i < expected_bytes; ++i) {
    int hi = core::hex_digit_value(text[2 * i]), lo = core::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  core::prepare_crypto();
  // OpenSSL's Ed25519 verification refuses an S at or above the group order, decodes the key's
  // point (a key that does not decode verifies nothing) and compares the recomputed R encoding.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

core::Result<void> verify_signed_channel(const SignedChannel& document, const std::vector<std::string>& trusted_keys,
                                         std::uint64_t now) {
  const Channel& c = document.signed_;
  if (c.format != 2 || c.product != "quillmere" || c.os != "windows" || c.channel != "stable")
    return core::invalid_data(std::string(kOtherChannelText));
  if (!is_hex_commit(c.commit)) return core::invalid_data(std::string(kBadCommitText));
  if (!(now < c.expires)) return core::invalid_data(std::string(kExpiredText));

  const std::string text = channel_signing_text(c);
  std::set<std::string> confirmed;
  for (const std::string& trusted : trusted_keys) {
    auto key = decode_hex(trusted, 32);
    if (!key) continue;
    const std::string id = key_id(std::span<const std::uint8_t, 32>(key->data(), 32));
    for (const Signature& s : document.signatures) {
      if (s.keyid != id) continue;
      auto sig = decode_hex(s.sig, 64);
      if (!sig) continue;
      if (ed25519_verify(*key, *sig, text)) {
        confirmed.insert(id);
        break;
      }
    }
  }
  if (confirmed.empty()) return core::permission_denied(std::string(kBadSignatureText));
  return {};
}

core::Result<std::optional<SignedChannel>> select_channel(std::vector<SignedChannel> documents) {
  std::optional<SignedChannel> best;
  for (auto& d : documents) {
    if (!best || d.signed_.seq > best->signed_.seq) {
      best = std::move(d);
    } else if (d.signed_.seq == best->signed_.seq && !(d.signed_ == best->signed_)) {
      return core::invalid_data(std::string(kConflictText));
    }
  }
  return best;
}

std::string package_sha256(const std::vector<FileEntry>& files) {
  std::vector<const FileEntry*> order;
  order.reserve(files.size());
  for (const auto& f : files) order.push_back(&f);
  // std::string compares as unsigned bytes, so UTF-8 paths sort by their bytes.
  std::stable_sort(order.begin(), order.end(), [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
  core::Sha256 hash;
  std::string line;
  for (const FileEntry* f : order) {
    line = f->path;
    line += '\t';
    line += std::to_string(f->size);
    line += '\t';
    line += f->sha256;
    line += '\n';
    hash.update(line);
  }
  auto digest = hash.finish();
  return core::hex_lower(digest);
}

void write_manifest(core::json::Writer& w, const Manifest& m) {
  w.begin_object();
  w.member("format", m.format);
  w.member("product", m.product);
  w.member("os", m.os);
  w.member("version", m.version);
  w.key("files");
  w.begin_array();
  for (const FileEntry& f : m.files) {
    w.begin_object();
    w.member("path", f.path);
    w.member("size", f.size);
    w.member("sha256", f.sha256);
    w.key("chunks");
    w.begin_array();
    for (const ChunkRef& c : f.chunks) {
      w.begin_object();
      w.member("sha256", c.sha256);
      w.member("size", c.size);
      w.member("gz_size", c.gz_size);
      w.member("gz_sha256", c.gz_sha256);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.member("package_sha256", m.package_sha256);
  w.end_object();
}

}  // namespace update
