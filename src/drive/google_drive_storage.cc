#include "drive/google_drive_storage.h"

#include <limits>

#include "core/helpers.h"
#include "drive/webdav_text.h"

namespace drive {
namespace {

constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";
constexpr std::string_view kGoogleTypePrefix = "application/vnd.google-apps.";
constexpr std::string_view kItemFields = "id,name,mimeType,size,modifiedTime";

std::string join(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// A name that can stand as the last segment of a cache key.
bool cacheable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

core::json::Node parents_of(const std::string& folder_id) {
  return core::json::Node::array({core::json::Node::string(folder_id)});
}

}  // namespace

std::string drive_query_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

bool usable_google_item(const core::json::Node& item) {
  const std::string* type = item.text_at({"mimeType"});
  if (type == nullptr || type->size() < kGoogleTypePrefix.size()) return true;
  return !type->starts_with(kGoogleTypePrefix) || *type == kFolderType;
}

std::optional<std::uint64_t> parse_drive_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

StorageEntry parse_google_item(const core::json::Node& item) {
  StorageEntry e;
  const std::string* type = item.text_at({"mimeType"});
  e.is_dir = type != nullptr && *type == kFolderType;
  if (const std::string* name = item.text_at({"name"})) e.name = *name;
  if (!e.is_dir)
    if (const std::string* size = item.text_at({"size"})) e.size = parse_drive_size(*size).value_or(0);
  const std::string* modified = item.text_at({"modifiedTime"});
  e.modified = parse_rfc3339(modified ? *modified : std::string_view());
  return e;
}

GoogleDriveStorage::GoogleDriveStorage(std::shared_ptr<TokenSource> token_source, GoogleDriveOptions options)
    : tokens_(std::move(token_source)),
      agent_(options.agent),
      clock_(options.clock ? *options.clock : core::system_clock()) {
  std::string origin = options.api_origin.empty() ? google_api_origin() : options.api_origin;
  while (origin.ends_with('/')) origin.pop_back();
  drive_base_ = origin + "/drive/v3";
  upload_base_ = origin + "/upload/drive/v3";
}

core::Result<api::CloudReply> GoogleDriveStorage::request(std::string_view method, const std::string& url,
                                                          const HeaderList& headers,
                                                          const std::optional<std::string>& body) {
  return cloud_authorized_request(*tokens_, agent_, method, url, headers, body);
}

core::Result<api::CloudReply> GoogleDriveStorage::json_request(std::string_view method, const std::string& url,
                                                               const core::json::Node& body) {
  return request(method, url, {{"Content-Type", "application/json"}}, body.compact());
}

void GoogleDriveStorage::remember(const std::string& key, const Item& item) {
  cache_[key] = CacheEntry{item, clock_.now()};
}

core::Result<GoogleDriveStorage::Item> GoogleDriveStorage::resolve(std::string_view path) {
  auto segments = split_storage_path(path);
  if (!segments) return segments.error();
  return resolve_segments(*segments, segments->size());
}

core::Result<GoogleDriveStorage::Item> GoogleDriveStorage::resolve_segments(const std::vector<std::string>& segments,
                                                                            std::size_t count) {
  if (count == 0) return Item{"root", StorageEntry{"", 0, 0, true}};
  const std::string key = join(segments, count);
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && clock_.now() - it->second.stored < kCacheLife) return it->second.item;
  }
  auto parent = resolve_segments(segments, count - 1);
  if (!parent) return parent.error();

  const std::string query = "'" + drive_query_escape(parent->id) + "' in parents and name = '" +
                            drive_query_escape(segments[count - 1]) + "' and trashed = false";
  auto reply = request("GET",
                       drive_base_ + "/files?q=" + percent_encode(query, false) + "&fields=files(" +
                           std::string(kItemFields) + ")&pageSize=10",
                       {}, std::nullopt);
  if (!reply) return reply.error();
  auto body = read_json_reply(*reply);
  if (!body) return body.error();
  const core::json::Node* files = body->get("files");
  if (files && files->as_array()) {
    for (const core::json::Node& file : *files->as_array()) {
      if (!usable_google_item(file)) continue;
      const std::string* id = file.text_at({"id"});
      Item item{id ? *id : std::string(), parse_google_item(file)};
      std::lock_guard lock(cache_mu_);
      remember(key, item);
      return item;
    }
  }
  return core::not_found("없는 파일입니다");
}

void GoogleDriveStorage::forget(std::string_view path) {
  const std::string key = join_cloud_path(path);
  const std::string below = key + "/";
  std::lock_guard lock(cache_mu_);
  cache_.erase(key);
  for (auto it = cache_.lower_bound(below); it != cache_.end() && it->first.starts_with(below);) it = cache_.erase(it);
}

