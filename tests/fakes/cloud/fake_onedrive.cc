#include "fakes/cloud/fake_onedrive.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/helpers.h"
#include "core/json.h"
#include "core/json_node.h"

namespace fakes {
namespace {

constexpr std::string_view kBase = "/v1.0/me/drive";
constexpr std::string_view kItemFields = "id,name,size,folder,root,file,lastModifiedDateTime";
constexpr std::string_view kDownloadFields = "size,@microsoft.graph.downloadUrl";

FakeResponse graph_error(int status, const std::string& code, const std::string& message) {
  core::json::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.member("code", code);
  w.member("message", message);
  w.end_object();
  w.end_object();
  return FakeResponse::json(status, w.take());
}

FakeResponse not_found() { return graph_error(404, "itemNotFound", "The resource could not be found."); }

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Content-Range "bytes a-b/total".
std::optional<std::array<std::uint64_t, 3>> parse_content_range(const std::string& text) {
  unsigned long long a = 0, b = 0, total = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &total, &tail) != 3) return std::nullopt;
  return std::array<std::uint64_t, 3>{a, b, total};
}

}  // namespace

FakeOneDrive::FakeOneDrive(FakeOAuthServer& oauth, FakeOneDriveOptions options)
    : oauth_(oauth),
      options_(std::move(options)),
      log_(std::make_shared<RequestLog>()),
      content_([this](FakeRequest& r) { return serve_content(r); }, {"127.0.0.2", log_}),
      api_([this](FakeRequest& r) { return handle(r); }, {"127.0.0.1", log_}) {
  FakeOneDriveItem root;
  root.id = "ROOT01";
  root.name = "root";
  root.folder = true;
  items_[root.id] = root;
}

void FakeOneDrive::set_copy_plan(CopyPlan plan) {
  std::lock_guard lock(mu_);
  copy_plan_ = std::move(plan);
}

std::string FakeOneDrive::new_id() { return "ITEM" + std::to_string(next_id_++) + core::random_id(6); }

FakeOneDriveItem* FakeOneDrive::item(const std::string& id) {
  auto it = items_.find(id == kRoot ? "ROOT01" : id);
  return it == items_.end() ? nullptr : &it->second;
}

FakeOneDriveItem* FakeOneDrive::child(const std::string& parent_id, const std::string& name) {
  for (auto& [id, i] : items_)
    if (i.parent == parent_id && i.name == name) return &i;
  return nullptr;
}

FakeOneDriveItem* FakeOneDrive::at_path(const std::string& path) {
  FakeOneDriveItem* at = item(kRoot);
  for (const auto& name : split_path(path)) {
    if (at == nullptr || !at->folder) return nullptr;
    at = child(at->id, name);
  }
  return at;
}

