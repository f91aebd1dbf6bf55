#include "drive/onedrive_storage.h"

#include <algorithm>
#include <limits>

#include "core/helpers.h"
#include "drive/webdav_text.h"

namespace drive {
namespace {

constexpr std::string_view kItemFields = "id,name,size,folder,root,file,lastModifiedDateTime";

std::optional<std::uint64_t> non_negative_integer(const core::json::Node* node) {
  const core::json::Number* n = node ? node->as_number() : nullptr;
  if (n == nullptr || n->is_float || !n->fits_u64 || (n->negative && n->magnitude != 0)) return std::nullopt;
  return n->magnitude;
}

core::Status top_folder_unchangeable() { return core::permission_denied("맨 위 폴더는 바꿀 수 없습니다"); }

// Fills `buffer` with exactly its size from the source; a source that ends early: UnexpectedEof.
core::Status fill(ByteReader& source, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = source.read(buffer.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return core::unexpected_eof("보낼 내용이 알린 길이보다 짧습니다");
    got += *n;
  }
  return {};
}

}  // namespace

api::CloudHttpSettings copy_monitor_settings() {
  api::CloudHttpSettings s;
  s.total_timeout = std::chrono::seconds(30);
  s.follow_redirects = false;
  return s;
}

StorageEntry parse_graph_item(const core::json::Node& item) {
  StorageEntry e;
  e.is_dir = item.get("folder") != nullptr || item.get("root") != nullptr;
  if (const std::string* name = item.text_at({"name"})) e.name = *name;
  if (!e.is_dir) e.size = non_negative_integer(item.get("size")).value_or(0);
  const std::string* modified = item.text_at({"lastModifiedDateTime"});
  e.modified = parse_rfc3339(modified ? *modified : std::string_view());
  return e;
}

OneDriveStorage::OneDriveStorage(std::shared_ptr<TokenSource> token_source, OneDriveOptions options)
    : tokens_(std::move(token_source)),
      agent_(options.agent),
      monitor_settings_(options.monitor_agent),
      clock_(options.clock ? *options.clock : core::system_clock()) {
  std::string origin = options.api_origin.empty() ? graph_api_origin() : options.api_origin;
  while (origin.ends_with('/')) origin.pop_back();
  base_ = origin + "/v1.0/me/drive";
}

core::Result<std::string> OneDriveStorage::item_url(std::string_view path) const {
  auto segments = split_storage_path(path);
  if (!segments) return segments.error();
  if (segments->empty()) return base_ + "/root";
  std::string url = base_ + "/root:";
  for (const auto& s : *segments) url += "/" + percent_encode(s, false);
  return url + ":";
}

void OneDriveStorage::forget(std::string_view path) {
  const std::string key = join_cloud_path(path);
  std::lock_guard lock(links_mu_);
  if (key.empty()) {
    download_links_.clear();
    return;
  }
  const std::string below = key + "/";
  download_links_.erase(key);
  for (auto it = download_links_.lower_bound(below); it != download_links_.end() && it->first.starts_with(below);)
    it = download_links_.erase(it);
}

core::Result<core::json::Node> OneDriveStorage::json(std::string_view method, const std::string& url,
                                                     const core::json::Node* body) {
  return cloud_json_request(*tokens_, agent_, method, url, body);
}

core::Result<StorageEntry> OneDriveStorage::stat(std::string_view path) {
  auto item = item_url(path);
  if (!item) return item.error();
  auto reply = json("GET", *item + "?$select=" + std::string(kItemFields));
  if (!reply) return reply.error();
  StorageEntry entry = parse_graph_item(*reply);
  // The top folder has no name or time of its own, whatever Graph calls the root item.
  if (item->ends_with("/root")) entry = StorageEntry{"", 0, 0, true};
  return entry;
}

core::Result<std::vector<StorageEntry>> OneDriveStorage::list(std::string_view path) {
  auto item = item_url(path);
  if (!item) return item.error();
  std::string page = *item + "/children?$top=1000&$select=" + std::string(kItemFields);
  std::vector<StorageEntry> entries;
  for (;;) {
    auto reply = json("GET", page);
    if (!reply) return reply.error();
    if (const core::json::Node* value = reply->get("value"); value && value->as_array())
      for (const core::json::Node& child : *value->as_array()) entries.push_back(parse_graph_item(child));
    const std::string* next = reply->text_at({"@odata.nextLink"});
    if (next == nullptr) return entries;
    page = *next;
  }
}

core::Result<std::unique_ptr<ByteReader>> OneDriveStorage::read(std::string_view path, std::uint64_t offset,
                                                                std::optional<std::uint64_t> length) {
  auto empty = [] { return std::unique_ptr<ByteReader>(std::make_unique<StringReader>(std::string())); };
  if (length && *length == 0) return empty();
  std::string range = "bytes=" + std::to_string(offset) + "-";
  if (length) range += std::to_string(offset + *length - 1);
  const std::string key = join_cloud_path(path);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<DownloadLink> link;
    if (attempt == 0) {
      std::lock_guard lock(links_mu_);
      auto it = download_links_.find(key);
      if (it != download_links_.end() && clock_.now() - it->second.fetched_at < kLinkLife) link = it->second;
    }
    if (!link) {
      auto item = item_url(path);
      if (!item) return item.error();
      auto reply = json("GET", *item + "?select=size,@microsoft.graph.downloadUrl");
      if (!reply) return reply.error();
      const std::string* url = reply->text_at({"@microsoft.graph.downloadUrl"});
      if (url == nullptr) return core::io_error("다운로드 주소가 없습니다 (폴더입니다)");
      link = DownloadLink{*url, non_negative_integer(reply->get("size")).value_or(0), clock_.now()};
      std::lock_guard lock(links_mu_);
      download_links_[key] = *link;
    }
    if (link->size == 0 || offset >= link->size) return empty();

    api::CloudRequest request;
    request.url = link->url;
    request.headers = {{"Range", range}};
    auto reply = agent_.send(request);
    if (!reply) return core::io_error(core::fill_placeholders("다운로드 연결 실패 ({})", {reply.error().message}));
    const int status = reply->status();
    if (status < 400) return reply_reader(std::move(*reply));
    const bool stale = status == 401 || status == 403 || status == 404 || status == 410;
    if (attempt == 1 || !stale) return cloud_error(*reply);
  }
  return core::io_error("다운로드 연결 실패");  // not reached
}

