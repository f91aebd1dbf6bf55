// Helpers shared by the console-program models.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "platform/file_util.h"

namespace winmodel {

int sc_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int schtasks_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int netsh_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int icacls_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int tasklist_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int reg_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int tscon_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The value after option `name` ("/TN"), compared without letter case.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);
bool has_option(const std::vector<std::string>& args, std::string_view name);

// The file named by `variable`, else `fallback`.
std::filesystem::path model_file(const char* variable, const char* fallback);

// Reads a JSON record file (missing: an empty record), lets `change` edit it under the file's lock
// and writes it back when `change` returns true. False when the file cannot be read or written.
template <typename T>
bool edit_json_file(const std::filesystem::path& file, const std::function<bool(T&)>& change) {
  (void)platform::create_dirs(file.parent_path());
  platform::FileLock lock(file.string() + ".lock");
  T data{};
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto text = platform::read_file(file);
    if (!text) return false;
    auto parsed = core::json::parse<T>(*text);
    if (!parsed) return false;
    data = std::move(parsed).value();
  }
  if (!change(data)) return true;
  return platform::write_file_atomic(file, core::json::to_json(data, true), 0644).ok();
}

}  // namespace winmodel