std::string FakeOneDrive::add_folder(const std::string& path) {
  std::lock_guard lock(mu_);
  auto segments = split_path(path);
  FakeOneDriveItem* parent = at_path(path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')));
  if (parent == nullptr || segments.empty()) return {};
  FakeOneDriveItem folder;
  folder.id = new_id();
  folder.name = segments.back();
  folder.parent = parent->id;
  folder.folder = true;
  items_[folder.id] = folder;
  return folder.id;
}

std::string FakeOneDrive::add_file(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  auto segments = split_path(path);
  FakeOneDriveItem* parent = at_path(path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')));
  if (parent == nullptr || segments.empty()) return {};
  const std::uint64_t size = content.size();
  return put_file(parent->id, segments.back(), std::make_shared<const std::string>(std::move(content)), size);
}

std::string FakeOneDrive::put_file(const std::string& parent_id, const std::string& name,
                                   std::shared_ptr<const std::string> content, std::uint64_t size) {
  FakeOneDriveItem* existing = child(parent_id, name);
  FakeOneDriveItem file;
  file.id = existing ? existing->id : new_id();
  file.name = name;
  file.parent = parent_id;
  file.content = std::move(content);
  file.size = size;
  file.modified = "2025-01-02T03:04:05Z";
  items_[file.id] = file;
  return file.id;
}

std::optional<FakeOneDriveItem> FakeOneDrive::find(const std::string& path) const {
  std::lock_guard lock(mu_);
  FakeOneDriveItem* found = const_cast<FakeOneDrive*>(this)->at_path(path);
  return found ? std::optional(*found) : std::nullopt;
}

std::vector<FakeOneDriveItem> FakeOneDrive::children(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeOneDriveItem> out;
  FakeOneDriveItem* folder = const_cast<FakeOneDrive*>(this)->at_path(path);
  if (folder == nullptr) return out;
  for (const auto& [id, i] : items_)
    if (i.parent == folder->id) out.push_back(i);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

void FakeOneDrive::erase_tree(const std::string& id) {
  std::vector<std::string> below;
  for (const auto& [k, i] : items_)
    if (i.parent == id) below.push_back(k);
  for (const auto& k : below) erase_tree(k);
  items_.erase(id);
}

std::string FakeOneDrive::copy_tree(const std::string& id, const std::string& parent_id, const std::string& name) {
  FakeOneDriveItem twin = items_.at(id);
  twin.id = new_id();
  twin.parent = parent_id;
  twin.name = name;
  items_[twin.id] = twin;
  std::vector<std::pair<std::string, std::string>> below;
  for (const auto& [k, i] : items_)
    if (i.parent == id) below.emplace_back(k, i.name);
  for (const auto& [k, n] : below) copy_tree(k, twin.id, n);
  return twin.id;
}

std::string FakeOneDrive::json_item(const FakeOneDriveItem& i) {
  core::json::Writer w;
  w.begin_object();
  w.member("id", i.id);
  w.member("name", i.name);
  w.member("lastModifiedDateTime", i.modified);
  if (i.id == "ROOT01") {
    w.key("root");
    w.begin_object();
    w.end_object();
  }
  if (i.folder) {
    std::uint64_t count = 0;
    for (const auto& [k, c] : items_) count += c.parent == i.id ? 1 : 0;
    w.key("folder");
    w.begin_object();
    w.member("childCount", count);
    w.end_object();
    w.member("size", std::uint64_t{0});
  } else {
    w.key("file");
    w.begin_object();
    w.end_object();
    w.member("size", static_cast<std::uint64_t>(i.size));
  }
  w.end_object();
  return w.take();
}

FakeResponse FakeOneDrive::handle(FakeRequest& request) {
  if (!request.path.starts_with(kBase)) return not_found();
  if (!oauth_.valid_access_token(bearer_token(request)))
    return graph_error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
  return route(request);
}

FakeResponse FakeOneDrive::drive_info(const FakeRequest& request) {
  if (request.param("$select")) return graph_error(400, "BadRequest", "The drive takes select, not $select.");
  const std::string select = request.param("select").value_or("");
  core::json::Writer w;
  w.begin_object();
  if (select == "owner,driveType") {
    w.key("owner");
    w.begin_object();
    w.key("user");
    w.begin_object();
    w.member("displayName", options_.display_name);
    if (options_.email) w.member("email", *options_.email);
    w.end_object();
    w.end_object();
    w.member("driveType", "personal");
  } else if (select == "quota") {
    if (options_.quota_total) {
      std::uint64_t used = 0;
      std::lock_guard lock(mu_);
      for (const auto& [k, i] : items_) used += i.size;
      w.key("quota");
      w.begin_object();
      w.member("total", static_cast<std::uint64_t>(*options_.quota_total));
      w.member("remaining", static_cast<std::uint64_t>(*options_.quota_total - std::min(used, *options_.quota_total)));
      w.member("used", static_cast<std::uint64_t>(used));
      w.end_object();
    }
  } else if (select == "id") {
    w.member("id", options_.drive_id);
  } else {
    return graph_error(400, "BadRequest", "Unexpected select: " + select);
  }
  w.end_object();
  return FakeResponse::json(200, w.take());
}

FakeResponse FakeOneDrive::route(FakeRequest& request) {
  const std::string& m = request.method;
  std::string rest = request.path.substr(kBase.size());
  if (rest.empty()) {
    if (m != "GET") return graph_error(405, "invalidRequest", "Method not allowed.");
    return drive_info(request);
  }
  // The item: "/root", "/root:/enc/path:", "/items/{id}"; then the action.
  std::string path, id, action;
  if (rest.starts_with("/root:")) {
    const std::string s = rest.substr(6);
    const auto colon = s.find(':');
    if (colon == std::string::npos) return graph_error(400, "invalidRequest", "Unterminated path.");
    path = url_decode(s.substr(0, colon));
    action = s.substr(colon + 1);
  } else if (rest.starts_with("/root")) {
    id = kRoot;
    action = rest.substr(5);
  } else if (rest.starts_with("/items/")) {
    const std::string s = rest.substr(7);
    const auto slash = s.find('/');
    id = s.substr(0, slash);
    action = slash == std::string::npos ? std::string() : s.substr(slash);
  } else {
    return not_found();
  }

  auto body_text = request.body();
  core::json::Node body;
  if (body_text && !body_text->empty() && action != "/content") {
    auto parsed = core::json::parse_node(*body_text);
    if (!parsed) return graph_error(400, "invalidRequest", "Invalid request body.");
    body = std::move(*parsed);
  }

  std::lock_guard lock(mu_);
  FakeOneDriveItem* target = id.empty() ? at_path(path) : item(id);
  const std::string parent_path = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  const std::string leaf = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);

  if (m == "PUT" && action == "/content") {
    FakeOneDriveItem* parent = id.empty() ? at_path(parent_path) : nullptr;
    if (target != nullptr && target->folder) return graph_error(409, "nameAlreadyExists", "A folder has that name.");
    if (parent == nullptr && target == nullptr) return not_found();
    auto content = std::make_shared<const std::string>(body_text.value_or(""));
    const std::string new_id = put_file(target ? target->parent : parent->id, target ? target->name : leaf, content,
                                        content->size());
    return FakeResponse::json(201, json_item(items_[new_id]));
  }
  if (m == "POST" && action == "/createUploadSession") {
    FakeOneDriveItem* parent = id.empty() ? at_path(parent_path) : nullptr;
    if (parent == nullptr || !parent->folder) return not_found();
    if (!body.text_at({"item", "@microsoft.graph.conflictBehavior"})) return graph_error(400, "invalidRequest", "No item.");
    Session s{parent->id, leaf, 0, 0, std::make_shared<std::string>()};
    const std::string sid = "up" + core::random_id(16);
    sessions_[sid] = s;
    return FakeResponse::json(200, "{\"uploadUrl\":\"" + content_.origin() + "/upload/" + sid + "\"}");
  }
  if (target == nullptr) return not_found();

  if (m == "GET" && action.empty()) {
    if (request.param("select") == std::string(kDownloadFields)) {
      core::json::Writer w;
      w.begin_object();
      w.member("id", target->id);
      w.member("size", static_cast<std::uint64_t>(target->folder ? 0 : target->size));
      if (!target->folder) {
        const std::string key = core::random_id(16);
        download_keys_[key] = target->id;
        w.member("@microsoft.graph.downloadUrl", content_.origin() + "/download/" + target->id + "?key=" + key);
      }
      w.end_object();
      return FakeResponse::json(200, w.take());
    }
    const auto select = request.param("$select");
    if (!select || request.param("select")) return graph_error(400, "BadRequest", "Items take $select.");
    if (*select == "id") return FakeResponse::json(200, "{\"id\":\"" + target->id + "\"}");
    if (*select != kItemFields) return graph_error(400, "BadRequest", "Unexpected $select: " + *select);
    return FakeResponse::json(200, json_item(*target));
  }
  if (m == "GET" && action == "/children") return children_page(request, target->id);
  if (m == "POST" && action == "/children") {
    const std::string* name = body.text_at({"name"});
    if (!target->folder || name == nullptr || body.get("folder") == nullptr)
      return graph_error(400, "invalidRequest", "A folder needs a name.");
    if (child(target->id, *name)) {
      if (body.text_at({"@microsoft.graph.conflictBehavior"}) &&
          *body.text_at({"@microsoft.graph.conflictBehavior"}) == "fail")
        return graph_error(409, "nameAlreadyExists", "The specified item name already exists.");
    }
    FakeOneDriveItem folder;
    folder.id = new_id();
    folder.name = *name;
    folder.parent = target->id;
    folder.folder = true;
    folder.modified = "2025-01-02T03:04:05Z";
    items_[folder.id] = folder;
    return FakeResponse::json(201, json_item(folder));
  }
  if (m == "DELETE" && action.empty()) {
    if (target->id == "ROOT01") return graph_error(403, "accessDenied", "The root cannot be deleted.");
    erase_tree(target->id);
    FakeResponse r;
    r.status = 204;
    return r;
  }
  if (m == "PATCH" && action.empty()) {
    const std::string* name = body.text_at({"name"});
    std::string new_parent = target->parent;
    if (const std::string* folder_path = body.text_at({"parentReference", "path"})) {
      if (!folder_path->starts_with("/drive/root:")) return graph_error(400, "invalidRequest", "Bad parent path.");
      FakeOneDriveItem* folder = at_path(folder_path->substr(12));
      if (folder == nullptr || !folder->folder) return not_found();
      new_parent = folder->id;
    }
    const std::string new_name = name ? *name : target->name;
    if (FakeOneDriveItem* taken = child(new_parent, new_name); taken && taken != target)
      return graph_error(409, "nameAlreadyExists", "The specified item name already exists.");
    target->name = new_name;
    target->parent = new_parent;
    return FakeResponse::json(200, json_item(*target));
  }
  if (m == "POST" && action == "/copy") {
    const std::string* name = body.text_at({"name"});
    const std::string* drive = body.text_at({"parentReference", "driveId"});
    const std::string* folder_id = body.text_at({"parentReference", "id"});
    if (name == nullptr || drive == nullptr || folder_id == nullptr || *drive != options_.drive_id)
      return graph_error(400, "invalidRequest", "A copy needs a name, the drive id and the folder id.");
    FakeOneDriveItem* folder = item(*folder_id);
    if (folder == nullptr || !folder->folder) return not_found();
    if (child(folder->id, *name)) return graph_error(409, "nameAlreadyExists", "The specified item name already exists.");
    copy_tree(target->id, folder->id, *name);
    FakeResponse r;
    r.status = 202;
    if (copy_plan_.end != CopyPlan::End::NoMonitor) {
      const std::string mid = "cp" + core::random_id(12);
      monitors_[mid] = Monitor{copy_plan_, 0};
      r.headers = {{"Location", content_.origin() + "/monitor/" + mid}};
    }
    return r;
  }
  return graph_error(400, "invalidRequest", "Unsupported request.");
}

FakeResponse FakeOneDrive::children_page(const FakeRequest& request, const std::string& id) {
  // mu_ held.
  const auto top = request.param("$top");
  if (!top || request.param("$select") != std::string(kItemFields) || request.param("select"))
    return graph_error(400, "BadRequest", "Children take $top and $select.");
  const std::size_t page = std::min<std::size_t>(std::stoul(*top), options_.page_size);
  const std::size_t skip = request.param("$skiptoken") ? std::stoul(*request.param("$skiptoken")) : 0;
  if (!items_.at(id).folder) return FakeResponse::json(200, "{\"value\":[]}");
  std::vector<const FakeOneDriveItem*> kids;
  for (const auto& [k, i] : items_)
    if (i.parent == id) kids.push_back(&i);
  std::sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "{\"value\":[";
  for (std::size_t i = skip; i < kids.size() && i < skip + page; ++i) out += (i > skip ? "," : "") + json_item(*kids[i]);
  out += "]";
  if (skip + page < kids.size())
    out += ",\"@odata.nextLink\":\"" + api_.origin() + std::string(kBase) + "/items/" + id + "/children?$top=" + *top +
           "&$select=" + std::string(kItemFields) + "&$skiptoken=" + std::to_string(skip + page) + "\"";
  return FakeResponse::json(200, out + "}");
}

FakeResponse FakeOneDrive::serve_content(FakeRequest& request) {
  if (request.header("Authorization")) return graph_error(401, "unauthenticated", "This address takes no bearer token.");
  if (request.path.starts_with("/upload/")) return upload_piece(request, request.path.substr(8));
  if (request.path.starts_with("/monitor/") && request.method == "GET") return poll_monitor(request.path.substr(9));
  if (!request.path.starts_with("/download/") || request.method != "GET") return not_found();
  std::lock_guard lock(mu_);
  auto key = download_keys_.find(request.param("key").value_or(""));
  const std::string id = request.path.substr(10);
  FakeOneDriveItem* file = item(id);
  if (key == download_keys_.end() || key->second != id || file == nullptr) return not_found();
  FakeResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.shared = file->content ? file->content : std::make_shared<const std::string>();
  r.length = r.shared->size();
  if (auto range = request.header("Range")) {
    auto span = parse_byte_range(*range, r.shared->size());
    if (span && span->first > span->second) return graph_error(416, "invalidRange", "Range not satisfiable.");
    if (span) {
      r.status = 206;
      r.offset = span->first;
      r.length = span->second - span->first + 1;
    }
  }
  return r;
}

FakeResponse FakeOneDrive::upload_piece(FakeRequest& request, const std::string& session_id) {
  std::shared_ptr<std::string> content;
  std::uint64_t expected = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return graph_error(404, "itemNotFound", "No such upload session.");
    content = it->second.content;
    expected = it->second.received;
  }
  auto range = parse_content_range(request.header("Content-Range").value_or(""));
  if (request.method != "PUT" || !range || (*range)[0] != expected || (*range)[1] < (*range)[0] ||
      (*range)[1] >= (*range)[2] || request.content_length != (*range)[1] - (*range)[0] + 1)
    return graph_error(400, "invalidRange", "The piece does not follow on from the last.");
  if (!request.read_body([&](std::string_view piece) {
        if (options_.keep_content) content->append(piece);
      }))
    return graph_error(400, "invalidRequest", "The piece ended early.");
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return graph_error(404, "itemNotFound", "No such upload session.");
  Session& s = it->second;
  if (s.length != 0 && s.length != (*range)[2]) return graph_error(400, "invalidRange", "The total changed.");
  s.length = (*range)[2];
  s.received = (*range)[1] + 1;
  if (s.received < s.length)
    return FakeResponse::json(202, "{\"nextExpectedRanges\":[\"" + std::to_string(s.received) + "-\"]}");
  const Session done = s;
  sessions_.erase(it);
  if (item(done.parent) == nullptr) return not_found();
  const std::string id = put_file(done.parent, done.name, done.content, done.length);
  return FakeResponse::json(201, json_item(items_[id]));
}

FakeResponse FakeOneDrive::poll_monitor(const std::string& monitor_id) {
  std::lock_guard lock(mu_);
  auto it = monitors_.find(monitor_id);
  if (it == monitors_.end()) return not_found();
  Monitor& m = it->second;
  if (m.polls++ < m.plan.in_progress || m.plan.end == CopyPlan::End::Never)
    return FakeResponse::json(202, "{\"status\":\"inProgress\",\"percentageComplete\":50.0}");
  switch (m.plan.end) {
    case CopyPlan::End::Failed: {
      core::json::Writer w;
      w.begin_object();
      w.member("status", "failed");
      w.key("error");
      w.begin_object();
      w.member("code", "copyFailed");
      w.member("message", m.plan.failure);
      w.end_object();
      w.end_object();
      return FakeResponse::json(200, w.take());
    }
    case CopyPlan::End::SeeOther:
    {
      FakeResponse r;
      r.status = 303;
      r.headers = {{"Location", api_.origin() + std::string(kBase) + "/items/ROOT01"}};
      return r;
    }
    default:
      return FakeResponse::json(200, "{\"status\":\"completed\",\"resourceId\":\"x\"}");
  }
}

}  // namespace fakes