core::Status OneDriveStorage::write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) {
  // Without a length the content is held whole and its size chooses the way.
  std::optional<StringReader> held;
  ByteReader* from = &source;
  if (!length) {
    auto bytes = read_all(source, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) return bytes.error();
    length = bytes->size();
    held.emplace(std::move(*bytes));
    from = &*held;
  }
  auto item = item_url(path);
  if (!item) return item.error();
  // The top folder has no content to replace.
  if (item->ends_with("/root")) return top_folder_unchangeable();
  forget(path);
  if (*length > kSmallUpload) return upload_session(*item, *from, *length);

  // Up to the announced length; a source that ends early gives a shorter content.
  std::string body(static_cast<std::size_t>(*length), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    auto n = from->read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + got, body.size() - got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  body.resize(got);
  auto reply = cloud_authorized_request(*tokens_, agent_, "PUT", *item + "/content",
                                        {{"Content-Type", "application/octet-stream"}}, std::move(body));
  if (!reply) return reply.error();
  return {};
}

core::Status OneDriveStorage::upload_session(const std::string& item, ByteReader& source, std::uint64_t length) {
  core::json::Node body = core::json::Node::object();
  body.set("item", core::json::Node::object({{"@microsoft.graph.conflictBehavior", "replace"}}));
  auto session = json("POST", item + "/createUploadSession", &body);
  if (!session) return session.error();
  const std::string* upload_url = session->text_at({"uploadUrl"});
  if (upload_url == nullptr) return core::io_error("업로드 세션을 받지 못했습니다");

  std::vector<std::uint8_t> piece(kPieceSize);
  for (std::uint64_t offset = 0; offset < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, length - offset));
    if (auto filled = fill(source, std::span(piece.data(), n)); !filled) return filled;
    api::CloudRequest put;
    put.method = "PUT";
    put.url = *upload_url;
    put.headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + n - 1) + "/" +
                                         std::to_string(length)}};
    std::size_t sent = 0;
    put.source_length = n;
    put.source = [&](std::span<char> out) -> core::Result<std::size_t> {
      const std::size_t k = std::min(out.size(), n - sent);
      std::copy_n(piece.data() + sent, k, out.data());
      sent += k;
      return k;
    };
    auto reply = agent_.send(put);
    if (!reply) return core::io_error(core::fill_placeholders("업로드 중 연결이 끊겼습니다 ({})", {reply.error().message}));
    if (reply->status() >= 400) return cloud_error(*reply);
    offset += n;
  }
  return {};
}

core::Status OneDriveStorage::mkdir(std::string_view path) {
  auto place = split_parent_name(path);
  if (!place) return place.error();
  auto parent = item_url(place->parent);
  if (!parent) return parent.error();
  core::json::Node body = core::json::Node::object();
  body.set("name", core::json::Node::string(place->name));
  body.set("folder", core::json::Node::object());
  body.set("@microsoft.graph.conflictBehavior", core::json::Node::string("fail"));
  auto reply = json("POST", *parent + "/children", &body);
  if (!reply) return reply.error();
  return {};
}

core::Status OneDriveStorage::remove(std::string_view path) {
  auto segments = split_storage_path(path);
  if (!segments) return segments.error();
  if (segments->empty()) return core::permission_denied("맨 위 폴더는 지울 수 없습니다");
  forget(path);
  auto item = item_url(path);
  if (!item) return item.error();
  auto reply = json("DELETE", *item);
  if (!reply) return reply.error();
  return {};
}

