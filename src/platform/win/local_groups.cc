#include "platform/local_groups.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <lm.h>
#include <wtsapi32.h>

#include <vector>

#include "core/unicode.h"
#include "platform/win/security.h"

namespace platform {
namespace {

// The part after the domain ("MACHINE\user" → "user").
std::string_view account_part(std::string_view name) {
  const auto slash = name.rfind('\\');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

core::Error net_error(NET_API_STATUS status, std::string_view what) { return win::error_of(status, what); }

}  // namespace

// The group's relative id (the last part of its SID): what tells it apart on this machine.
std::optional<unsigned> local_group_id(std::string_view name) {
  const std::wstring account = win::wide(name);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!::LookupAccountNameW(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use)) return std::nullopt;
  if (use != SidTypeAlias && use != SidTypeGroup && use != SidTypeWellKnownGroup) return std::nullopt;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return std::nullopt;
  return static_cast<unsigned>(*::GetSidSubAuthority(sid, count - 1u));
}

core::Status create_local_group(std::string_view name) {
  std::wstring group = win::wide(name);
  LOCALGROUP_INFO_0 info{group.data()};
  const NET_API_STATUS status = ::NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr);
  if (status == NERR_Success || status == NERR_GroupExists || status == ERROR_ALIAS_EXISTS) return {};
  return net_error(status, "NetLocalGroupAdd");
}

bool is_local_group_member(std::string_view group, std::string_view user) {
  const std::wstring name = win::wide(group);
  LOCALGROUP_MEMBERS_INFO_3* members = nullptr;
  DWORD read = 0, total = 0;
  if (::NetLocalGroupGetMembers(nullptr, name.c_str(), 3, reinterpret_cast<BYTE**>(&members), MAX_PREFERRED_LENGTH,
                                &read, &total, nullptr) != NERR_Success)
    return false;
  bool found = false;
  for (DWORD i = 0; i < read && !found; ++i)
    found = core::unicode_lower(account_part(win::narrow(members[i].lgrmi3_domainandname))) ==
            core::unicode_lower(account_part(user));
  ::NetApiBufferFree(members);
  return found;
}

core::Status add_local_group_member(std::string_view group, std::string_view user) {
  const std::wstring name = win::wide(group);
  std::wstring account = win::wide(user);
  LOCALGROUP_MEMBERS_INFO_3 member{account.data()};
  const NET_API_STATUS status =
      ::NetLocalGroupAddMembers(nullptr, name.c_str(), 3, reinterpret_cast<BYTE*>(&member), 1);
  if (status == NERR_Success || status == ERROR_MEMBER_IN_ALIAS) return {};
  return net_error(status, "NetLocalGroupAddMembers");
}

// An elevated program runs as the same account that asked for it; the system account (a service,
// an installer it started) stands in for the user signed in at the console.
std::optional<std::string> requesting_user() {
  wchar_t name[257];
  DWORD size = 257;
  const bool named = ::GetUserNameW(name, &size) && size > 1;
  const bool system = win::current_user_sid() == "S-1-5-18";
  if (!system) return named ? std::optional<std::string>(win::narrow(std::wstring_view(name, size - 1))) : std::nullopt;
  wchar_t* console_user = nullptr;
  DWORD bytes = 0;
  std::optional<std::string> user;
  if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, ::WTSGetActiveConsoleSessionId(), WTSUserName,
                                    &console_user, &bytes) &&
      console_user && *console_user)
    user = win::narrow(console_user);
  ::WTSFreeMemory(console_user);
  return user;
}

}  // namespace platform
