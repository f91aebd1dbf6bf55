#include "service/machine_wide.h"

#include "core/json.h"
#include "platform/file_util.h"
#include "platform/service_manager.h"
#include "service/installer_services.h"
#include "service/state_files.h"
#include "settings/config_store.h"

namespace service {
namespace {

bool names_a_file(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

std::optional<std::filesystem::path> setup_json_path() {
  auto config = settings::machine_config_path();
  if (!config) return std::nullopt;
  return config->parent_path() / "setup.json";
}

bool read_use_program_data(std::string_view text) {
  core::json::Reader r(text);
  auto kind = r.peek();
  if (!kind || *kind != core::json::Kind::Object || !r.begin_object()) return false;
  bool on = false, seen = false;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return false;
    if (!*more) break;
    if (key == "useProgramData") {
      if (seen) return false;  // a repeated key is an error
      seen = true;
      auto value_kind = r.peek();
      if (!value_kind) return false;
      if (*value_kind == core::json::Kind::Bool) {
        auto b = r.read_bool();
        if (!b) return false;
        on = *b;
        continue;
      }
    }
    if (!r.skip_value()) return false;
  }
  return on && r.finish().ok();
}

core::Status write_setup_json(const std::filesystem::path& path) { return write_state_file(path, kSetupJsonContent); }

bool machine_wide_mode() {
  if (auto marker = setup_json_path()) {
    auto text = read_state_file(*marker);
    if (text && read_use_program_data(*text)) return true;
  }
  return names_a_file(settings::machine_config_path()) && names_a_file(installed_exe_path()) &&
         node_service_state().found;
}

NodeServiceState node_service_state() {
  namespace scm = platform::scm;
  auto manager = scm::ManagerHandle::open(scm::kManagerConnect);
  if (!manager) return {};
  auto service = manager->open_service(kServiceName, scm::kServiceQueryStatus);
  if (!service) return {};
  auto status = service->query_status();
  if (!status) return {};
  return {true, status->current_state};
}

bool node_service_enabled() {
  namespace scm = platform::scm;
  auto manager = scm::ManagerHandle::open(scm::kManagerConnect);
  if (!manager) return false;
  if (auto service = manager->open_service(kServiceName, scm::kServiceQueryStatus | scm::kServiceQueryConfig)) {
    auto config = service->query_config();
    return !config || config->start_type != scm::kDisabled;
  }
  // Another account may open it for its status only.
  return manager->open_service(kServiceName, scm::kServiceQueryStatus).ok();
}

std::optional<settings::Config> read_config_file(const std::filesystem::path& path) {
  platform::ReadOptions options;
  options.follow_link = false;
  auto text = platform::read_file(path, options);
  if (!text) return std::nullopt;
  auto config = settings::read_config_json(*text);
  if (!config) return std::nullopt;
  return std::move(config).value();
}

}  // namespace service
