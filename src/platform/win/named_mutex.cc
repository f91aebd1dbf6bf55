#include "platform/named_mutex.h"

#include <string>

#include "platform/win/win_util.h"

namespace platform {

// A kernel mutex in this session's namespace; `dir` (where the Linux build keeps its lock files)
// plays no part. The name's backslashes are the namespace's own ("Global\…").
NamedMutex create_named_mutex(const std::filesystem::path&, std::string_view name) {
  const std::wstring wide_name = win::wide(name);
  win::Handle mutex(::CreateMutexW(nullptr, TRUE, wide_name.c_str()));
  const DWORD err = ::GetLastError();
  if (!mutex) return {};
  if (err == ERROR_ALREADY_EXISTS) return {MutexOutcome::Existed, {}};
  return {MutexOutcome::Created, mutex.to_fd()};
}

}  // namespace platform
