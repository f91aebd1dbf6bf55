#include "api/wire_types.h"

namespace api {

core::Result<AppData> read_app_data(std::string_view body) { return core::json::parse<AppData>(body); }

}  // namespace api
