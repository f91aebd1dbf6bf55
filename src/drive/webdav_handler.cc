#include "drive/webdav_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/helpers.h"
#include "core/random.h"
#include "core/unicode.h"
#include "drive/webdav_text.h"
#include "drive/webdav_xml.h"
#include "drive/xml_reader.h"
#include "platform/file_util.h"
#include "settings/log.h"

namespace drive {
namespace {

// A PROPPATCH body is read up to this size; the rest is drained unread.
constexpr std::size_t kProppatchLimit = 1024 * 1024;
// A request whose handling takes this long is logged.
constexpr auto kSlowRequest = std::chrono::seconds(20);

constexpr std::string_view kAllowedMethods =
    "OPTIONS, PROPFIND, PROPPATCH, GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, LOCK, UNLOCK";

std::string_view trimmed(std::string_view text) { return core::trim_white_space(text); }

DavResponse status_only(std::uint16_t status) { return DavResponse{status, {}, EmptyBody{}}; }

// "opaquelocktoken:" and a fresh random 128-bit number in 32 lower-case hexadecimal digits.
std::string new_lock_token() {
  std::uint8_t bytes[16];
  core::random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "opaquelocktoken:";
  for (std::uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The Last-Modified value: a missing time (0) shows as one second after 1970 began.
void add_last_modified(HeaderList& headers, std::int64_t modified) {
  if (auto date = http_date(modified == 0 ? 1 : modified)) headers.emplace_back("Last-Modified", *date);
}

// The validators of a file's answer: Last-Modified, then its entity tag when it has one.
void add_validators(HeaderList& headers, const StorageEntry& entry) {
  add_last_modified(headers, entry.modified);
  if (!entry.etag.empty()) headers.emplace_back("ETag", entry.etag);
}

// The entity tags of an If-Match or If-None-Match value ("*" stands alone); weak ones keep "W/".
std::vector<std::string_view> entity_tags(std::string_view value) {
  std::vector<std::string_view> tags;
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == ',')) ++at;
    if (at >= value.size()) break;
    const std::size_t start = at;
    if (value.substr(at, 2) == "W/") at += 2;
    if (at < value.size() && value[at] == '"') {
      const std::size_t close = value.find('"', at + 1);
      at = close == std::string_view::npos ? value.size() : close + 1;
    } else {
      while (at < value.size() && value[at] != ',') ++at;
    }
    tags.push_back(core::trim_white_space(value.substr(start, at - start)));
  }
  return tags;
}

// Strong comparison: both tags strong and the same; weak comparison ignores "W/".
bool same_tag(std::string_view a, std::string_view b, bool weak) {
  const bool a_weak = a.starts_with("W/"), b_weak = b.starts_with("W/");
  if (!weak && (a_weak || b_weak)) return false;
  if (a_weak) a.remove_prefix(2);
  if (b_weak) b.remove_prefix(2);
  return !a.empty() && a == b;
}

bool any_tag_matches(std::string_view value, const StorageEntry& current, bool weak) {
  for (std::string_view tag : entity_tags(value))
    if (tag == "*" || same_tag(tag, current.etag, weak)) return true;
  return false;
}

// Up to `limit` bytes of the body; more stay for the drain.
core::Result<std::string> read_prefix(ByteReader& body, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    auto n = body.read(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + filled, limit - filled));
    if (!n) return n.error();
    if (*n == 0) break;
    filled += *n;
  }
  text.resize(filled);
  return text;
}

std::string child_path(std::string_view parent, std::string_view name) {
  std::string path(parent);
  path += '/';
  path += name;
  return path;
}

// The parent of a storage path ("" for the top folder's children), from its segments.
std::optional<std::string> parent_path(std::string_view path) {
  auto segments = split_storage_path(path, NameRule::ThisSystem);
  if (!segments || segments->empty()) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) parent += "/" + (*segments)[i];
  return parent;
}

