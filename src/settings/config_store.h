// Where config.json lies, how it is loaded (with its repairs) and the three ways to save it.
//
// The file is machine-wide under %ProgramData%\Quillmere once the computer is set up for
// unattended access or provisioned for all users, and per user under %APPDATA%\Quillmere otherwise;
// the place is worked out anew at every load and save. Nothing is cached: whoever needs a value
// loads, whoever changes one loads, changes and saves the whole record.
//
// Saves replace the file atomically, so a reader never sees half a file, and a file the reader
// refuses is moved to config.json.bad before a save replaces it, so nothing the user wrote is lost.
// A per-user file is always owner-only.
//
// Every load-change-save sequence holds ConfigLock, an advisory lock on config.json.lock beside
// the file, so that two processes cannot undo each other's change: the ones of this module (a load
// that repairs the file, window colours) and every caller's own (--drive-share, the window, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_util.h"
#include "settings/config.h"

namespace settings {

std::optional<std::filesystem::path> machine_config_path();
std::filesystem::path config_path();

// A complete record; never fails. A missing, unreadable or invalid file gives config_defaults.
// server_url is normalised (or the built-in default), host_enabled is on while host_choice_made is
// off, and owner_key is at least 32 bytes long. When the file was read but lacked peer_id,
// device_id or owner_key, or owner_key was too short, the completed record is saved once, so the
// computer keeps one identity. No file means nothing is written.
//
// A privileged process reading the machine-wide file (which members of the access group may
// lock) never waits on that lock to read: it reads the file as it is, and its repairs (the
// identity above, a hard link's new name) wait for the lock a quarter of a second at most (see
// ConfigLock).
Config load_config();
class ConfigLock;
// The same, for a caller that holds the settings lock (a second lock in one process would wait).
Config load_config(const ConfigLock& held);
// The load of a caller that is about to use this computer's identity (host, register, send a
// heartbeat): as load_config, and a missing file or one that does not read as settings is
// replaced under the settings lock by the complete record given (the unreadable one kept as
// config.json.bad), so that the identity used is the one the file holds. When the record cannot
// be saved (the lock stays taken, the folder cannot be written), it is given all the same.
Config load_or_create_config();

// Writes the whole record to the settings file in use; failures are silent.
void save_config(const Config& config);
// The same write, for the few callers that must know whether it reached the disk.
core::Status write_config_file(const Config& config);
// Writes the machine-wide file (making its folder); gives the path or an error text.
core::Result<std::filesystem::path> save_machine_config(const Config& config);
// Writes the machine-wide file only when it exists; else the error "not per-computer".
std::optional<std::string> save_machine_config_if_present(const Config& config);
// save_machine_config_if_present, and save_config when that gives any error.
void save_config_preferring_machine(const Config& config);
// The same, failing only when neither file could be written.
core::Status save_config_preferring_machine_checked(const Config& config);

// One load-change-save under ConfigLock: loads the settings, lets `change` alter the record and, when
// it succeeds, saves it with save_config_preferring_machine_checked. The result is the change's
// error, the lock's or the write's; success means the change is in the file that load_config reads.
core::Status update_config(const std::function<core::Status(Config&)>& change);

// The stable colour (0xRRGGBB) of a remote computer's viewer window; picks and stores one for a
// node id seen the first time.
std::uint32_t window_color(const std::string& node_id);
void set_window_color(const std::string& node_id, std::uint32_t color);

// Holds the settings lock of the file in use for a load-change-save sequence: take it before the
// load and keep it until the save is done. It waits at most platform::kLockWait for another holder;
// then a save must fail (check() gives the error), while a load goes on without it.
//
// The machine-wide file's lock may be taken and kept by any member of the access group. A
// privileged process (the node service, the screen helper, an install) first takes a lock of the
// privileged processes' own beside it, config.json.service-lock, which only the serving account
// can open; then the shared lock, which it waits for a quarter of a second at most. When another
// account keeps the shared lock that long, it says so in the log and goes on without it
// (passed_over): its saves still reach the file, and its load repairs only a file that reads well.
class ConfigLock {
 public:
  // The lock of the settings file in use (the machine-wide one once it exists, else the user's).
  ConfigLock();
  // The machine-wide file's lock, whether that file exists yet or not: for a save that makes it.
  struct MachineWide {};
  explicit ConfigLock(MachineWide);
  // Whether the lock is held (for a privileged process: its own), and whether it stayed taken for
  // the whole wait (for a privileged process: its own, by another privileged process).
  bool held() const { return service_lock_ ? service_lock_->held() : lock_.held(); }
  bool timed_out() const;
  // A privileged process that goes on without the shared lock, which another account kept.
  bool passed_over() const { return passed_over_; }
  // An error when the lock stayed taken for the whole wait; success otherwise (also when the lock
  // file cannot be made, where the save itself tells whether the folder can be written).
  core::Status check() const;

 private:
  explicit ConfigLock(const std::filesystem::path& settings_file);

  std::optional<platform::FileLock> service_lock_;  // a privileged process's, on the machine-wide file
  platform::FileLock lock_;
  bool passed_over_ = false;
};

}  // namespace settings
