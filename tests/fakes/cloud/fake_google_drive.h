// A stand-in for the Google Drive API v3, in memory, for the storage tests and quillmere-fakecloud.
//
// Served under {origin}/drive/v3 and {origin}/upload/drive/v3, every request there needs a bearer
// token that the FakeOAuthServer issued and that still works (else 401 with Google's error body):
//   GET   files?q=..&fields=..&pageSize=N[&pageToken=T]  with exactly the two query forms
//           "'P' in parents and name = 'N' and trashed = false" and "'P' in parents and trashed = false"
//           (anything else: 400 invalidQuery); items in the order they were made, pages of pageSize
//   GET   files/{id}?alt=media  honouring "Range: bytes=a-b" and "bytes=a-" (206; a start past the
//           end: 416); or, when downloads are redirected, a 302 to the content host
//   GET   files/{id}             the item's resource
//   POST  files?fields=id         a folder (or an empty file) from {mimeType,name,parents}
//   PATCH files/{id}[?addParents=A&removeParents=R]  {name} and/or {trashed} (trash takes the subtree)
//   POST  files/{id}/copy        {name,parents}
//   GET   about?fields=..        user and storageQuota
//   POST  upload/drive/v3/files?uploadType=resumable     {name,parents} + X-Upload-Content-Length
//   PATCH upload/drive/v3/files/{id}?uploadType=resumable {}
//           both answer 200 with a Location of /upload/session/{id}, where one PUT without an
//           Authorization header and with exactly the announced bytes stores the content.
// The content host (127.0.0.2, "another host") serves /content/{id}?key=.. and refuses a request
// that carries Authorization. Both servers write one request log. Faults are scripted on http().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/cloud/fake_http_server.h"
#include "fakes/cloud/fake_oauth_server.h"

namespace fakes {

inline constexpr const char* kGoogleFolderType = "application/vnd.google-apps.folder";
inline constexpr const char* kGoogleDocType = "application/vnd.google-apps.document";

struct FakeDriveItem {
  std::string id{};
  std::string name{};
  std::string mime_type = "application/octet-stream";
  std::vector<std::string> parents{};
  bool trashed = false;
  std::shared_ptr<const std::string> content{};  // files
  std::optional<std::string> size_text{};         // sent as "size" instead of the content's length
  std::string modified_time = "2024-05-06T07:08:09.000Z";
};

struct FakeGoogleDriveOptions {
  std::string account = "user@example.com";
  std::string display_name = "Fake User";
  std::optional<std::string> quota_limit = "16106127360";  // none: a drive without a limit
  std::optional<std::string> quota_usage;                   // none: the sum of the contents
  bool redirect_downloads = false;  // content comes from the content host through a 302
};

class FakeGoogleDrive {
 public:
  // `oauth` issues the tokens this API takes; it must outlive the fake.
  explicit FakeGoogleDrive(FakeOAuthServer& oauth, FakeGoogleDriveOptions options = {});

  std::string origin() const { return api_.origin(); }
  std::string content_origin() const { return content_.origin(); }
  FakeHttpServer& http() { return api_; }
  RequestLog& log() { return *log_; }
  void set_redirect_downloads(bool on);

  static constexpr const char* kRoot = "root";
  // Seeding; each gives the new item's id.
  std::string add_folder(const std::string& parent, const std::string& name);
  std::string add_file(const std::string& parent, const std::string& name, std::string content);
  std::string add_item(FakeDriveItem item);  // item.id is chosen here
  void trash(const std::string& id);

  std::optional<FakeDriveItem> item(const std::string& id) const;
  // The first untrashed item of each name along a '/'-separated path from the root.
  std::optional<FakeDriveItem> find(const std::string& path) const;
  // The untrashed children, in the order they were made.
  std::vector<FakeDriveItem> children(const std::string& parent) const;

 private:
  struct Session {
    std::string file_id;  // empty: a new file
    std::string name, parent;
    std::uint64_t length = 0;
  };
  FakeResponse handle(FakeRequest& request);
  FakeResponse route(FakeRequest& request);
  FakeResponse list(const FakeRequest& request);
  FakeResponse media(const FakeRequest& request, const std::string& id);
  FakeResponse upload_content(FakeRequest& request, const std::string& session_id);
  FakeResponse serve_content(const FakeRequest& request);
  std::string new_id();                                            // mu_ held
  const FakeDriveItem* find_item(const std::string& id) const;     // mu_ held; "root" too
  FakeDriveItem* find_item(const std::string& id);
  void trash_tree(const std::string& id);                          // mu_ held
  std::string resource(const FakeDriveItem& item) const;           // mu_ held
  std::string now_text() const;

  FakeOAuthServer& oauth_;
  FakeGoogleDriveOptions options_;
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::vector<FakeDriveItem> items_;  // in the order they were made; items_[0] is the root
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> content_keys_;  // key -> file id, for the content host
  std::uint64_t next_id_ = 1;
  std::shared_ptr<RequestLog> log_;
  FakeHttpServer content_;  // the content host, on 127.0.0.2
  FakeHttpServer api_;      // last: its threads use the members above
};

}  // namespace fakes
