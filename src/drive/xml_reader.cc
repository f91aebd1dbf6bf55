#include "drive/xml_reader.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/helpers.h"
#include "core/unicode.h"

namespace drive {
namespace {

// Names: ASCII letters, '_' and ':' to start, then also digits, '-' and '.'; every byte of a
// non-ASCII character is taken as a name character.
bool is_name_start(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || b >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

XmlEvent XmlReader::fail() {
  failed_ = true;
  XmlEvent e;
  e.kind = XmlEvent::Kind::Error;
  return e;
}

std::string attribute_value(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    const std::string_view rest = raw.substr(i + 1);
    bool resolved = false;
    for (const auto& [name, c] : kEntities) {
      if (rest.starts_with(name)) {
        out.push_back(c);
        i += name.size();
        resolved = true;
        break;
      }
    }
    if (!resolved && rest.starts_with('#')) {
      const std::size_t end = rest.find(';');
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      const std::string_view digits = end == std::string_view::npos ? std::string_view() : rest.substr(hex ? 2 : 1, end - (hex ? 2 : 1));
      auto code = digits.empty() || digits.size() > 8 ? std::nullopt : core::parse_unsigned(digits, hex ? 16 : 10);
      if (code && *code > 0 && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF)) {
        core::append_utf8(out, static_cast<char32_t>(*code));
        i += end + 1;
        resolved = true;
      }
    }
    if (!resolved) out.push_back('&');
  }
  return out;
}

XmlEvent XmlReader::next() {
  if (failed_) return XmlEvent{};
  if (pos_ >= text_.size()) return XmlEvent{};
  XmlEvent other;
  other.kind = XmlEvent::Kind::Other;
  if (text_[pos_] != '<') {
    const std::size_t lt = text_.find('<', pos_);
    pos_ = lt == std::string_view::npos ? text_.size() : lt;
    return other;
  }
  const std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("<!--")) return skip_past("-->");
  if (rest.starts_with("<![CDATA[")) return skip_past("]]>");
  if (rest.starts_with("<?")) return skip_past("?>");
  if (rest.starts_with("<!")) return skip_declaration();
  if (rest.starts_with("</")) return read_end_tag();
  return read_tag();
}

XmlEvent XmlReader::skip_past(std::string_view terminator) {
  const std::size_t end = text_.find(terminator, pos_ + 2);
  if (end == std::string_view::npos) return fail();
  pos_ = end + terminator.size();
  XmlEvent e;
  e.kind = XmlEvent::Kind::Other;
  return e;
}

// <!DOCTYPE ...> with an internal subset in brackets: skipped whole, nothing in it is loaded.
XmlEvent XmlReader::skip_declaration() {
  int brackets = 0;
  char quote = 0;
  for (std::size_t i = pos_ + 2; i < text_.size(); ++i) {
    const char c = text_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (--brackets < 0) return fail();
    } else if (c == '>' && brackets == 0) {
      pos_ = i + 1;
      XmlEvent e;
      e.kind = XmlEvent::Kind::Other;
      return e;
    }
  }
  return fail();
}

XmlEvent XmlReader::read_end_tag() {
  std::size_t i = pos_ + 2;
  const std::size_t start = i;
  if (i >= text_.size() || !is_name_start(text_[i])) return fail();
  while (i < text_.size() && is_name_char(text_[i])) ++i;
  const std::string_view name = text_.substr(start, i - start);
  while (i < text_.size() && is_space(text_[i])) ++i;
  if (i >= text_.size() || text_[i] != '>') return fail();
  if (open_.empty() || open_.back() != name) return fail();
  open_.pop_back();
  pos_ = i + 1;
  XmlEvent e;
  e.kind = XmlEvent::Kind::End;
  e.name = name;
  return e;
}