// A name beside `path` for an item under construction (hidden from the shared folders' listings).
std::string sibling_temp_path(std::string_view path) {
  return child_path(parent_path(path).value_or(""), platform::new_replacement_temp_name());
}

bool copy_instead(core::ErrorKind kind) {
  return kind == core::ErrorKind::Unsupported || kind == core::ErrorKind::CrossesDevices;
}

// The authority of an absolute URL ("host:port"), or none for a path.
std::optional<std::string_view> url_authority(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// What a GET of a file answers, for a file of `size` bytes.
struct RangePlan {
  std::uint16_t status = 200;
  std::optional<std::string> content_range;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool unsatisfiable = false;  // 416: no body
};

RangePlan plan_range(std::optional<std::string_view> range_header, std::uint64_t size) {
  RangePlan plan;
  plan.length = size;
  const auto range = range_header ? parse_range(*range_header, size) : std::nullopt;
  if (range) {
    plan.start = range->first;
    plan.length = range->second - range->first + 1;
    plan.status = 206;
    plan.content_range =
        "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) + "/" + std::to_string(size);
  } else if (range_header && size > 0) {
    const std::string_view value = trimmed(*range_header);
    if (value.starts_with("bytes=") && value.find(',') == std::string_view::npos) {
      plan.status = 416;
      plan.content_range = "bytes */" + std::to_string(size);
      plan.unsatisfiable = true;
      plan.length = 0;
    }
  }
  return plan;
}

// The multistatus document of a PROPFIND, made entry by entry as it is sent: a folder of any size
// costs its entry list, never its whole document. The length is counted beforehand by making each
// entry once.
class PropfindBody final : public ByteReader {
 public:
  PropfindBody(std::string first_entry, std::string prefix, std::string path, std::vector<StorageEntry> children)
      : prefix_(std::move(prefix)), path_(std::move(path)), children_(std::move(children)) {
    pending_ = std::string(kXmlDeclaration);
    pending_ += kMultistatusOpen;
    pending_ += first_entry;
  }

  std::uint64_t length() const {
    std::uint64_t total = pending_.size() + kMultistatusClose.size();
    for (const auto& child : children_) total += child_xml(child).size();
    return total;
  }

  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      if (at_ == pending_.size()) {
        if (next_ < children_.size()) {
          pending_ = child_xml(children_[next_++]);
        } else if (!closed_) {
          pending_ = std::string(kMultistatusClose);
          closed_ = true;
        } else {
          break;
        }
        at_ = 0;
      }
      const std::size_t n = std::min(buffer.size() - filled, pending_.size() - at_);
      std::memcpy(buffer.data() + filled, pending_.data() + at_, n);
      filled += n;
      at_ += n;
    }
    return filled;
  }

 private:
  std::string child_xml(const StorageEntry& child) const {
    return propfind_entry_xml(href_for_path(prefix_, child_path(path_, child.name), child.is_dir), child, std::nullopt);
  }

  std::string prefix_;
  std::string path_;
  std::vector<StorageEntry> children_;
  std::string pending_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// One request on its way through the handler.
class Exchange {
 public:
  Exchange(const DavRequest& request, ByteReader& body, DriveStorage& storage, std::string_view prefix,
           const WebdavContext& context, std::string path)
      : request_(request), body_(body), storage_(storage), prefix_(prefix), context_(context), path_(std::move(path)) {}

  DavResponse run() {
    const auto start = context_.clock->now();
    DavResponse response = dispatch();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(context_.clock->now() - start);
    if (!answered_by_error_ && took >= kSlowRequest)
      log("[drive] " + request_.method + " 처리에 " + std::to_string(took.count()) + "초 걸렸습니다");
    return response;
  }

