// OneDriveStorage: the DriveStorage over the signed-in user's OneDrive (Microsoft Graph v1.0).
//
// Graph addresses items by path ("{base}/root:/a/b%20c:"), so no lookups are needed. The storage
// keeps two things: the pre-authenticated download address of each file read lately (used for
// 1800 s, so a file read in many ranges costs one metadata request) and the drive's id, which a copy
// needs. Requests to Graph carry the bearer token; the download, upload-session and copy-monitor
// addresses that Graph hands out are requested without it.
//
// Writes of at most 4 MiB go up in one PUT. Larger ones use an upload session, in pieces of 10 MiB
// from one buffer per upload; an announced write streams from its source. A copy runs at the drive,
// and the storage polls its monitor address for up to 600 s.
//
// Threads: one storage serves any number of threads. The cache lock and the drive-id lock are never
// held together nor across a request; the TokenSource keeps its own locks.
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

// A copy-monitor poll: 30 s overall, redirects not followed (a redirect means the copy is done).
api::CloudHttpSettings copy_monitor_settings();

struct OneDriveOptions {
  // Where /v1.0/me/drive lives; empty: graph_api_origin().
  std::string api_origin;
  // The monotonic clock of the download-address age and the copy wait, whose sleeps are the pauses
  // between monitor polls; nullptr: the system clock. Must outlive the storage.
  core::Clock* clock = nullptr;
  api::CloudHttpSettings agent = api::storage_agent_settings();
  api::CloudHttpSettings monitor_agent = copy_monitor_settings();
};

class OneDriveStorage final : public DriveStorage {
 public:
  // A cached download address is used while fewer than this many whole seconds have passed.
  static constexpr std::chrono::seconds kLinkLife{1800};
  static constexpr std::uint64_t kSmallUpload = 4 * 1024 * 1024;  // at most this: one PUT
  static constexpr std::size_t kPieceSize = 10 * 1024 * 1024;     // upload-session piece
  static constexpr std::chrono::seconds kCopyWait{600};
  static constexpr std::chrono::milliseconds kFirstPause{300};
  static constexpr std::chrono::milliseconds kLongestPause{2000};

  explicit OneDriveStorage(std::shared_ptr<TokenSource> token_source, OneDriveOptions options = {});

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

  // "{base}/root" for the top folder, else "{base}/root:/" + the encoded segments + ":".
  core::Result<std::string> item_url(std::string_view path) const;
  // Drops the cached download addresses of the path and of everything below it.
  void forget(std::string_view path);

 private:
  struct DownloadLink {
    std::string url;
    std::uint64_t size = 0;
    std::chrono::steady_clock::time_point fetched_at;
  };

  core::Result<core::json::Node> json(std::string_view method, const std::string& url,
                                      const core::json::Node* body = nullptr);
  core::Status upload_session(const std::string& item, ByteReader& source, std::uint64_t length);
  core::Result<std::string> drive_id();
  core::Status await_copy(const std::string& monitor);

  std::shared_ptr<TokenSource> tokens_;
  api::CloudAgent agent_;
  api::CloudHttpSettings monitor_settings_;
  std::string base_;  // {origin}/v1.0/me/drive
  core::Clock& clock_;
  std::mutex links_mu_;
  std::map<std::string, DownloadLink> download_links_;  // guarded by links_mu_
  std::mutex drive_id_mu_;
  std::optional<std::string> drive_id_;  // guarded by drive_id_mu_
};

// A new storage over the token source with its own agent and empty state; no request is made.
std::unique_ptr<DriveStorage> onedrive_storage_new(std::shared_ptr<TokenSource> token_source);

// The account's e-mail address (owner.user.email), else its display name, else empty; on an agent
// of its own.
core::Result<std::string> onedrive_account(const std::shared_ptr<TokenSource>& token_source,
                                           const std::string& api_origin = graph_api_origin());

// The entry of a Graph driveItem (folder or root: a folder; size only as a non-negative integer).
StorageEntry parse_graph_item(const core::json::Node& item);

}  // namespace drive