core::Status OneDriveStorage::rename(std::string_view from, std::string_view to) {
  forget(from);
  forget(to);
  auto source = split_parent_name(from);
  if (!source) return source.error();
  auto target = split_parent_name(to);
  if (!target) return target.error();
  core::json::Node body = core::json::Node::object();
  body.set("name", core::json::Node::string(target->name));
  if (source->parent != target->parent) {
    const std::string folder = target->parent.empty() ? "/drive/root:" : "/drive/root:/" + target->parent;
    body.set("parentReference", core::json::Node::object({{"path", folder}}));
  }
  auto item = item_url(from);
  if (!item) return item.error();
  auto reply = json("PATCH", *item, &body);
  if (!reply) return reply.error();
  return {};
}

std::optional<Quota> OneDriveStorage::quota() {
  auto reply = json("GET", base_ + "?select=quota");
  if (!reply) return std::nullopt;
  const auto remaining = non_negative_integer(reply->at({"quota", "remaining"}));
  const auto total = non_negative_integer(reply->at({"quota", "total"}));
  if (!remaining || !total) return std::nullopt;
  return Quota{*remaining, *total};
}

core::Result<std::string> OneDriveStorage::drive_id() {
  {
    std::lock_guard lock(drive_id_mu_);
    if (drive_id_) return *drive_id_;
  }
  auto reply = json("GET", base_ + "?select=id");
  if (!reply) return reply.error();
  const std::string* id = reply->text_at({"id"});
  if (id == nullptr) return core::io_error("드라이브 정보를 받지 못했습니다");
  std::lock_guard lock(drive_id_mu_);
  drive_id_ = *id;
  return *id;
}

core::Status OneDriveStorage::copy(std::string_view from, std::string_view to) {
  auto target = split_parent_name(to);
  if (!target) return target.error();
  if (auto source = split_parent_name(from); !source) return source.error();
  forget(to);
  auto drive = drive_id();
  if (!drive) return drive.error();
  auto folder_item = item_url(target->parent);
  if (!folder_item) return folder_item.error();
  auto folder = json("GET", *folder_item + "?$select=id");
  if (!folder) return folder.error();
  const std::string* folder_id = folder->text_at({"id"});
  if (folder_id == nullptr) return core::not_found("없는 파일입니다");

  auto item = item_url(from);
  if (!item) return item.error();
  core::json::Node body = core::json::Node::object();
  body.set("name", core::json::Node::string(target->name));
  core::json::Node parent = core::json::Node::object();
  parent.set("driveId", core::json::Node::string(*drive));
  parent.set("id", core::json::Node::string(*folder_id));
  body.set("parentReference", std::move(parent));
  auto reply = cloud_authorized_request(*tokens_, agent_, "POST", *item + "/copy",
                                        {{"Content-Type", "application/json"}}, body.compact());
  if (!reply) return reply.error();
  const std::optional<std::string> monitor = reply->header("Location");
  if (!monitor) return {};
  return await_copy(*monitor);
}

core::Status OneDriveStorage::await_copy(const std::string& monitor) {
  api::CloudAgent agent(monitor_settings_);
  const auto deadline = clock_.now() + kCopyWait;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    if (clock_.now() > deadline) return core::timed_out("OneDrive 복사가 오래 걸립니다. 잠시 뒤 확인하세요");
    api::CloudRequest poll;
    poll.url = monitor;
    if (auto reply = agent.send(poll)) {
      const int status = reply->status();
      if (status >= 400) return cloud_error(*reply);
      if (status >= 300) return {};
      auto body = read_json_reply(*reply);
      const std::string* state = body ? body->text_at({"status"}) : nullptr;
      if (state && *state == "completed") return {};
      if (state && *state == "failed") {
        const std::string* message = body->text_at({"error", "message"});
        return core::io_error(core::fill_placeholders("OneDrive 복사 실패 {}", {message ? *message : std::string()}));
      }
    }
    clock_.sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

core::Result<PathRelation> OneDriveStorage::relation(std::string_view a, std::string_view b) {
  return segment_relation(a, b);
}

std::unique_ptr<DriveStorage> onedrive_storage_new(std::shared_ptr<TokenSource> token_source) {
  return std::make_unique<OneDriveStorage>(std::move(token_source));
}

core::Result<std::string> onedrive_account(const std::shared_ptr<TokenSource>& token_source,
                                           const std::string& api_origin) {
  api::CloudAgent agent;
  std::string origin = api_origin;
  while (origin.ends_with('/')) origin.pop_back();
  auto reply = cloud_authorized_request(*token_source, agent, "GET", origin + "/v1.0/me/drive?select=owner,driveType",
                                        {}, std::nullopt);
  if (!reply) return reply.error();
  auto body = read_json_reply(*reply);
  if (!body) return body.error();
  if (const std::string* email = body->text_at({"owner", "user", "email"})) return *email;
  if (const std::string* name = body->text_at({"owner", "user", "displayName"})) return *name;
  return std::string();
}

}  // namespace drive