 private:
  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(context_.clock->wall_now().time_since_epoch()).count();
  }

  void log(const std::string& line) const {
    if (context_.log) context_.log(line);
    else settings::service_log(line);
  }

  // The answer to a storage error; every kind but NotFound is logged.
  DavResponse fail(const core::Error& error) {
    answered_by_error_ = true;
    const std::uint16_t status = error_status(error.kind);
    if (error.kind != core::ErrorKind::NotFound)
      log("[drive] " + core::peer_text(request_.method) + " 실패 (" + std::to_string(status) + "): " +
          core::peer_text(error.message));
    return status_only(status);
  }

  // A missing parent folder (or a file in its place) is a conflict with the tree, as clients expect
  // (they make the folders then); any other failure is answered by its kind.
  bool parent_missing(std::string_view path) {
    const auto parent = parent_path(path);
    if (!parent || parent->empty()) return false;
    auto entry = storage_.stat(*parent);
    return entry ? !entry->is_dir : entry.error().kind == core::ErrorKind::NotFound;
  }
  DavResponse fail_below(std::string_view path, const core::Error& error) {
    if (error.kind == core::ErrorKind::NotFound && parent_missing(path)) {
      answered_by_error_ = true;
      return status_only(409);
    }
    return fail(error);
  }

  // The answer a request's conditions give before it is carried out, if they stop it.
  std::optional<DavResponse> preconditions() {
    // If-Modified-Since is a condition of GET and HEAD only (RFC 9110, 13.1.3): elsewhere it is
    // ignored, and a PUT that carries only it is no conditional one.
    const bool get_or_head = request_.method == "GET" || request_.method == "HEAD";
    static constexpr std::string_view kConditions[] = {"If-Match", "If-None-Match", "If-Unmodified-Since",
                                                       "If-Modified-Since"};
    if (std::none_of(std::begin(kConditions), std::end(kConditions) - (get_or_head ? 0 : 1),
                     [&](std::string_view name) { return first_header(request_.headers, name).has_value(); }))
      return std::nullopt;
    std::optional<StorageEntry> current;
    if (auto entry = storage_.stat(path_)) current = std::move(*entry);
    else if (entry.error().kind != core::ErrorKind::NotFound) return fail(entry.error());
    // Conditions are weighed only where the answer without them would be a success: of a missing
    // item only a PUT can be one, and not below a missing folder (RFC 9110, 13.2.1).
    if (!current && (request_.method != "PUT" || parent_missing(path_))) return std::nullopt;
    evaluated_ = current;
    switch (evaluate_preconditions(request_, current)) {
      case Precondition::Proceed: return std::nullopt;
      case Precondition::Failed: return status_only(412);
      case Precondition::NotModified: {
        DavResponse response = status_only(304);
        add_validators(response.headers, *current);
        return response;
      }
    }
    return std::nullopt;
  }

  DavResponse dispatch() {
    const std::string& m = request_.method;
    if (m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "MOVE" || m == "COPY")
      if (auto stopped = preconditions()) return std::move(*stopped);
    if (m == "GET" || m == "HEAD") return get();
    if (m == "PUT") return put();
    if (m == "DELETE") {
      if (auto removed = storage_.remove(path_); !removed) return fail(removed.error());
      return status_only(204);
    }
    if (m == "MKCOL") {
      // A body would say what to make; none is understood.
      if (is_chunked(request_) || parse_content_length(request_).value_or(0) > 0) return status_only(415);
      if (storage_.stat(path_)) return status_only(405);
      if (auto made = storage_.mkdir(path_); !made) return fail_below(path_, made.error());
      return status_only(201);
    }
    if (m == "MOVE" || m == "COPY") return move_or_copy(m == "MOVE");
    if (m == "LOCK") return lock();
    if (m == "UNLOCK") return status_only(204);
    if (m == "PROPFIND") return propfind();
    if (m == "PROPPATCH") return proppatch();
    return status_only(405);
  }

  DavResponse get() {
    const bool head = request_.method == "HEAD";
    auto entry = storage_.stat(path_);
    if (!entry) return fail(entry.error());
    DavResponse response;
    if (entry->is_dir) {
      auto children = storage_.list(path_);
      if (!children) return fail(children.error());
      std::string listing;
      for (const auto& child : *children) {
        if (!listing.empty()) listing += '\n';
        listing += core::lossy_utf8(child.name);
        if (child.is_dir) listing += '/';
      }
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      add_last_modified(response.headers, entry->modified);
      response.body = std::move(listing);
      return response;
    }
    const auto range_header = first_header(request_.headers, "Range");
    RangePlan plan;
    // The validators of the file answered: the one opened, where the body comes from one.
    StorageEntry validators = *entry;
    if (head) {
      plan = plan_range(if_range_holds(request_, *entry, wall_seconds()) ? range_header : std::nullopt, entry->size);
      response.body = StreamBody{std::make_unique<StringReader>(""), 0};
    } else {
      // The length and the bytes come from the one file opened, also while it is being replaced.
      auto opened = storage_.open_file(path_, [&](const StorageEntry& file) -> std::optional<ByteSpan> {
        // A Range whose If-Range no longer names this file would splice bytes of two versions:
        // the whole file goes instead.
        plan = plan_range(if_range_holds(request_, file, wall_seconds()) ? range_header : std::nullopt, file.size);
        if (plan.unsatisfiable || plan.length == 0) return std::nullopt;
        return ByteSpan{plan.start, plan.length};
      });
      if (!opened) return fail(opened.error());
      validators = opened->entry;
      if (opened->reader) response.body = StreamBody{std::move(opened->reader), plan.length};
      else if (!plan.unsatisfiable) response.body = StreamBody{std::make_unique<StringReader>(""), 0};
    }
    response.status = plan.status;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.headers.emplace_back("Accept-Ranges", "bytes");
    add_validators(response.headers, validators);
    if (plan.content_range) response.headers.emplace_back("Content-Range", *plan.content_range);
    if (plan.unsatisfiable) {
      response.body = EmptyBody{};
      return response;
    }
    if (head) response.headers.emplace_back("Content-Length", std::to_string(plan.length));
    return response;
  }

  DavResponse put() {
    // A PUT carrying a part of a file is not applied: storing the part as the whole file would
    // lose the rest (RFC 9110, section 14.5). Nothing is read or changed.
    if (first_header(request_.headers, "Content-Range")) return status_only(400);
    const bool existed = evaluated_ ? evaluated_->has_value() : storage_.stat(path_).ok();
    std::optional<std::uint64_t> length;
    if (!is_chunked(request_)) length = parse_content_length(request_).value_or(0);
    if (evaluated_) {
      // Decided again when the file is replaced: a write that overtook this one while its body
      // came in is not lost.
      auto written = storage_.write_if_unchanged(path_, body_, length, *evaluated_);
      if (!written) return fail_below(path_, written.error());
      if (*written == WriteOutcome::Changed) return status_only(412);
    } else if (auto written = storage_.write(path_, body_, length); !written) {
      return fail_below(path_, written.error());
    }
    return status_only(existed ? 204 : 201);
  }

  DavResponse move_or_copy(bool move) {
    const auto destination_header = first_header(request_.headers, "Destination");
    if (!destination_header || destination_header->find('#') != std::string_view::npos) return status_only(400);
    // Another server's URL cannot be reached from here.
    if (const auto authority = url_authority(*destination_header)) {
      const auto host = first_header(request_.headers, "Host");
      if (host && !core::ascii_iequals(*authority, trimmed(*host))) return status_only(502);
    }
    const auto destination = strip_mount_prefix(percent_decode_bytes(request_path(*destination_header)), prefix_);
    if (!destination) return status_only(400);
    const auto overwrite_header = first_header(request_.headers, "Overwrite");
    const bool overwrite = !overwrite_header || !core::ascii_iequals(trimmed(*overwrite_header), "F");
    const auto depth_header = first_header(request_.headers, "Depth");
    const bool whole_tree = move || !depth_header || trimmed(*depth_header) != "0";

    // Before anything is changed: a destination that is the source itself would be replaced as the
    // "existing" destination, and one inside the other would lose the source or copy without end.
    auto relation = storage_.relation(path_, *destination);
    if (!relation) return fail(relation.error());
    if (*relation == PathRelation::Same) return fail(core::permission_denied("원본과 대상이 같은 항목입니다"));
    if (*relation == PathRelation::Nested) return status_only(409);
    if (parent_missing(*destination)) return status_only(409);

    bool existed = storage_.stat(*destination).ok();
    if (existed && !overwrite) return status_only(412);
    if (!move) {
      if (auto placed = copy_and_install(*destination, existed, whole_tree); !placed)
        return fail_below(*destination, placed.error());
      return status_only(existed ? 204 : 201);
    }
    // One rename where one can do it: a move that a crash interrupts is either done or not begun.
    // A file over a file replaces it in that one step; an exchange (a folder over a folder, where a
    // rename cannot replace) takes the old destination on from the source's name to a hidden one
    // in the same step, and it goes from there.
    const std::string aside = sibling_temp_path(path_);
    OverExisting over = over_existing(path_, *destination, existed);
    auto moved = storage_.rename_in_one_step(path_, *destination, over, aside);
    // What stood at the destination may change between the look and the rename: made meanwhile
    // (overwriting it was allowed), or gone meanwhile (a plain rename then, not a 404).
    const bool made_meanwhile = !existed && !moved && moved.error().kind == core::ErrorKind::AlreadyExists;
    const bool gone_meanwhile = existed && !moved && moved.error().kind == core::ErrorKind::NotFound;
    if (made_meanwhile || gone_meanwhile) {
      existed = made_meanwhile;
      over = over_existing(path_, *destination, existed);
      moved = storage_.rename_in_one_step(path_, *destination, over, aside);
    }
    if (moved) {
      if (over == OverExisting::Exchange) discard(aside);
      return status_only(existed ? 204 : 201);
    }
    if (moved.error().kind == core::ErrorKind::CrossesDevices) return move_across(*destination, existed);
    if (moved.error().kind != core::ErrorKind::Unsupported) return fail_below(*destination, moved.error());
    // A storage without such a rename: an existing destination steps aside first, and comes back
    // when the source cannot take its name.
    if (auto placed = install_through_aside(path_, *destination, existed); !placed) {
      if (copy_instead(placed.error().kind)) return move_across(*destination, existed);
      return fail(placed.error());
    }
    return status_only(existed ? 204 : 201);
  }

  // A move that one rename cannot do: copy, then remove the source. Whatever would keep the source
  // from going is found before anything changes. The source then steps aside under a hidden name of
  // the program's (recorded as its own) and goes from there: a crash while it is being removed
  // leaves no half source that a repeated MOVE would put over the whole copy, and the next start
  // removes the rest. When it cannot step aside, it stays whole beside the copy and the answer says
  // so.
  DavResponse move_across(const std::string& destination, bool existed) {
    if (auto removable = storage_.removable(path_); !removable) return fail(removable.error());
    if (auto placed = copy_and_install(destination, existed, true); !placed) return fail_below(destination, placed.error());
    const std::string hidden = sibling_temp_path(path_);
    if (auto hid = storage_.rename(path_, hidden); !hid) {
      answered_by_error_ = true;
      const std::uint16_t status = error_status(hid.error().kind);
      log("[drive] MOVE: 대상에 옮겼지만 원본을 지우지 못했습니다 (" + core::peer_text(hid.error().message) + ")");
      const auto left = storage_.stat(path_);
      const bool folder = left && left->is_dir;
      return xml_response(207, propfind_document({"<D:response><D:href>" + xml_escape(href_for_path(prefix_, path_, folder)) +
                                                  "</D:href><D:status>HTTP/1.1 " + std::to_string(status) + " " +
                                                  reason_phrase(status) + "</D:status><D:responsedescription>" +
                                                  xml_text("옮긴 항목은 모두 대상에 있지만 원본을 지우지 못했습니다") +
                                                  "</D:responsedescription></D:response>"}));
    }
    if (auto removed = storage_.remove(hidden); !removed)
      log("[drive] MOVE: 옮긴 원본을 다 지우지 못해 다음 시작 때 지웁니다 (" + core::peer_text(removed.error().message) + ")");
    return status_only(existed ? 204 : 201);
  }

  // Removes an item that nobody asked to keep, from the hidden name it already has (no listing
  // shows it half removed), unless the storage removed it already.
  void discard(const std::string& hidden) {
    if (auto removed = storage_.remove(hidden); !removed && removed.error().kind != core::ErrorKind::NotFound)
      log("[drive] " + request_.method + ": 바뀐 대상의 옛 내용을 지우지 못했습니다 (" +
          core::peer_text(removed.error().message) + ")");
  }

  // Copies the source to a temporary name beside `destination`, then puts it in place.
  core::Status copy_and_install(const std::string& destination, bool existed, bool whole_tree) {
    const std::string temp = sibling_temp_path(destination);
    auto placed = copy_tree(storage_, path_, storage_, temp, whole_tree);
    if (placed) placed = install(temp, destination, existed);
    if (!placed) (void)storage_.remove(temp);
    return placed;
  }

  // How a rename of `from` to `to` meets what is there: a file replaces a file in the one step;
  // anything else with a folder on either side trades places.
  OverExisting over_existing(const std::string& from, const std::string& to, bool existed) {
    if (!existed) return OverExisting::Refuse;
    auto source = storage_.stat(from);
    auto target = storage_.stat(to);
    const bool files = source && target && !source->is_dir && !target->is_dir;
    return files ? OverExisting::ReplaceFile : OverExisting::Exchange;
  }

  // Renames `from` (a hidden name beside `to`) to `to`: in one step where the storage can (a file
  // replacing a file; an exchange where a folder is involved, whose old item then has the hidden
  // name and goes from there), else through an aside name.
  core::Status install(const std::string& from, const std::string& to, bool existed) {
    const OverExisting over = over_existing(from, to, existed);
    auto one_step = storage_.rename_in_one_step(from, to, over, "");
    if (one_step) {
      if (over == OverExisting::Exchange) discard(from);
      return {};
    }
    if (one_step.error().kind != core::ErrorKind::Unsupported) return one_step;
    return install_through_aside(from, to, existed);
  }

  // Renames `from` to `to`; an existing `to` is first renamed aside, comes back when the rename
  // fails, and is removed only once the new item stands in its place.
  core::Status install_through_aside(const std::string& from, const std::string& to, bool existed) {
    if (!existed) return storage_.rename(from, to);
    const std::string aside = sibling_temp_path(to);
    QM_TRY(storage_.rename(to, aside));
    if (auto renamed = storage_.rename(from, to); !renamed) {
      if (auto back = storage_.rename(aside, to); !back)
        log("[drive] " + request_.method + ": 대상을 되돌리지 못해 " + core::peer_text(aside) + "에 남겼습니다 (" +
            core::peer_text(back.error().message) + ")");
      return renamed;
    }
    discard(aside);
    return {};
  }

  DavResponse lock() {
    bool existed = true;
    if (auto entry = storage_.stat(path_); !entry) {
      // Only a missing item is created: any other failure must not empty an existing file.
      if (entry.error().kind != core::ErrorKind::NotFound) return fail(entry.error());
      StringReader empty("");
      if (auto made = storage_.write(path_, empty, 0); !made) return fail_below(path_, made.error());
      existed = false;
    }
    const std::string token = new_lock_token();
    DavResponse response = xml_response(existed ? 200 : 201, lock_document(token));
    response.headers.emplace_back("Lock-Token", "<" + token + ">");
    return response;
  }

  DavResponse propfind() {
    const auto depth_header = first_header(request_.headers, "Depth");
    const std::string_view depth = depth_header ? core::trim_white_space(*depth_header) : "1";
    // A whole tree in one answer is refused, as the standard lets a server do: a client lists
    // folder by folder.
    if (core::ascii_iequals(depth, "infinity"))
      return xml_response(403, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                               "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
    if (depth != "0" && depth != "1") return status_only(400);
    // Whatever properties a client asks for, every one is answered; but a body that is not XML is a
    // request this server cannot read.
    auto asked = read_prefix(body_, kProppatchLimit);
    if (!asked) return fail(asked.error());
    if (!core::trim_white_space(*asked).empty() && !well_formed_xml(*asked)) return status_only(400);
    auto entry = storage_.stat(path_);
    if (!entry) return fail(entry.error());
    auto segments = split_storage_path(path_, NameRule::ThisSystem);
    if (!segments) return fail(segments.error());
    const std::optional<Quota> quota = segments->empty() ? storage_.quota() : std::nullopt;
    std::string first = propfind_entry_xml(href_for_path(prefix_, path_, entry->is_dir), *entry, quota);
    std::vector<StorageEntry> children;
    if (entry->is_dir && depth != "0") {
      auto listed = storage_.list(path_);
      if (!listed) return fail(listed.error());
      children = std::move(*listed);
    }
    auto body = std::make_unique<PropfindBody>(std::move(first), std::string(prefix_), path_, std::move(children));
    const std::uint64_t length = body->length();
    DavResponse response = xml_response(207, "");
    response.body = StreamBody{std::move(body), length};
    return response;
  }

  DavResponse proppatch() {
    auto text = read_prefix(body_, kProppatchLimit);
    if (!text) return fail(text.error());
    if (!core::is_valid_utf8(*text)) return fail(core::invalid_data("요청 본문이 UTF-8이 아닙니다"));
    if (auto entry = storage_.stat(path_); !entry) return fail(entry.error());
    return xml_response(207, proppatch_response(href_for_path(prefix_, path_, false), *text));
  }

  const DavRequest& request_;
  ByteReader& body_;
  DriveStorage& storage_;
  std::string_view prefix_;
  const WebdavContext& context_;
  std::string path_;
  bool answered_by_error_ = false;
  // The item the request's conditions were weighed against (none inside: it did not exist), when
  // they were.
  std::optional<std::optional<StorageEntry>> evaluated_;
};

}  // namespace

