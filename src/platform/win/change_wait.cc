#include "platform/change_hint.h"

#include "platform/win/win_util.h"

namespace platform {

// An auto-reset event, carried as a descriptor.
WakeBell::WakeBell() : fd_(win::descriptor_of(::CreateEventW(nullptr, FALSE, FALSE, nullptr))) {}

void WakeBell::ring() {
  if (fd_) ::SetEvent(win::handle_of(fd_.get()));
}

void WakeBell::clear() {
  if (fd_) ::ResetEvent(win::handle_of(fd_.get()));
}

// The descriptors are waitable handles here (the capturer's and the pointer's change events).
bool wait_for_change(const std::vector<int>& fds, WakeBell& bell, std::chrono::microseconds timeout) {
  std::vector<HANDLE> handles;
  handles.reserve(fds.size() + 1);
  for (int fd : fds) handles.push_back(win::handle_of(fd));
  if (bell.fd() >= 0) handles.push_back(win::handle_of(bell.fd()));
  const auto ms = timeout.count() > 0 ? static_cast<DWORD>((timeout.count() + 999) / 1000) : 0;
  DWORD rc = WAIT_TIMEOUT;
  if (handles.empty()) ::Sleep(ms);
  else rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
  bell.clear();
  return rc < WAIT_OBJECT_0 + handles.size();
}

}  // namespace platform
