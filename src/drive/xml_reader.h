// A small pull reader of XML events over a text held by the caller, enough for WebDAV request
// bodies. It loads no DTD and no external entity and resolves no entity reference: attribute values
// come as written. Markup it cannot read (a tag cut off, a bad name, an end tag that closes nothing
// open) is an error event, after which it gives only the end.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drive {

struct XmlAttribute {
  std::string_view name;
  std::string_view value;  // raw, between the quotes
};

struct XmlEvent {
  enum class Kind {
    Start,  // <name ...>
    Empty,  // <name .../>
    End,    // </name>
    Other,  // text, comments, CDATA, processing instructions, declarations
    Eof,
    Error,
  };
  Kind kind = Kind::Eof;
  std::string_view name;  // the qualified element name of Start, Empty and End
  std::vector<XmlAttribute> attributes;  // of Start and Empty
};

// A raw attribute value with its references resolved: the five predefined entities and character
// references (decimal and hexadecimal). Any other '&' stays as written.
std::string attribute_value(std::string_view raw);

// Whether the text is one well-formed element (and what may stand around it): every start tag
// closed by its own end tag, no markup the reader cannot read, and its namespaces well-formed
// (every prefix of an element or attribute declared where it stands, no prefix bound to the empty
// name, xml and xmlns as the namespaces recommendation reserves them).
bool well_formed_xml(std::string_view text);

class XmlReader {
 public:
  // `text` must outlive the reader and every event it gives.
  explicit XmlReader(std::string_view text) : text_(text) {}
  XmlEvent next();

 private:
  XmlEvent fail();
  XmlEvent read_tag();
  XmlEvent read_end_tag();
  XmlEvent skip_past(std::string_view terminator);
  XmlEvent skip_declaration();

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::vector<std::string_view> open_;  // the names of the elements open now
};

}  // namespace drive