core::Result<StorageEntry> GoogleDriveStorage::stat(std::string_view path) {
  auto item = resolve(path);
  if (!item) return item.error();
  return item->entry;
}

core::Result<std::vector<StorageEntry>> GoogleDriveStorage::list(std::string_view path) {
  auto folder = resolve(path);
  if (!folder) return folder.error();
  if (!folder->entry.is_dir) return core::io_error("폴더가 아닙니다");
  const std::string prefix = join_cloud_path(path);
  const std::string query = "'" + drive_query_escape(folder->id) + "' in parents and trashed = false";
  const std::string first_page = drive_base_ + "/files?q=" + percent_encode(query, false) +
                                 "&fields=nextPageToken,files(" + std::string(kItemFields) + ")&pageSize=1000";

  std::vector<StorageEntry> entries;
  std::optional<std::string> page_token;
  for (;;) {
    std::string url = first_page;
    if (page_token) url += "&pageToken=" + percent_encode(*page_token, false);
    auto reply = request("GET", url, {}, std::nullopt);
    if (!reply) return reply.error();
    auto body = read_json_reply(*reply);
    if (!body) return body.error();
    if (const core::json::Node* files = body->get("files"); files && files->as_array()) {
      std::lock_guard lock(cache_mu_);
      for (const core::json::Node& file : *files->as_array()) {
        if (!usable_google_item(file)) continue;
        const std::string* id = file.text_at({"id"});
        Item item{id ? *id : std::string(), parse_google_item(file)};
        if (cacheable_name(item.entry.name)) remember(prefix.empty() ? item.entry.name : prefix + "/" + item.entry.name, item);
        entries.push_back(std::move(item.entry));
      }
    }
    // An empty token would only name the first page again: it ends the listing as a missing one does.
    const std::string* next = body->text_at({"nextPageToken"});
    if (next == nullptr || next->empty()) return entries;
    page_token = *next;
  }
}

core::Result<std::unique_ptr<ByteReader>> GoogleDriveStorage::read(std::string_view path, std::uint64_t offset,
                                                                   std::optional<std::uint64_t> length) {
  auto item = resolve(path);
  if (!item) return item.error();
  // Nothing to read: no request (the API refuses a range that starts at or past the end).
  if ((length && *length == 0) || offset >= item->entry.size)
    return std::unique_ptr<ByteReader>(std::make_unique<StringReader>(std::string()));
  std::string range = "bytes=" + std::to_string(offset) + "-";
  if (length) range += std::to_string(offset + *length - 1);
  auto reply = request("GET", drive_base_ + "/files/" + item->id + "?alt=media", {{"Range", range}}, std::nullopt);
  if (!reply) return reply.error();
  return reply_reader(std::move(*reply));
}

