// The XML documents that the WebDAV handler sends (PROPFIND multistatus, PROPPATCH answer, lock
// document) and the reading of a PROPPATCH request body. Documents are built as text, in UTF-8,
// with the "DAV:" namespace under the prefix "D".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/drive_storage.h"

namespace drive {

// The XML declaration line every document starts with.
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// One <D:response> element of a PROPFIND answer for a resource at `href` (already an href, escaped
// here). A modification time of 0 shows as 1 January 2000; a time the HTTP date cannot show (the
// year 10000 on) leaves the getlastmodified element out. Quota elements only with a quota.
std::string propfind_entry_xml(std::string_view href, const StorageEntry& entry, const std::optional<Quota>& quota);
// The multistatus element's start and end tags.
inline constexpr std::string_view kMultistatusOpen = "<D:multistatus xmlns:D=\"DAV:\">";
inline constexpr std::string_view kMultistatusClose = "</D:multistatus>";
// The multistatus document around response elements.
std::string propfind_document(const std::vector<std::string>& entries);

// What a PROPPATCH body asks for: the namespace declarations (attribute name, value with its
// references resolved; the first value of a name wins) and the qualified names of the properties, in request order.
struct ProppatchRequest {
  std::vector<std::pair<std::string, std::string>> namespaces;
  std::vector<std::string> properties;
};
// Reads the body as a stream of XML events; the end of the text or the first malformed markup ends
// the reading, and what was read until then is the result.
ProppatchRequest read_proppatch(std::string_view body);
// The PROPPATCH answer for `href`: every requested property reported as set.
std::string proppatch_response(std::string_view href, std::string_view body);

// The LOCK answer holding a lock token.
std::string lock_document(std::string_view token);

}  // namespace drive
