// What the registry shares on every system: the data a reader of a text value is handed.
#include "platform/registry.h"

namespace platform {

std::optional<std::string> reg_text_data(const RegValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s + '\0';
  if (auto* e = std::get_if<RegExpandString>(&value)) return e->text + '\0';
  if (auto* m = std::get_if<RegMultiString>(&value)) {
    std::string data;
    for (const std::string& item : m->items) data += item + '\0';
    return data + '\0';
  }
  return std::nullopt;
}

}  // namespace platform
