#include "fakes/cloud/fake_google_drive.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/clock.h"
#include "core/helpers.h"
#include "core/json.h"
#include "core/json_node.h"

namespace fakes {
namespace {

constexpr std::string_view kDrive = "/drive/v3/";
constexpr std::string_view kUpload = "/upload/drive/v3/";
constexpr std::string_view kSession = "/upload/session/";

FakeResponse google_error(int code, const std::string& reason, const std::string& message) {
  return FakeResponse::json(code, google_error_body(code, reason, message));
}

// Reads a quoted query value at `pos` ("'...'" with \\ and \' escapes); moves pos past it.
std::optional<std::string> quoted(std::string_view q, std::size_t& pos) {
  if (pos >= q.size() || q[pos] != '\'') return std::nullopt;
  std::string out;
  for (++pos; pos < q.size(); ++pos) {
    char c = q[pos];
    if (c == '\\') {
      if (++pos >= q.size()) return std::nullopt;
      out += q[pos];
    } else if (c == '\'') {
      ++pos;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

bool literal(std::string_view q, std::size_t& pos, std::string_view text) {
  if (q.substr(pos, text.size()) != text) return false;
  pos += text.size();
  return true;
}

struct Query {
  std::string parent;
  std::optional<std::string> name;
};

// Exactly the two forms the storage sends.
std::optional<Query> parse_query(std::string_view q) {
  std::size_t pos = 0;
  Query out;
  auto parent = quoted(q, pos);
  if (!parent || !literal(q, pos, " in parents and ")) return std::nullopt;
  out.parent = *parent;
  if (literal(q, pos, "name = ")) {
    out.name = quoted(q, pos);
    if (!out.name || !literal(q, pos, " and ")) return std::nullopt;
  }
  if (!literal(q, pos, "trashed = false") || pos != q.size()) return std::nullopt;
  return out;
}

}  // namespace

FakeGoogleDrive::FakeGoogleDrive(FakeOAuthServer& oauth, FakeGoogleDriveOptions options)
    : oauth_(oauth),
      options_(std::move(options)),
      log_(std::make_shared<RequestLog>()),
      content_([this](FakeRequest& r) { return serve_content(r); }, {"127.0.0.2", log_}),
      api_([this](FakeRequest& r) { return handle(r); }, {"127.0.0.1", log_}) {
  FakeDriveItem root;
  root.id = "0AROOT";
  root.name = "My Drive";
  root.mime_type = kGoogleFolderType;
  items_.push_back(std::move(root));
}

void FakeGoogleDrive::set_redirect_downloads(bool on) {
  std::lock_guard lock(mu_);
  options_.redirect_downloads = on;
}

std::string FakeGoogleDrive::new_id() { return "id" + std::to_string(next_id_++) + core::random_id(6); }

const FakeDriveItem* FakeGoogleDrive::find_item(const std::string& id) const {
  const std::string& wanted = id == kRoot ? items_[0].id : id;
  for (const auto& item : items_)
    if (item.id == wanted) return &item;
  return nullptr;
}

FakeDriveItem* FakeGoogleDrive::find_item(const std::string& id) {
  return const_cast<FakeDriveItem*>(std::as_const(*this).find_item(id));
}

std::string FakeGoogleDrive::add_item(FakeDriveItem item) {
  std::lock_guard lock(mu_);
  item.id = new_id();
  for (auto& p : item.parents)
    if (p == kRoot) p = items_[0].id;
  items_.push_back(std::move(item));
  return items_.back().id;
}

std::string FakeGoogleDrive::add_folder(const std::string& parent, const std::string& name) {
  FakeDriveItem item;
  item.name = name;
  item.mime_type = kGoogleFolderType;
  item.parents = {parent};
  return add_item(std::move(item));
}

std::string FakeGoogleDrive::add_file(const std::string& parent, const std::string& name, std::string content) {
  FakeDriveItem item;
  item.name = name;
  item.parents = {parent};
  item.content = std::make_shared<const std::string>(std::move(content));
  return add_item(std::move(item));
}

void FakeGoogleDrive::trash(const std::string& id) {
  std::lock_guard lock(mu_);
  trash_tree(id);
}

void FakeGoogleDrive::trash_tree(const std::string& id) {
  FakeDriveItem* item = find_item(id);
  if (item == nullptr) return;
  item->trashed = true;
  const std::string own = item->id;
  std::vector<std::string> below;
  for (const auto& child : items_)
    if (std::find(child.parents.begin(), child.parents.end(), own) != child.parents.end()) below.push_back(child.id);
  for (const auto& c : below) trash_tree(c);
}

std::optional<FakeDriveItem> FakeGoogleDrive::item(const std::string& id) const {
  std::lock_guard lock(mu_);
  const FakeDriveItem* found = find_item(id);
  return found ? std::optional(*found) : std::nullopt;
}

std::vector<FakeDriveItem> FakeGoogleDrive::children(const std::string& parent) const {
  std::lock_guard lock(mu_);
  const std::string& p = parent == kRoot ? items_[0].id : parent;
  std::vector<FakeDriveItem> out;
  for (const auto& item : items_)
    if (!item.trashed && std::find(item.parents.begin(), item.parents.end(), p) != item.parents.end()) out.push_back(item);
  return out;
}

std::optional<FakeDriveItem> FakeGoogleDrive::find(const std::string& path) const {
  std::optional<FakeDriveItem> at = item(kRoot);
  std::size_t start = 0;
  while (at && start < path.size()) {
    std::size_t slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? path.size() : slash + 1;
    if (name.empty()) continue;
    std::optional<FakeDriveItem> next;
    for (auto& c : children(at->id)) {
      if (c.name == name) {
        next = c;
        break;
      }
    }
    at = next;
  }
  return at;
}

std::string FakeGoogleDrive::now_text() const {
  const std::tm tm = core::utc_calendar(std::chrono::system_clock::now());
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string FakeGoogleDrive::resource(const FakeDriveItem& item) const {
  core::json::Writer w;
  w.begin_object();
  w.member("kind", "drive#file");
  w.member("id", item.id);
  w.member("name", item.name);
  w.member("mimeType", item.mime_type);
  if (item.size_text) w.member("size", *item.size_text);
  else if (item.content) w.member("size", std::to_string(item.content->size()));
  w.member("modifiedTime", item.modified_time);
  w.end_object();
  return w.take();
}

FakeResponse FakeGoogleDrive::handle(FakeRequest& request) {
  const bool api = request.path.starts_with(kDrive) || request.path.starts_with(kUpload);
  if (api && !oauth_.valid_access_token(bearer_token(request)))
    return google_error(401, "authError", "Request had invalid authentication credentials.");
  return route(request);
}

FakeResponse FakeGoogleDrive::route(FakeRequest& request) {
  const std::string& m = request.method;
  if (request.path.starts_with(kSession)) {
    if (m != "PUT") return google_error(405, "methodNotAllowed", "Only PUT uploads content.");
    return upload_content(request, request.path.substr(kSession.size()));
  }
  const bool upload = request.path.starts_with(kUpload);
  std::string rest = request.path.substr(upload ? kUpload.size() : kDrive.size());
  if (!upload && !request.path.starts_with(kDrive)) return google_error(404, "notFound", "Not Found");

  if (!upload && m == "GET" && rest == "files") return list(request);
  if (!upload && m == "GET" && rest == "about") {
    std::lock_guard lock(mu_);
    std::uint64_t used = 0;
    for (const auto& item : items_)
      if (item.content) used += item.content->size();
    core::json::Writer w;
    w.begin_object();
    w.key("user");
    w.begin_object();
    w.member("displayName", options_.display_name);
    w.member("emailAddress", options_.account);
    w.end_object();
    w.key("storageQuota");
    w.begin_object();
    if (options_.quota_limit) w.member("limit", *options_.quota_limit);
    w.member("usage", options_.quota_usage.value_or(std::to_string(used)));
    w.end_object();
    w.end_object();
    return FakeResponse::json(200, w.take());
  }

  auto body_text = request.body();
  core::json::Node body;
  if (body_text && !body_text->empty()) {
    auto parsed = core::json::parse_node(*body_text);
    if (!parsed) return google_error(400, "parseError", "Parse Error");
    body = std::move(*parsed);
  }
  auto first_parent = [&]() -> std::string {
    const core::json::Node* parents = body.get("parents");
    if (parents && parents->as_array() && parents->as_array()->size() == 1)
      if (const std::string* p = (*parents->as_array())[0].as_string()) return *p;
    return {};
  };
  const std::string* name = body.text_at({"name"});

  if (upload) {
    if (request.param("uploadType") != "resumable") return google_error(400, "badRequest", "Unsupported uploadType.");
    auto length = request.header("X-Upload-Content-Length");
    if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos)
      return google_error(400, "badRequest", "X-Upload-Content-Length is required.");
    Session session;
    session.length = std::stoull(*length);
    std::lock_guard lock(mu_);
    if (m == "POST" && rest == "files") {
      session.parent = first_parent();
      if (name == nullptr || find_item(session.parent) == nullptr)
        return google_error(404, "notFound", "File not found: " + session.parent);
      session.name = *name;
    } else if (m == "PATCH" && rest.starts_with("files/")) {
      session.file_id = rest.substr(6);
      if (find_item(session.file_id) == nullptr) return google_error(404, "notFound", "File not found: " + session.file_id);
    } else {
      return google_error(404, "notFound", "Not Found");
    }
    const std::string id = "s" + core::random_id(20);
    sessions_[id] = session;
    FakeResponse r;
    r.headers = {{"Location", api_.origin() + std::string(kSession) + id}};
    return r;
  }

  std::lock_guard lock(mu_);
  if (m == "POST" && rest == "files") {
    const std::string parent = first_parent();
    if (name == nullptr || find_item(parent) == nullptr) return google_error(404, "notFound", "File not found: " + parent);
    FakeDriveItem item;
    item.id = new_id();
    item.name = *name;
    if (const std::string* type = body.text_at({"mimeType"})) item.mime_type = *type;
    if (item.mime_type != kGoogleFolderType) item.content = std::make_shared<const std::string>();
    item.parents = {find_item(parent)->id};
    item.modified_time = now_text();
    items_.push_back(item);
    return FakeResponse::json(200, "{\"id\":\"" + item.id + "\"}");
  }
  if (!rest.starts_with("files/")) return google_error(404, "notFound", "Not Found");
  std::string id = rest.substr(6);
  const bool copy = id.ends_with("/copy");
  if (copy) id.resize(id.size() - 5);
  FakeDriveItem* item = find_item(id);
  if (item == nullptr) return google_error(404, "notFound", "File not found: " + id);

  if (m == "GET") {
    if (request.param("alt") == "media") return media(request, item->id);
    return FakeResponse::json(200, resource(*item));
  }
  if (m == "POST" && copy) {
    if (item->mime_type == kGoogleFolderType) return google_error(403, "cannotCopyFile", "This file cannot be copied.");
    const std::string parent = first_parent();
    FakeDriveItem* folder = find_item(parent);
    if (name == nullptr || folder == nullptr) return google_error(404, "notFound", "File not found: " + parent);
    FakeDriveItem twin = *item;
    twin.id = new_id();
    twin.name = *name;
    twin.parents = {folder->id};
    twin.trashed = false;
    twin.modified_time = now_text();
    items_.push_back(twin);
    return FakeResponse::json(200, "{\"id\":\"" + twin.id + "\"}");
  }
  if (m == "PATCH") {
    auto add = request.param("addParents");
    auto remove = request.param("removeParents");
    if (add.has_value() != remove.has_value()) return google_error(400, "badRequest", "Both parents are needed.");
    if (add) {
      FakeDriveItem* to = find_item(*add);
      if (to == nullptr) return google_error(404, "notFound", "File not found: " + *add);
      std::string to_id = to->id;
      item = find_item(id);
      const std::string from_id = remove == kRoot ? items_[0].id : *remove;
      auto it = std::find(item->parents.begin(), item->parents.end(), from_id);
      if (it == item->parents.end()) return google_error(400, "badRequest", "Not a parent: " + *remove);
      *it = to_id;
    }
    if (name) item->name = *name;
    if (const bool* trashed = body.get("trashed") ? body.get("trashed")->as_bool() : nullptr) {
      if (*trashed) trash_tree(item->id);
      else item->trashed = false;
      item = find_item(id);
    }
    item->modified_time = now_text();
    return FakeResponse::json(200, "{\"id\":\"" + item->id + "\"}");
  }
  return google_error(404, "notFound", "Not Found");
}

FakeResponse FakeGoogleDrive::list(const FakeRequest& request) {
  auto q = parse_query(request.param("q").value_or(""));
  if (!q) return google_error(400, "invalid", "Invalid Value");
  std::size_t page_size = 100;
  if (auto size = request.param("pageSize")) page_size = std::clamp<std::size_t>(std::stoul(*size), 1, 1000);
  std::size_t offset = 0;
  if (auto token = request.param("pageToken")) {
    if (!token->starts_with("page-")) return google_error(400, "invalid", "Invalid Value");
    offset = std::stoul(token->substr(5));
  }
  std::lock_guard lock(mu_);
  FakeDriveItem* parent = find_item(q->parent);
  const std::string parent_id = parent ? parent->id : q->parent;
  std::vector<const FakeDriveItem*> matched;
  for (const auto& item : items_) {
    if (item.trashed || std::find(item.parents.begin(), item.parents.end(), parent_id) == item.parents.end()) continue;
    if (q->name && item.name != *q->name) continue;
    matched.push_back(&item);
  }
  std::string body = "{\"kind\":\"drive#fileList\"";
  if (offset + page_size < matched.size()) body += ",\"nextPageToken\":\"page-" + std::to_string(offset + page_size) + "\"";
  body += ",\"files\":[";
  for (std::size_t i = offset; i < matched.size() && i < offset + page_size; ++i) {
    if (i > offset) body += ',';
    body += resource(*matched[i]);
  }
  body += "]}";
  return FakeResponse::json(200, body);
}

FakeResponse FakeGoogleDrive::media(const FakeRequest& request, const std::string& id) {
  // mu_ held by the caller.
  FakeDriveItem* item = find_item(id);
  if (!item->content) return google_error(403, "fileNotDownloadable", "Only files with binary content can be downloaded.");
  if (options_.redirect_downloads) {
    const std::string key = core::random_id(16);
    content_keys_[key] = id;
    FakeResponse r;
    r.status = 302;
    r.headers = {{"Location", content_.origin() + "/content/" + id + "?key=" + key}};
    return r;
  }
  FakeResponse r;
  r.headers = {{"Content-Type", item->mime_type}};
  r.shared = item->content;
  r.length = item->content->size();
  if (auto range = request.header("Range")) {
    auto span = parse_byte_range(*range, item->content->size());
    if (span && span->first > span->second)
      return google_error(416, "requestedRangeNotSatisfiable", "Request range not satisfiable");
    if (span) {
      r.status = 206;
      r.offset = span->first;
      r.length = span->second - span->first + 1;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) +
                                                  "/" + std::to_string(item->content->size()));
    }
  }
  return r;
}

FakeResponse FakeGoogleDrive::serve_content(const FakeRequest& request) {
  if (request.header("Authorization")) return google_error(400, "badRequest", "Authorization is not taken here.");
  std::lock_guard lock(mu_);
  auto key = content_keys_.find(request.param("key").value_or(""));
  const std::string id = request.path.starts_with("/content/") ? request.path.substr(9) : std::string();
  if (request.method != "GET" || key == content_keys_.end() || key->second != id)
    return google_error(404, "notFound", "Not Found");
  const bool redirect = std::exchange(options_.redirect_downloads, false);
  FakeResponse r = media(request, id);
  options_.redirect_downloads = redirect;
  return r;
}

FakeResponse FakeGoogleDrive::upload_content(FakeRequest& request, const std::string& session_id) {
  Session session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return google_error(404, "notFound", "No such upload session.");
    session = it->second;
  }
  if (request.header("Authorization")) return google_error(400, "badRequest", "An upload session takes no Authorization.");
  if (!request.header("Content-Length") || request.content_length != session.length)
    return google_error(400, "badRequest", "The content must be exactly the announced length.");
  auto content = std::make_shared<std::string>();
  content->reserve(session.length);
  if (!request.read_body([&](std::string_view piece) { content->append(piece); }))
    return google_error(400, "badRequest", "The content ended early.");

  std::lock_guard lock(mu_);
  sessions_.erase(session_id);
  FakeDriveItem* item = session.file_id.empty() ? nullptr : find_item(session.file_id);
  if (item == nullptr) {
    FakeDriveItem fresh;
    fresh.id = new_id();
    fresh.name = session.name;
    FakeDriveItem* parent = find_item(session.parent);
    fresh.parents = {parent ? parent->id : session.parent};
    items_.push_back(std::move(fresh));
    item = &items_.back();
  }
  item->content = std::move(content);
  item->size_text.reset();
  item->modified_time = now_text();
  return FakeResponse::json(200, resource(*item));
}

}  // namespace fakes
