#include "drive/webdav_xml.h"

#include <unordered_set>

#include "core/unicode.h"
#include "drive/webdav_text.h"
#include "drive/xml_reader.h"

namespace drive {
namespace {

// 2000-01-01T00:00:00Z, shown for an entry without a time.
constexpr std::int64_t kNoTimeDate = 946'684'800;

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

std::string propfind_entry_xml(std::string_view href, const StorageEntry& entry, const std::optional<Quota>& quota) {
  std::string out = "<D:response><D:href>" + xml_escape(href) + "</D:href><D:propstat><D:prop>";
  out += "<D:displayname>" + xml_text(entry.name) + "</D:displayname>";
  if (entry.is_dir) {
    out += "<D:resourcetype><D:collection/></D:resourcetype>";
  } else {
    out += "<D:resourcetype/><D:getcontentlength>" + std::to_string(entry.size) +
           "</D:getcontentlength><D:getcontenttype>application/octet-stream</D:getcontenttype>";
  }
  if (auto date = http_date(entry.modified != 0 ? entry.modified : kNoTimeDate))
    out += "<D:getlastmodified>" + *date + "</D:getlastmodified>";
  // A tag is its quotes around hexadecimal digits and dashes: nothing in it needs escaping, and
  // clients compare it with the ETag header byte for byte.
  if (!entry.etag.empty()) out += "<D:getetag>" + entry.etag + "</D:getetag>";
  if (quota) {
    const std::uint64_t used = quota->total >= quota->available ? quota->total - quota->available : 0;
    out += "<D:quota-available-bytes>" + std::to_string(quota->available) + "</D:quota-available-bytes>";
    out += "<D:quota-used-bytes>" + std::to_string(used) + "</D:quota-used-bytes>";
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  return out;
}

std::string propfind_document(const std::vector<std::string>& entries) {
  std::string out(kXmlDeclaration);
  out += kMultistatusOpen;
  for (const auto& entry : entries) out += entry;
  out += kMultistatusClose;
  return out;
}

ProppatchRequest read_proppatch(std::string_view body) {
  enum class State { Outside, InProp, InProperty };
  ProppatchRequest request;
  State state = State::Outside;
  XmlReader reader(body);
  std::unordered_set<std::string_view> declared;  // the attribute names in request.namespaces
  for (;;) {
    XmlEvent event = reader.next();
    using Kind = XmlEvent::Kind;
    if (event.kind == Kind::Eof || event.kind == Kind::Error) break;
    if (event.kind == Kind::Start || event.kind == Kind::Empty) {
      for (const auto& attribute : event.attributes) {
        if (!attribute.name.starts_with("xmlns")) continue;
        if (declared.insert(attribute.name).second)
          request.namespaces.emplace_back(attribute.name, attribute_value(attribute.value));
      }
      const bool is_prop = core::ascii_iequals(local_name(event.name), "prop");
      if (is_prop) {
        state = event.kind == Kind::Start ? State::InProp : State::Outside;
      } else if (state == State::InProp) {
        request.properties.emplace_back(event.name);
        if (event.kind == Kind::Start) state = State::InProperty;
      }
    } else if (event.kind == Kind::End) {
      if (state == State::InProperty) state = State::InProp;
      if (core::ascii_iequals(local_name(event.name), "prop")) state = State::Outside;
    }
  }
  return request;
}

std::string proppatch_response(std::string_view href, std::string_view body) {
  const ProppatchRequest request = read_proppatch(body);
  std::string out(kXmlDeclaration);
  out += "<D:multistatus xmlns:D=\"DAV:\"";
  for (const auto& [name, value] : request.namespaces) {
    // The document declares its own D prefix.
    if (name == "xmlns:D") continue;
    out += " " + name + "=\"" + xml_escape(value) + "\"";
  }
  out += "><D:response><D:href>" + xml_escape(href) + "</D:href><D:propstat><D:prop>";
  for (const auto& property : request.properties) out += "<" + property + "/>";
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  return out;
}

std::string lock_document(std::string_view token) {
  std::string out(kXmlDeclaration);
  out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
         "<D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth><D:timeout>Second-3600</D:timeout>"
         "<D:locktoken><D:href>";
  out += xml_escape(token);
  out += "</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>";
  return out;
}

}  // namespace drive