core::Status GoogleDriveStorage::write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) {
  if (length) return upload(path, source, *length);
  auto bytes = read_all(source, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return bytes.error();
  const std::uint64_t size = bytes->size();
  StringReader held(std::move(*bytes));
  return upload(path, held, size);
}

core::Status GoogleDriveStorage::upload(std::string_view path, ByteReader& source, std::uint64_t length) {
  auto place = split_parent_name(path);
  if (!place) return place.error();

  // A new file only where the path is really free (or names a folder): after any other failure of
  // the lookup a second item of the name would be made beside the file that readers keep getting.
  auto existing = resolve(path);
  if (!existing && existing.error().kind != core::ErrorKind::NotFound) return existing.error();
  const bool replace = existing && !existing->entry.is_dir;

  const HeaderList headers{{"Content-Type", "application/json; charset=UTF-8"},
                           {"X-Upload-Content-Length", std::to_string(length)}};
  std::optional<std::string> location;
  {
    core::Result<api::CloudReply> started = core::io_error("");
    if (replace) {
      started = request("PATCH", upload_base_ + "/files/" + existing->id + "?uploadType=resumable", headers, "{}");
    } else {
      auto folder = resolve(place->parent);
      if (!folder) return folder.error();
      core::json::Node body = core::json::Node::object();
      body.set("name", core::json::Node::string(place->name));
      body.set("parents", parents_of(folder->id));
      started = request("POST", upload_base_ + "/files?uploadType=resumable", headers, body.compact());
    }
    if (!started) return started.error();
    location = started->header("Location");
  }
  if (!location) return core::io_error("업로드 주소를 받지 못했습니다");

  std::optional<core::Error> source_error;
  bool source_short = false;
  api::CloudRequest put;
  put.method = "PUT";
  put.url = *location;
  put.source_length = length;
  put.source = [&](std::span<char> out) -> core::Result<std::size_t> {
    auto n = source.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    if (!n) source_error = n.error();
    else if (*n == 0) source_short = true;
    return n;
  };
  auto reply = agent_.send(put);
  if (!reply) {
    if (source_error) return *source_error;
    if (source_short) return core::unexpected_eof("보낼 내용이 알린 길이보다 짧습니다");
    return core::io_error(core::fill_placeholders("업로드 중 연결이 끊겼습니다 ({})", {reply.error().message}));
  }
  if (reply->status() >= 400) return cloud_error(*reply);
  forget(path);
  return {};
}

core::Status GoogleDriveStorage::mkdir(std::string_view path) {
  auto place = split_parent_name(path);
  if (!place) return place.error();
  if (resolve(path)) return core::already_exists("이미 있습니다");
  auto folder = resolve(place->parent);
  if (!folder) return folder.error();
  core::json::Node body = core::json::Node::object();
  body.set("mimeType", core::json::Node::string(std::string(kFolderType)));
  body.set("name", core::json::Node::string(place->name));
  body.set("parents", parents_of(folder->id));
  auto reply = json_request("POST", drive_base_ + "/files?fields=id", body);
  if (!reply) return reply.error();
  forget(path);
  return {};
}

core::Status GoogleDriveStorage::remove(std::string_view path) {
  auto item = resolve(path);
  if (!item) return item.error();
  if (item->id == "root") return core::permission_denied("맨 위 폴더는 지울 수 없습니다");
  core::json::Node body = core::json::Node::object();
  body.set("trashed", core::json::Node::boolean(true));
  auto reply = json_request("PATCH", drive_base_ + "/files/" + item->id, body);
  if (!reply) return reply.error();
  forget(path);
  return {};
}

core::Status GoogleDriveStorage::rename(std::string_view from, std::string_view to) {
  auto item = resolve(from);
  if (!item) return item.error();
  auto source = split_parent_name(from);
  if (!source) return source.error();
  auto target = split_parent_name(to);
  if (!target) return target.error();
  std::string url = drive_base_ + "/files/" + item->id + "?fields=id";
  if (source->parent != target->parent) {
    auto old_folder = resolve(source->parent);
    if (!old_folder) return old_folder.error();
    auto new_folder = resolve(target->parent);
    if (!new_folder) return new_folder.error();
    url += "&addParents=" + new_folder->id + "&removeParents=" + old_folder->id;
  }
  core::json::Node body = core::json::Node::object();
  body.set("name", core::json::Node::string(target->name));
  auto reply = json_request("PATCH", url, body);
  if (!reply) return reply.error();
  forget(from);
  forget(to);
  return {};
}

core::Status GoogleDriveStorage::copy(std::string_view from, std::string_view to) {
  auto item = resolve(from);
  if (!item) return item.error();
  if (item->entry.is_dir) return copy_unsupported();
  auto target = split_parent_name(to);
  if (!target) return target.error();
  auto folder = resolve(target->parent);
  if (!folder) return folder.error();
  core::json::Node body = core::json::Node::object();
  body.set("name", core::json::Node::string(target->name));
  body.set("parents", parents_of(folder->id));
  auto reply = json_request("POST", drive_base_ + "/files/" + item->id + "/copy?fields=id", body);
  if (!reply) return reply.error();
  forget(to);
  return {};
}

std::optional<Quota> GoogleDriveStorage::quota() {
  auto reply = request("GET", drive_base_ + "/about?fields=storageQuota", {}, std::nullopt);
  if (!reply) return std::nullopt;
  auto body = read_json_reply(*reply);
  if (!body) return std::nullopt;
  const std::string* limit = body->text_at({"storageQuota", "limit"});
  const auto total = limit ? parse_drive_size(*limit) : std::nullopt;
  if (!total) return std::nullopt;
  const std::string* usage_text = body->text_at({"storageQuota", "usage"});
  const auto usage = usage_text ? parse_drive_size(*usage_text) : std::nullopt;
  if (!usage) return Quota{*total, *total};
  return Quota{*usage > *total ? 0 : *total - *usage, *total};
}

core::Result<PathRelation> GoogleDriveStorage::relation(std::string_view a, std::string_view b) {
  return segment_relation(a, b);
}

std::unique_ptr<DriveStorage> google_storage_new(std::shared_ptr<TokenSource> token_source) {
  return std::make_unique<GoogleDriveStorage>(std::move(token_source));
}

core::Result<std::string> google_account(const std::shared_ptr<TokenSource>& token_source,
                                         const std::string& api_origin) {
  api::CloudAgent agent;
  std::string origin = api_origin;
  while (origin.ends_with('/')) origin.pop_back();
  auto reply = cloud_authorized_request(*token_source, agent, "GET",
                                        origin + "/drive/v3/about?fields=user(emailAddress,displayName)", {},
                                        std::nullopt);
  if (!reply) return reply.error();
  auto body = read_json_reply(*reply);
  if (!body) return body.error();
  const std::string* email = body->text_at({"user", "emailAddress"});
  return email ? *email : std::string();
}

}  // namespace drive