std::uint16_t error_status(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::NotFound: return 404;
    case core::ErrorKind::PermissionDenied: return 403;
    case core::ErrorKind::AlreadyExists: return 405;
    case core::ErrorKind::InvalidInput: return 400;
    case core::ErrorKind::IsFolder: return 405;
    case core::ErrorKind::NameTooLong: return 414;
    case core::ErrorKind::NoSpace: return 507;
    case core::ErrorKind::LinkLoop: return 508;
    default: return 502;
  }
}

Precondition evaluate_preconditions(const DavRequest& request, const std::optional<StorageEntry>& current) {
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  const auto if_match = first_header(request.headers, "If-Match");
  if (if_match) {
    if (!current || !any_tag_matches(*if_match, *current, false)) return Precondition::Failed;
  } else if (auto since = first_header(request.headers, "If-Unmodified-Since")) {
    const auto date = parse_http_date(*since);
    if (date && current && current->modified > *date) return Precondition::Failed;
  }
  const auto if_none_match = first_header(request.headers, "If-None-Match");
  if (if_none_match) {
    if (current && any_tag_matches(*if_none_match, *current, true))
      return get_or_head ? Precondition::NotModified : Precondition::Failed;
  } else if (get_or_head) {
    if (auto since = first_header(request.headers, "If-Modified-Since")) {
      const auto date = parse_http_date(*since);
      if (date && current && current->modified <= *date) return Precondition::NotModified;
    }
  }
  return Precondition::Proceed;
}

