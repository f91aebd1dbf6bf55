// Everything the program reads from the release store: the mirror list of a store path, a capped
// GET, a fetch that tries the mirrors in order until one body has the expected length and SHA-256,
// the fetch, verification and selection of the signed channel, and the check whether the store
// offers another release than the one installed in a folder. All calls block on the caller's
// thread and keep no state; the environment and the settings are read afresh on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/http_client.h"
#include "core/result.h"
#include "update/release_documents.h"
#include "update/update_error.h"

namespace update {

// A channel document is never longer than this.
inline constexpr std::uint64_t kChannelDocumentCap = 1u << 20;

// The agent settings of the release store: 10 s to connect, 10 s of silence at most and 10 minutes
// for a whole request (a slow link still fetches a 1 MiB chunk), redirects followed to any http or
// https address but never from https to http, and no cap of its own (every read names its cap).
api::HttpSettings release_store_settings();

// The one trusted release-signing key of this build.
std::vector<std::string> trusted_release_keys();

// QUILLMERE_DIST_BASE alone when it is set and not empty without its trailing "/"s; else the CDN
// form, the raw-file form and, for a usable http(s) server address (QUILLMERE_DIST_SERVER, else the
// settings' server_url), "{server}/dist/{path}". Never empty.
std::vector<std::string> dist_mirror_urls(std::string_view revision, std::string_view path);

// Reads the rest of a response body, at most `cap` bytes: a longer body is cut there without an
// error, a connection that fails before the body's end gives its failure. At most `reserve` bytes
// (never more than the cap) are set aside first, so a body of the expected size grows in place.
core::Result<std::string> read_body_capped(api::HttpResponse& response, std::uint64_t cap, std::uint64_t reserve);

// GET without headers of its own. A transport failure gives the client's text, a status of 400 or
// more "HTTP {status}"; a body longer than `cap` is cut there without an error. The cap is never
// reserved, so any value is safe.
core::Result<std::string> http_get_capped(api::HttpAgent& agent, const std::string& url, std::uint64_t cap);

// The first mirror body of exactly `size` bytes whose sha256_hex is `sha256`, or -1201 with the
// last mirror's failure.
UpdateResult<std::string> fetch_verified(api::HttpAgent& agent, std::string_view revision, std::string_view path,
                                         std::uint64_t size, std::string_view sha256);

struct ChannelVerified {
  SignedChannel document;
};
struct ChannelRejected {
  UpdateError error;  // -1204
};
struct ChannelUnreachable {
  std::string notes;  // every mirror's note, joined by " / "
};
using ChannelFetch = std::variant<ChannelVerified, ChannelRejected, ChannelUnreachable>;

// Asks every mirror for channels/windows-stable.json, verifies each document with the trusted key
// at the current time, and selects among those that pass.
ChannelFetch fetch_signed_channel();

// Nothing when the store's release is the installed one (or older with another package), else the
// store's version; -1204 for a rejected channel, -1206 when no mirror answered.
UpdateResult<std::optional<std::string>> dist_check_available(const std::filesystem::path& folder);

}  // namespace update