XmlEvent XmlReader::read_tag() {
  std::size_t i = pos_ + 1;
  const std::size_t start = i;
  if (i >= text_.size() || !is_name_start(text_[i])) return fail();
  while (i < text_.size() && is_name_char(text_[i])) ++i;
  XmlEvent e;
  e.name = text_.substr(start, i - start);
  for (;;) {
    const std::size_t before_space = i;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size()) return fail();
    if (text_[i] == '>' || (text_[i] == '/' && i + 1 < text_.size() && text_[i + 1] == '>')) break;
    // Attributes stand apart from the name and from each other.
    if (i == before_space || !is_name_start(text_[i])) return fail();
    const std::size_t name_start = i;
    while (i < text_.size() && is_name_char(text_[i])) ++i;
    const std::string_view name = text_.substr(name_start, i - name_start);
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '=') return fail();
    ++i;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) return fail();
    const char quote = text_[i++];
    const std::size_t value_start = i;
    const std::size_t value_end = text_.find(quote, i);
    if (value_end == std::string_view::npos) return fail();
    const std::string_view value = text_.substr(value_start, value_end - value_start);
    if (value.find('<') != std::string_view::npos) return fail();
    e.attributes.push_back(XmlAttribute{name, value});
    i = value_end + 1;
  }
  if (text_[i] == '>') {
    e.kind = XmlEvent::Kind::Start;
    open_.push_back(e.name);
    pos_ = i + 1;
  } else {
    e.kind = XmlEvent::Kind::Empty;
    pos_ = i + 2;
  }
  return e;
}

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// The prefix of a qualified name ("" for none); none when the name is not one (an empty side of
// its colon, or a second colon).
std::optional<std::string_view> name_prefix(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::string_view();
  if (colon == 0 || colon + 1 == name.size() || name.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return name.substr(0, colon);
}

// Adds the prefixes an element declares to `declared`; false when a declaration breaks the rules
// of namespaces: a prefix bound to the empty name, the prefix xmlns declared, xml bound elsewhere
// than its own namespace or another prefix bound to it.
bool add_declarations(const XmlEvent& element, std::vector<std::string_view>& declared) {
  for (const XmlAttribute& attribute : element.attributes) {
    const bool default_namespace = attribute.name == "xmlns";
    if (!default_namespace && !attribute.name.starts_with("xmlns:")) continue;
    const std::string value = attribute_value(attribute.value);
    if (value == kXmlnsNamespace) return false;
    if (default_namespace) {
      if (value == kXmlNamespace) return false;
      continue;
    }
    const std::string_view name = attribute.name.substr(6);
    if (name.empty() || name.find(':') != std::string_view::npos || value.empty()) return false;
    if (name == "xmlns" || (name == "xml") != (value == kXmlNamespace)) return false;
    declared.push_back(name);
  }
  return true;
}

}  // namespace

bool well_formed_xml(std::string_view text) {
  XmlReader reader(text);
  std::vector<std::string_view> open;
  // The prefixes declared on each open element, and on the one read last; and how many of those
  // declarations bind each prefix now, so that a name's prefix is looked up once, however deep the
  // element stands.
  std::vector<std::vector<std::string_view>> scopes;
  std::unordered_map<std::string_view, std::size_t> bound;
  const auto in_scope = [&](std::string_view prefix) {
    return prefix.empty() || prefix == "xml" || bound.contains(prefix);
  };
  const auto close_scope = [&] {
    for (const std::string_view prefix : scopes.back()) {
      const auto it = bound.find(prefix);
      if (--it->second == 0) bound.erase(it);
    }
    scopes.pop_back();
  };
  // Every prefix of the element and its attributes is declared where it stands.
  const auto names_declared = [&](const XmlEvent& element) {
    scopes.emplace_back();
    if (!add_declarations(element, scopes.back())) return false;
    for (const std::string_view prefix : scopes.back()) ++bound[prefix];
    const auto prefix = name_prefix(element.name);
    if (!prefix || *prefix == "xmlns" || !in_scope(*prefix)) return false;
    for (const XmlAttribute& attribute : element.attributes) {
      if (attribute.name == "xmlns" || attribute.name.starts_with("xmlns:")) continue;
      const auto attribute_prefix = name_prefix(attribute.name);
      if (!attribute_prefix || !in_scope(*attribute_prefix)) return false;
    }
    return true;
  };
  int roots = 0;
  for (;;) {
    XmlEvent event = reader.next();
    switch (event.kind) {
      case XmlEvent::Kind::Start:
        if (open.empty()) ++roots;
        open.push_back(event.name);
        if (!names_declared(event)) return false;
        break;
      case XmlEvent::Kind::Empty:
        if (open.empty()) ++roots;
        if (!names_declared(event)) return false;
        close_scope();
        break;
      case XmlEvent::Kind::End:
        if (open.empty() || open.back() != event.name) return false;
        open.pop_back();
        close_scope();
        break;
      case XmlEvent::Kind::Other: break;
      case XmlEvent::Kind::Eof: return open.empty() && roots == 1;
      case XmlEvent::Kind::Error: return false;
    }
  }
}

}  // namespace drive
