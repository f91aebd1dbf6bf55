// The WebDAV methods of a drive-share connection (classes 1 and 2): OPTIONS, GET, HEAD, PUT, DELETE,
// MKCOL, MOVE, COPY, LOCK, UNLOCK, PROPFIND and PROPPATCH, each turned into calls on a DriveStorage
// and into one answer. Locks are answered but never recorded or enforced; properties are never
// stored. Every storage error becomes a status (status_for_error), and every failure but "not
// found" is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "drive/drive_storage.h"
#include "drive/http_server.h"

namespace drive {

struct WebdavContext {
  // Writes the failure and slow-request lines; empty: settings::service_log.
  std::function<void(std::string_view)> log;
  // Times the slow-request line; must outlive the calls.
  const core::Clock* clock = &core::system_clock();
};

// Answers one request. Never fails: every error is part of the answer.
DavResponse handle_webdav(const DavRequest& request, ByteReader& body, DriveStorage& storage,
                          std::string_view mount_prefix, const WebdavContext& context = {});

// The HTTP server of one connection with the WebDAV methods on `storage` (lent for the connection).
void serve_http(engine::SecureStream stream, DriveStorage& storage, std::string_view mount_prefix,
                const WebdavContext& context = {}, const HttpTimeouts& timeouts = {}, HttpWatch* watch = nullptr);

// The path part of a request target: an absolute URL loses its scheme and authority ("/" when
// nothing follows), then everything from the first '?' or '#' goes. (handle_webdav refuses a
// target with a '#' before it gets here: a fragment is never sent by a client.)
std::string request_path(std::string_view target);
// The path below the mount prefix (taken without its trailing '/'): "" for the prefix itself, the
// rest from its '/' on below it, the path unchanged for an empty prefix; none outside the prefix.
std::optional<std::string> strip_mount_prefix(std::string_view path, std::string_view prefix);
// One inclusive byte range ("bytes=a-b", "bytes=a-", "bytes=-n") within a file of `size` bytes, or
// none: several ranges, another unit, an empty file, a start at or past the end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);
// The outcome of a request's conditions (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since) against the target's current state (none: it does not exist), evaluated in
// RFC 9110's order (13.2.2): Failed is 412, NotModified is 304 (GET and HEAD only).
enum class Precondition { Proceed, NotModified, Failed };
Precondition evaluate_preconditions(const DavRequest& request, const std::optional<StorageEntry>& current);
// Whether a GET's Range applies under its If-Range: always without one; with an entity tag, when it
// is the file's strong tag; with a date, when it is exactly the file's modification time and that
// date is a strong validator: the file changed at least a whole second before `now` (Unix seconds,
// the host's own clock), so the second it names holds no other version of the file that the client
// may have seen (RFC 9110, 8.8.2.2).
bool if_range_holds(const DavRequest& request, const StorageEntry& current, std::int64_t now);

// NotFound 404, PermissionDenied 403, AlreadyExists 405, InvalidInput 400, IsFolder 405 (a PUT
// onto a folder), NameTooLong 414, NoSpace 507, LinkLoop 508, any other kind 502.
std::uint16_t error_status(core::ErrorKind kind);

// Copies a file or a folder tree, folder by folder in listed order; a folder alone without
// `whole_tree`. A folder reached through a link is left out, so a link to a folder above never
// makes the copy endless. With one storage on both sides its own copy is tried first; Unsupported
// from it means copying through read and write. The first error stops the copy; what was copied
// stays (MOVE and COPY copy to a temporary name and remove it then).
core::Status copy_tree(DriveStorage& source, std::string_view source_path, DriveStorage& destination,
                       std::string_view destination_path, bool whole_tree = true);

}  // namespace drive
