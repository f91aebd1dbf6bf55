// A stand-in for the drive of Microsoft Graph v1.0, in memory, for the OneDrive storage tests, the
// sign-in tests and quillmere-fakecloud.
//
// Served under {origin}/v1.0/me/drive; every request there needs a bearer token that the
// FakeOAuthServer issued and that still works (else 401 InvalidAuthenticationToken):
//   GET    ?select=owner,driveType | ?select=quota | ?select=id      (the drive; "$select" is a 400)
//   GET    /root | /root:/a/b%20c: | /items/{id}  with "$select=..." (stat, folder id), or exactly
//            "select=size,@microsoft.graph.downloadUrl" (a file's download address on the content
//            host; "$select" there is a 400)
//   GET    {item}/children?$top=N&$select=..  pages of min(N, page_size), each but the last with an
//            absolute "@odata.nextLink" on 127.0.0.1
//   POST   {item}/children          {name, folder, @microsoft.graph.conflictBehavior} ("fail": 409)
//   PUT    {item}/content           the whole content (the parent folder must exist)
//   POST   {item}/createUploadSession  an "uploadUrl" on the content host, where PUTs without
//            Authorization carry the pieces; each Content-Range must follow on from the last
//   DELETE {item}                   the item and what lies below it (204)
//   PATCH  {item}                   {name, parentReference.path} (a taken name: 409)
//   POST   {item}/copy              {name, parentReference{driveId,id}}: done at once, answered 202
//            with a Location monitor on the content host, which plays the scripted CopyPlan
// The content host (127.0.0.2, "another host") serves downloads (Range honoured; a bearer refused
// with 401), upload sessions and copy monitors. Both servers write one request log. Faults are
// scripted on http() or content_http().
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

struct FakeOneDriveOptions {
  std::optional<std::string> email = "user@example.com";  // none: owner.user has no email
  std::string display_name = "Fake User";
  std::string drive_id = "b!fakeDrive01";
  std::optional<std::uint64_t> quota_total = 5368709120;  // none: a reply without a quota
  std::size_t page_size = 200;                            // the most children per page
  // Keep the content of uploads (off: only the sizes, for big transfers).
  bool keep_content = true;
};

// How the copy monitor answers: `in_progress` polls of {"status":"inProgress"}, then the end.
struct CopyPlan {
  enum class End { Completed, Failed, SeeOther, Never, NoMonitor };
  int in_progress = 0;
  End end = End::Completed;
  std::string failure = "Copy failed";  // error.message of a failed copy
};

struct FakeOneDriveItem {
  std::string id, name, parent;  // the root's parent is empty
  bool folder = false;
  std::shared_ptr<const std::string> content;  // files
  std::uint64_t size = 0;                      // files
  std::string modified = "2024-05-06T07:08:09Z";
};

class FakeOneDrive {
 public:
  // `oauth` issues the tokens this API takes; it must outlive the fake.
  explicit FakeOneDrive(FakeOAuthServer& oauth, FakeOneDriveOptions options = {});

  std::string origin() const { return api_.origin(); }
  FakeHttpServer& http() { return api_; }
  FakeHttpServer& content_http() { return content_; }
  RequestLog& log() { return *log_; }
  void set_copy_plan(CopyPlan plan);

  static constexpr const char* kRoot = "root";
  // Seeding by '/'-separated paths from the root; the parents must exist. Each gives the new id.
  std::string add_folder(const std::string& path);
  std::string add_file(const std::string& path, std::string content);

  // The item at the path ("" is the root), and the children of a folder in name order.
  std::optional<FakeOneDriveItem> find(const std::string& path) const;
  std::vector<FakeOneDriveItem> children(const std::string& path) const;

 private:
  struct Session {
    std::string parent, name;
    std::uint64_t length = 0, received = 0;
    std::shared_ptr<std::string> content;
  };
  struct Monitor {
    CopyPlan plan;
    int polls = 0;
  };
  FakeResponse handle(FakeRequest& request);
  FakeResponse route(FakeRequest& request);
  FakeResponse drive_info(const FakeRequest& request);
  FakeResponse children_page(const FakeRequest& request, const std::string& id);
  FakeResponse serve_content(FakeRequest& request);
  FakeResponse upload_piece(FakeRequest& request, const std::string& session_id);
  FakeResponse poll_monitor(const std::string& monitor_id);
  // mu_ held:
  std::string new_id();
  FakeOneDriveItem* item(const std::string& id);
  FakeOneDriveItem* child(const std::string& parent_id, const std::string& name);
  FakeOneDriveItem* at_path(const std::string& path);  // decoded segments joined with '/'
  std::string json_item(const FakeOneDriveItem& item);
  std::string put_file(const std::string& parent_id, const std::string& name, std::shared_ptr<const std::string> content,
                       std::uint64_t size);
  void erase_tree(const std::string& id);
  std::string copy_tree(const std::string& id, const std::string& parent_id, const std::string& name);

  FakeOAuthServer& oauth_;
  FakeOneDriveOptions options_;
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::map<std::string, FakeOneDriveItem> items_;  // by id
  std::map<std::string, Session> sessions_;
  std::map<std::string, Monitor> monitors_;
  std::map<std::string, std::string> download_keys_;  // key -> item id
  CopyPlan copy_plan_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<RequestLog> log_;
  FakeHttpServer content_;  // the content host, on 127.0.0.2
  FakeHttpServer api_;      // last: its threads use the members above
};

}  // namespace fakes
