#include "platform/virtual_display.h"

#include <condition_variable>
#include <cstdio>
#include <system_error>

#include "platform/registry.h"

namespace platform {
namespace {

constexpr std::string_view kVddKey = "SOFTWARE\\Quillmere\\vdd";

// What the completion fills in. Shared with the completion, and the device is closed before the
// waiting side lets go of it, so a late completion never writes into freed memory.
std::string upper_hex(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

struct WaitContext {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;  // guarded by mu
  std::int32_t status = 0;  // guarded by mu
};

}  // namespace

ModelSoftwareDevices::ModelSoftwareDevices(Outcome outcome, std::int32_t error_code)
    : outcome_(outcome), error_code_(error_code) {}

ModelSoftwareDevices::~ModelSoftwareDevices() {
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& [handle, t] : threads) t.join();
}

void ModelSoftwareDevices::set_outcome(Outcome outcome, std::int32_t error_code) {
  std::lock_guard lock(mu_);
  outcome_ = outcome;
  error_code_ = error_code;
}

SoftwareDevices::Created ModelSoftwareDevices::create(const SoftwareDeviceInfo& info, Completion completion) {
  std::int32_t status;
  std::uint64_t handle;
  {
    std::lock_guard lock(mu_);
    ++creates_;
    last_info_ = info;
    if (outcome_ == Outcome::Error) return {error_code_, 0};
    handle = next_handle_++;
    open_.insert(handle);
    if (outcome_ == Outcome::TimeOut) {
      late_.emplace_back(handle, std::move(completion));
      return {0, handle};
    }
    status = outcome_ == Outcome::Ready ? 0 : kDeviceNotFound;
    try {
      threads_.emplace(handle, std::thread([completion, status] { completion(status); }));
      return {0, handle};
    } catch (const std::system_error&) {
      // No thread to spare: the completion runs here, below, as a device tree may also do.
    }
  }
  completion(status);
  return {0, handle};
}

void ModelSoftwareDevices::close(std::uint64_t handle) {
  Completion late;
  std::thread completion;
  {
    std::lock_guard lock(mu_);
    ++closes_;
    open_.erase(handle);
    for (auto it = late_.begin(); it != late_.end(); ++it) {
      if (it->first != handle) continue;
      late = std::move(it->second);
      late_.erase(it);
      break;
    }
    if (auto it = threads_.find(handle); it != threads_.end()) {
      completion = std::move(it->second);
      threads_.erase(it);
    }
  }
  // The completion that raced the close: it still runs before close returns.
  if (late) late(kDeviceTimedOut);
  if (completion.joinable()) completion.join();
}

int ModelSoftwareDevices::creates() const {
  std::lock_guard lock(mu_);
  return creates_;
}
int ModelSoftwareDevices::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}
int ModelSoftwareDevices::open_devices() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}
std::optional<SoftwareDeviceInfo> ModelSoftwareDevices::last_info() const {
  std::lock_guard lock(mu_);
  return last_info_;
}

VirtualDisplay::VirtualDisplay(SoftwareDevices& devices, core::Clock& clock, std::chrono::milliseconds ready_timeout)
    : devices_(devices), clock_(clock), ready_timeout_(ready_timeout) {}

VirtualDisplay::~VirtualDisplay() {
  std::lock_guard lock(mu_);
  if (device_) devices_.close(*device_);
}

std::optional<std::string> VirtualDisplay::write_registry(std::uint32_t width, std::uint32_t height, std::uint32_t hz) {
  auto opened = Registry::key_exists(Hive::LocalMachine, kVddKey);
  if (!opened) {
    const unsigned code = opened.error().kind == core::ErrorKind::PermissionDenied ? 5 : 0x1F;
    return "가상 모니터 해상도를 등록하지 못했습니다 (0x" + upper_hex(code, 1) + ")";
  }
  std::optional<std::string> result;
  for (int entry : {2, 3, 4}) {
    const std::string key = std::string(kVddKey) + "\\" + std::to_string(entry);
    (void)Registry::delete_key(Hive::LocalMachine, key);
    if (entry != 2 || width == 0 || height == 0) continue;
    // The first value creates the subkey.
    if (!Registry::set(Hive::LocalMachine, key, "width", width)) {
      result = "가상 모니터 해상도를 등록하지 못했습니다: " + std::to_string(width) + "×" + std::to_string(height) + " (" +
               std::to_string(hz) + "Hz)";
      continue;
    }
    (void)Registry::set(Hive::LocalMachine, key, "height", height);
    (void)Registry::set(Hive::LocalMachine, key, "hz", hz);
  }
  return result;
}

std::int32_t VirtualDisplay::create_once() {
  auto wait = std::make_shared<WaitContext>();
  auto created = devices_.create(SoftwareDeviceInfo{}, [wait](std::int32_t status) {
    std::lock_guard lock(wait->mu);
    wait->status = status;
    wait->signalled = true;
    wait->cv.notify_all();
  });
  if (created.code < 0) return created.code;
  std::int32_t status;
  {
    std::unique_lock lock(wait->mu);
    if (!wait->cv.wait_for(lock, ready_timeout_, [&] { return wait->signalled; })) {
      lock.unlock();
      devices_.close(created.handle);  // before `wait` can go
      return kDeviceTimedOut;
    }
    status = wait->status;
  }
  if (status < 0) {
    devices_.close(created.handle);
    return status;
  }
  device_ = created.handle;
  return 0;
}

std::optional<std::string> VirtualDisplay::create(std::uint64_t holder, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t hz) {
  std::lock_guard lock(mu_);
  std::optional<std::string> registry = write_registry(width, height, hz);
  if (device_) {
    if (!registry) holders_.insert(holder);
    return registry;
  }
  std::int32_t code = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    code = create_once();
    if (code >= 0) {
      if (!registry) holders_.insert(holder);
      return registry;
    }
    if (code != kDeviceNotFound || attempt == kAttempts) break;
    clock_.sleep_for(kRetryPause);
  }
  if (code == kDeviceNotFound) return "가상 모니터 드라이버가 없습니다 (노드에 Quillmere 가상 모니터 드라이버 설치 필요)";
  if (code == kDeviceTimedOut) return "가상 모니터가 5초 안에 올라오지 않았습니다. 그래픽·가상 모니터 드라이버를 확인하세요";
  return "가상 모니터를 만들지 못했습니다 (0x" + upper_hex(static_cast<std::uint32_t>(code), 8) +
         "). 그래픽·가상 모니터 드라이버를 확인하세요";
}

void VirtualDisplay::release(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  if (holders_.erase(holder) == 0 || !holders_.empty() || !device_) return;
  devices_.close(*device_);
  device_.reset();
}

bool VirtualDisplay::exists() const {
  std::lock_guard lock(mu_);
  return device_.has_value();
}

ModelSoftwareDevices& system_software_devices() {
  static auto* devices = new ModelSoftwareDevices(ModelSoftwareDevices::Outcome::DriverMissing);
  return *devices;
}

VirtualDisplay& system_virtual_display() {
  static auto* display = new VirtualDisplay(system_software_devices(), core::system_clock());
  return *display;
}

}  // namespace platform
