// GoogleDriveStorage: the DriveStorage over the signed-in user's Google Drive (API v3).
//
// Drive addresses items by id and lets a folder hold several items of one name; storage paths name
// them by path. The storage therefore looks a path up name by name from the root ("root", the
// API's alias of the user's top folder) and keeps what it learned for 30 s in a cache keyed by the
// path's segments joined with "/". A listing fills the cache for every child, so a stat or read of
// a listed file needs no lookup. Google's own document types (no file content) are invisible;
// delete moves items to the Drive trash; a rename or copy onto a taken name leaves two items of
// that name (a lookup then takes the first the API lists).
//
// An item whose name holds "/" (or is empty, "." or "..") is listed but never cached: its key
// would be the key of another path.
//
// Threads: one storage serves any number of threads. The cache lock is never held during a request;
// the TokenSource keeps its own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cloud_http.h"
#include "core/clock.h"
#include "core/json_node.h"
#include "drive/cloud_request.h"
#include "drive/drive_storage.h"

namespace drive {

struct GoogleDriveOptions {
  // Where /drive/v3 and /upload/drive/v3 live; empty: google_api_origin().
  std::string api_origin;
  // The monotonic clock of the cache's 30 s; nullptr: the system clock. Must outlive the storage.
  core::Clock* clock = nullptr;
  api::CloudHttpSettings agent = api::storage_agent_settings();
};

class GoogleDriveStorage final : public DriveStorage {
 public:
  // A cache entry counts while fewer than this many whole seconds have passed since it was stored.
  static constexpr std::chrono::seconds kCacheLife{30};

  explicit GoogleDriveStorage(std::shared_ptr<TokenSource> token_source, GoogleDriveOptions options = {});

  core::Result<StorageEntry> stat(std::string_view path) override;
  core::Result<std::vector<StorageEntry>> list(std::string_view path) override;
  core::Result<std::unique_ptr<ByteReader>> read(std::string_view path, std::uint64_t offset,
                                                 std::optional<std::uint64_t> length) override;
  core::Status write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) override;
  core::Status mkdir(std::string_view path) override;
  core::Status remove(std::string_view path) override;
  core::Status rename(std::string_view from, std::string_view to) override;
  std::optional<Quota> quota() override;
  core::Status copy(std::string_view from, std::string_view to) override;
  core::Result<PathRelation> relation(std::string_view a, std::string_view b) override;

 private:
  struct Item {
    std::string id;
    StorageEntry entry;
  };
  struct CacheEntry {
    Item item;
    std::chrono::steady_clock::time_point stored;
  };

  core::Result<Item> resolve(std::string_view path);
  core::Result<Item> resolve_segments(const std::vector<std::string>& segments, std::size_t count);
  core::Status upload(std::string_view path, ByteReader& source, std::uint64_t length);
  void forget(std::string_view path);
  void remember(const std::string& key, const Item& item);  // cache_mu_ held
  core::Result<api::CloudReply> request(std::string_view method, const std::string& url, const HeaderList& headers,
                                        const std::optional<std::string>& body);
  core::Result<api::CloudReply> json_request(std::string_view method, const std::string& url, const core::json::Node& body);

  std::shared_ptr<TokenSource> tokens_;
  api::CloudAgent agent_;
  std::string drive_base_;   // {origin}/drive/v3
  std::string upload_base_;  // {origin}/upload/drive/v3
  core::Clock& clock_;
  std::mutex cache_mu_;
  std::map<std::string, CacheEntry> cache_;  // guarded by cache_mu_
};

// A new storage over the token source with its own agent and an empty cache; no request is made.
std::unique_ptr<DriveStorage> google_storage_new(std::shared_ptr<TokenSource> token_source);

// The account's e-mail address (user.emailAddress; empty when the reply has none), on an agent of
// its own.
core::Result<std::string> google_account(const std::shared_ptr<TokenSource>& token_source,
                                         const std::string& api_origin = google_api_origin());

// Prepares a value for a Drive search query: '\' becomes "\\", then '\'' becomes "\'".
std::string drive_query_escape(std::string_view text);
// A file resource that is not one of Google's own document types.
bool usable_google_item(const core::json::Node& item);
// The entry of a file resource (folder flag, name, size from its decimal text, modifiedTime).
StorageEntry parse_google_item(const core::json::Node& item);
// A decimal size text: an optional '+' and then only digits, within 64 bits; else nothing.
std::optional<std::uint64_t> parse_drive_size(std::string_view text);

}  // namespace drive
