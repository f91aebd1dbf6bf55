// The virtual display: a software device for which a separately installed display driver shows a
// monitor, and the registry values from which that driver takes the wanted size
// (HKLM\SOFTWARE\Quillmere\vdd\2: width, height, hz). One device per process, shared by every
// session that asked for it and closed when the last of them lets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace platform {

struct SoftwareDeviceInfo {
  std::string enumerator = "QuillmereVDA";
  std::string parent = "HTREE\\ROOT\\0";
  std::string instance_id = "QuillmereVDD";
  std::vector<std::string> hardware_ids = {"Root\\QuillmereVDD"};
  std::uint32_t capabilities = 0x0B;  // removable, silent install, driver required
  std::string description = "Quillmere Virtual Display Adapter";
};

// Result codes as the device tree gives them: negative is failure.
inline constexpr std::int32_t kDeviceNotFound = static_cast<std::int32_t>(0x80070490);  // no driver took it
inline constexpr std::int32_t kDeviceTimedOut = -9;

// The computer's software devices. Thread-safe.
class SoftwareDevices {
 public:
  // The creation's status, called once, possibly on another thread.
  using Completion = std::function<void(std::int32_t status)>;
  struct Created {
    std::int32_t code = 0;  // negative: the device was not made and `completion` never runs
    std::uint64_t handle = 0;
  };
  virtual ~SoftwareDevices() = default;
  virtual Created create(const SoftwareDeviceInfo& info, Completion completion) = 0;
  // Removes the device. Once close returns, its completion does not run any more.
  virtual void close(std::uint64_t handle) = 0;
};

// A device tree without real devices: each creation ends as the chosen outcome says, the
// completion on a thread of its own. Counts what it was asked.
class ModelSoftwareDevices : public SoftwareDevices {
 public:
  enum class Outcome {
    Ready,          // completion with status 0
    DriverMissing,  // completion with kDeviceNotFound
    TimeOut,        // no completion until the device is closed; then one, late, inside close()
    Error,          // create fails at once with the chosen code
  };
  explicit ModelSoftwareDevices(Outcome outcome = Outcome::DriverMissing, std::int32_t error_code = -1);
  // Waits for the completions still running.
  ~ModelSoftwareDevices() override;

  void set_outcome(Outcome outcome, std::int32_t error_code = -1);
  // The completion runs on a thread of its own, or on the calling thread when the system refuses
  // one.
  Created create(const SoftwareDeviceInfo& info, Completion completion) override;
  // Waits for the device's completion thread.
  void close(std::uint64_t handle) override;

  int creates() const;
  int closes() const;
  int open_devices() const;
  std::optional<SoftwareDeviceInfo> last_info() const;

 private:
  mutable std::mutex mu_;
  Outcome outcome_;                                      // guarded by mu_
  std::int32_t error_code_;                              // guarded by mu_
  int creates_ = 0, closes_ = 0;                         // guarded by mu_
  std::uint64_t next_handle_ = 1;                        // guarded by mu_
  std::set<std::uint64_t> open_;                         // guarded by mu_
  std::vector<std::pair<std::uint64_t, Completion>> late_;  // guarded by mu_: TimeOut completions
  std::optional<SoftwareDeviceInfo> last_info_;          // guarded by mu_
  std::map<std::uint64_t, std::thread> threads_;        // guarded by mu_: completions, by device
};

class VirtualDisplay {
 public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kRetryPause{250};
  static constexpr std::chrono::milliseconds kReadyTimeout{5000};

  // `devices` and `clock` (the pauses between attempts) must outlive the object.
  VirtualDisplay(SoftwareDevices& devices, core::Clock& clock, std::chrono::milliseconds ready_timeout = kReadyTimeout);
  ~VirtualDisplay();

  // Writes the wanted size (width or height 0: none) with the refresh rate `hz`, then makes the
  // device unless it exists. None on success (the holder then holds the device), else the text
  // for the viewer. Serialised with the other calls; may block for up to 3 × the ready time-out.
  std::optional<std::string> create(std::uint64_t holder, std::uint32_t width, std::uint32_t height, std::uint32_t hz);
  // Ends the holder's claim; the last holder's release closes the device.
  void release(std::uint64_t holder);
  bool exists() const;

 private:
  std::optional<std::string> write_registry(std::uint32_t width, std::uint32_t height, std::uint32_t hz);
  std::int32_t create_once();

  SoftwareDevices& devices_;
  core::Clock& clock_;
  std::chrono::milliseconds ready_timeout_;
  mutable std::mutex mu_;
  std::optional<std::uint64_t> device_;  // guarded by mu_
  std::set<std::uint64_t> holders_;      // guarded by mu_
};

// The process's virtual display. This build has no virtual display driver, so its devices are
// a ModelSoftwareDevices answering "driver missing" unless a caller (the development host, a
// test) chooses another outcome through system_software_devices().
VirtualDisplay& system_virtual_display();
ModelSoftwareDevices& system_software_devices();

}  // namespace platform
