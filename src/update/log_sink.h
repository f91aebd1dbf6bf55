// Where the update code writes its log lines: one text line per call (the callers pass
// settings::service_log or print_and_log, tests a collector).
#pragma once

#include <functional>
#include <string>

namespace update {

using LogSink = std::function<void(const std::string& line)>;

}  // namespace update