bool if_range_holds(const DavRequest& request, const StorageEntry& current, std::int64_t now) {
  const auto if_range = first_header(request.headers, "If-Range");
  if (!if_range) return true;
  const std::string_view value = core::trim_white_space(*if_range);
  if (value.starts_with("\"") || value.starts_with("W/")) return same_tag(value, current.etag, false);
  const auto date = parse_http_date(value);
  // The change lies somewhere in the second `modified` names: a whole second has passed since
  // only from the start of the second after next.
  return date && current.modified != 0 && *date == current.modified && now >= current.modified + 2;
}

std::string request_path(std::string_view target) {
  if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

std::optional<std::string> strip_mount_prefix(std::string_view path, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return std::string(path);
  if (path == prefix) return std::string();
  if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')
    return std::string(path.substr(prefix.size()));
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  value = trimmed(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view text) { return core::parse_unsigned(trimmed(text)); };
  const std::string_view first = trimmed(value.substr(0, dash));
  const std::string_view second = trimmed(value.substr(dash + 1));
  std::uint64_t start;
  std::uint64_t end = size - 1;
  if (first.empty()) {
    auto suffix = number(second);
    if (!suffix) return std::nullopt;
    start = *suffix > size ? 0 : size - *suffix;
  } else {
    auto a = number(first);
    if (!a) return std::nullopt;
    start = *a;
    if (!second.empty()) {
      auto b = number(second);
      if (!b) return std::nullopt;
      end = std::min(*b, size - 1);
    }
  }
  if (start >= size || end < start) return std::nullopt;
  return std::make_pair(start, end);
}

core::Status copy_tree(DriveStorage& source, std::string_view source_path, DriveStorage& destination,
                       std::string_view destination_path, bool whole_tree) {
  std::optional<core::Result<StorageEntry>> first;
  if (!whole_tree) first = source.stat(source_path);
  // A file is copied whole whatever the depth: the storage's own copy keeps its mode and times.
  if (&source == &destination && (whole_tree || (*first && !(*first)->is_dir))) {
    auto copied = source.copy(source_path, destination_path);
    if (copied || copied.error().kind != core::ErrorKind::Unsupported) return copied;
  }
  auto entry = first ? std::move(*first) : source.stat(source_path);
  if (!entry) return entry.error();
  if (entry->is_dir) {
    if (auto made = destination.mkdir(destination_path); !made && made.error().kind != core::ErrorKind::AlreadyExists)
      return made;
    if (!whole_tree) return {};
    auto children = source.list(source_path);
    if (!children) return children.error();
    for (const auto& child : *children) {
      if (child.is_dir && child.is_link) continue;  // may lead back up: never descended through
      QM_TRY(copy_tree(source, child_path(source_path, child.name), destination,
                       child_path(destination_path, child.name)));
    }
    return {};
  }
  auto reader = source.read(source_path, 0, std::nullopt);
  if (!reader) return reader.error();
  return destination.write(destination_path, **reader, entry->size);
}

DavResponse handle_webdav(const DavRequest& request, ByteReader& body, DriveStorage& storage,
                          std::string_view mount_prefix, const WebdavContext& context) {
  std::string path = percent_decode_bytes(request_path(request.target));
  if (request.method == "OPTIONS")
    return DavResponse{200,
                       {{"DAV", "1, 2"}, {"MS-Author-Via", "DAV"}, {"Allow", std::string(kAllowedMethods)}},
                       EmptyBody{}};
  // A fragment is never sent by a client; cutting it off would act on another resource.
  if (request.target.find('#') != std::string::npos) return status_only(400);
  auto below = strip_mount_prefix(path, mount_prefix);
  if (!below) return status_only(404);
  return Exchange(request, body, storage, mount_prefix, context, std::move(*below)).run();
}

void serve_http(engine::SecureStream stream, DriveStorage& storage, std::string_view mount_prefix,
                const WebdavContext& context, const HttpTimeouts& timeouts, HttpWatch* watch) {
  serve_http_requests(
      std::move(stream),
      [&](const DavRequest& request, ByteReader& body) { return handle_webdav(request, body, storage, mount_prefix, context); },
      timeouts, watch);
}

}  // namespace drive
