#include "platform/fs_identity.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <wtsapi32.h>

#include "core/unicode.h"
#include "platform/terminal_sessions.h"
#include "platform/win/security.h"

namespace platform {

// An administrator's token (elevated, or the system account) may open any file.
bool process_is_privileged() { return win::is_elevated(); }

// The session's user is the one whose token is taken; the token is asked for here once, so that a
// process without the system's rights (an elevated administrator) hears why at once.
core::Result<FsIdentity> user_fs_identity(const std::string& user, std::uint32_t session) {
  const auto signed_in = wts::session_user_name(session);
  if (!signed_in || signed_in->empty() || !core::ascii_iequals(*signed_in, user))
    return core::not_found("session " + std::to_string(session) + " has no user " + user);
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session, &token)) return win::last_error("the session's user token");
  ::CloseHandle(token);
  FsIdentity identity;
  identity.session = session;
  return identity;
}

// The thread impersonates the session user's token; the token it had before (a thread of a server
// may impersonate already) comes back when the object is dropped.
core::Result<ThreadFsIdentity> ThreadFsIdentity::enter(const FsIdentity& identity) {
  if (!process_is_privileged())
    return core::permission_denied("only a privileged thread takes another user's file rights");
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(identity.session, &token)) return win::last_error("the session's user token");
  win::Handle user_token(token);
  HANDLE previous = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &previous)) previous = nullptr;
  if (!::ImpersonateLoggedOnUser(user_token.get())) {
    const DWORD code = ::GetLastError();
    if (previous != nullptr) ::CloseHandle(previous);
    return win::error_of(code, "the session user's rights");
  }
  ThreadFsIdentity entered{FsIdentity{}};
  entered.previous_token_ = previous;
  return entered;
}

// The thread stops impersonating for a while: the process's own token decides again.
core::Result<ThreadFsIdentity> ThreadFsIdentity::enter_own() {
  HANDLE entered = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &entered)) {
    ThreadFsIdentity unchanged{FsIdentity{}};
    unchanged.active_ = false;
    return unchanged;
  }
  if (!::RevertToSelf()) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(entered);
    return win::error_of(code, "the process's own rights");
  }
  ThreadFsIdentity back{FsIdentity{}};
  back.previous_token_ = entered;
  back.back_to_own_ = true;
  return back;
}

ThreadFsIdentity::ThreadFsIdentity(ThreadFsIdentity&& other) noexcept
    : previous_(std::move(other.previous_)),
      previous_token_(std::exchange(other.previous_token_, nullptr)),
      active_(std::exchange(other.active_, false)),
      back_to_own_(other.back_to_own_) {}

ThreadFsIdentity::~ThreadFsIdentity() {
  if (!active_) return;
  ::SetThreadToken(nullptr, static_cast<HANDLE>(previous_token_));  // none: the process's own again
  if (previous_token_ != nullptr) ::CloseHandle(static_cast<HANDLE>(previous_token_));
}

}  // namespace platform
