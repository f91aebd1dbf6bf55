// The PROPPATCH body reader: any body gives an answer that is well-formed to the same reader and
// names exactly the properties that were read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drive/webdav_xml.h"
#include "drive/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const drive::ProppatchRequest request = drive::read_proppatch(body);
  const std::string answer = drive::proppatch_response("/Docs/a%20b.txt", body);
  drive::XmlReader reader(answer);
  for (;;) {
    const drive::XmlEvent event = reader.next();
    if (event.kind == drive::XmlEvent::Kind::Error) std::abort();
    if (event.kind == drive::XmlEvent::Kind::Eof) break;
  }
  if (drive::read_proppatch(answer).properties != request.properties) std::abort();
  return 0;
}
