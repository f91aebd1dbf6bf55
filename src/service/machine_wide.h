// Machine-wide mode (unattended access): whether this computer runs the installed copy as the
// Windows service "Quillmere" with the machine-wide settings, the marker setup.json that the
// installer writes, the query of the service's state, and the reading of a settings file without
// defaults. Nothing here is cached: every call looks again, so an install or uninstall is seen at
// the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "settings/config.h"

namespace service {

// The name of the node service in the service manager.
inline constexpr std::string_view kServiceName = "Quillmere";
// The 25 bytes the installer writes into setup.json.
inline constexpr std::string_view kSetupJsonContent = "{\"useProgramData\": true}\n";

// setup.json beside the machine-wide config.json; none when ProgramData is unset.
std::optional<std::filesystem::path> setup_json_path();
// True only for text that is one JSON object (white space may follow) whose "useProgramData" is
// the boolean true.
bool read_use_program_data(std::string_view text);
// Writes kSetupJsonContent through a temporary file renamed over the name (the folder must exist).
core::Status write_setup_json(const std::filesystem::path& path);

// The marker, else all of: the machine-wide config.json is a file, the installed program file is a
// file, and the service manager knows the service (in any state).
bool machine_wide_mode();

struct NodeServiceState {
  bool found = false;
  std::uint32_t state = 0;  // the Windows service state (1 stopped ... 4 running); 0 when not found
  bool operator==(const NodeServiceState&) const = default;
};
// Asks with connect and query-status rights only, so any user can; not found when the manager or
// the service cannot be opened or the query fails.
NodeServiceState node_service_state();
// Whether the node service is installed and its start is not disabled: unattended access is on
// while it is, whether the service runs at the moment or not (a crashed service is restarted by
// the manager). A start type that cannot be read counts as enabled.
bool node_service_enabled();

// The settings file at `path` read strictly, without defaults or repairs; none when it cannot be
// read or does not parse.
std::optional<settings::Config> read_config_file(const std::filesystem::path& path);

}  // namespace service
