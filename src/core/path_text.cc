#include "core/path_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "core/unicode.h"

namespace core {
namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Each UTF-16 unit's simple upper-case mapping, where that is one unit too.
std::string upper_by_units(std::string_view s) {
  if (!is_valid_utf8(s)) return ascii_upper(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = next_char(s, pos);
    if (c <= 0xFFFF) {
      const auto upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      if (upper <= 0xFFFF) c = upper;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string windows_path_without_prefix(std::string_view path) {
  std::string text(path);
  auto prefixed = [&](std::string_view tail) {
    return text.size() >= 4 && (text[0] == '\\' || text[0] == '/') && (text[1] == '\\' || text[1] == '/') &&
           (text[2] == '?' || text[2] == '.') && (text[3] == '\\' || text[3] == '/') &&
           starts_with_ascii_ci(std::string_view(text).substr(4), tail);
  };
  if (prefixed("UNC\\") || prefixed("UNC/")) return "\\\\" + text.substr(8);
  if (prefixed("")) return text.substr(4);
  return text;
}

std::string windows_path_key(std::string_view path) {
  // Only "\\?\" in backslashes hands the rest to the volume as written; "\\.\" and "//?/" are
  // resolved like any other path.
  const bool literal = path.starts_with("\\\\?\\");
  std::string text = windows_path_without_prefix(path);
  std::replace(text.begin(), text.end(), '/', '\\');

  std::string_view rest = text;
  std::string root;
  std::size_t fixed = 0;  // leading segments that ".." never takes: a UNC path's server and share
  if (rest.starts_with("\\\\")) {
    root = "\\\\";
    rest.remove_prefix(2);
    fixed = 2;
  } else if (rest.size() >= 2 && rest[1] == ':') {
    root = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
    if (rest.starts_with('\\')) root += '\\';
  } else if (rest.starts_with('\\')) {
    root = "\\";
  }
  const bool relative = root.empty() || root.back() == ':';
  std::vector<std::string_view> segments;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    std::string_view segment = rest.substr(0, end);
    const bool last = end == rest.size();
    rest.remove_prefix(last ? end : end + 1);
    if (!literal && segment != "." && segment != "..") {
      if (last) {
        // The last name, when no separator follows it, loses every trailing dot and space.
        while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) segment.remove_suffix(1);
      } else if (segment.size() >= 2 && segment.ends_with('.') && segment[segment.size() - 2] != '.') {
        segment.remove_suffix(1);  // a name on the way loses one trailing dot ("..." stays a name)
      }
    }
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.size() > fixed && segments.back() != "..") {
        segments.pop_back();
        continue;
      }
      if (!relative) continue;  // above a root is the root
    }
    segments.push_back(segment);
  }
  std::string key = root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key += '\\';
    key += segments[i];
  }
  return upper_by_units(key);
}

bool same_path_text(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return windows_path_key(a) == windows_path_key(b);
#else
  return same_path(utf8_path(a), utf8_path(b));
#endif
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
  return windows_path_key(path_utf8(a)) == windows_path_key(path_utf8(b));
#else
  // The segments, without the empty one of a trailing separator and the "." ones.
  auto segments = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& segment : p)
      if (!segment.empty() && segment != ".") out.push_back(segment);
    return out;
  };
  return segments(a) == segments(b);
#endif
}

}  // namespace core
