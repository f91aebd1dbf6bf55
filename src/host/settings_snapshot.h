// The settings as a thread of their own last loaded them, for the threads that must not wait on
// the settings lock (a member of the access group may hold it): the host network's admission
// thread and its sessions. The first load is made on the starter's thread; the thread then looks
// at the settings file every `check` and loads it again when it changed (its place, identity, size
// or time) since the load before. A load that waits for the lock delays only the next snapshot.
//
// The file's stamp is taken before each load and compared with the next look, so a save made
// during a load, the first one included, is loaded at the next look.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.h"
#include "settings/config.h"

namespace host {

class SettingsSnapshot {
 public:
  using Loader = std::function<settings::Config()>;

  // Loads the settings with `load` on the calling thread and starts the thread that keeps them
  // current. IoError when the system refuses the thread.
  static core::Result<std::unique_ptr<SettingsSnapshot>> start(Loader load, std::chrono::milliseconds check);
  ~SettingsSnapshot();  // stop()
  SettingsSnapshot(const SettingsSnapshot&) = delete;
  SettingsSnapshot& operator=(const SettingsSnapshot&) = delete;

  // The settings of the last load; callable from any thread, never waits on the file or its lock.
  std::shared_ptr<const settings::Config> current() const;
  // Ends and joins the thread (a load under way is finished first).
  void stop();

  struct Stamp;  // what a look at the settings file sees

 private:
  SettingsSnapshot(Loader load, std::chrono::milliseconds check) : load_(std::move(load)), check_(check) {}
  void run(Stamp loaded);

  const Loader load_;
  const std::chrono::milliseconds check_;
  std::thread thread_;
  // Under a mutex rather than in a std::atomic<std::shared_ptr>: this standard library's one lets
  // its readers go with a relaxed unlock, which orders nothing before the next store.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<const settings::Config> value_;  // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
};

}  // namespace host
