#include "platform/win/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace platform::win {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::vector<unsigned char> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::unique_ptr<void, LocalFreer> owned(text);
  return narrow(text);
}

bool is_trusted_sid(PSID sid, const std::string& user) {
  if (!::IsValidSid(sid)) return false;
  if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  return !user.empty() && sid_text(sid) == user;
}

}  // namespace

std::string token_user_sid(HANDLE token) {
  const auto user = token_user(token);
  if (user.empty()) return {};
  return sid_text(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

std::string process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  return token_user_sid(token);
}

std::string current_user_sid() { return process_user_sid(::GetCurrentProcess()); }

std::string sid_user_name(const std::string& sid) {
  PSID binary = nullptr;
  if (!::ConvertStringSidToSidW(wide(sid).c_str(), &binary)) return {};
  std::unique_ptr<void, LocalFreer> owned(binary);
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, binary, name, &name_size, domain, &domain_size, &use)) return {};
  return narrow(name);
}

bool is_elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = sizeof elevation;
  return ::GetTokenInformation(token, TokenElevation, &elevation, size, &size) && elevation.TokenIsElevated != 0;
}

SecurityDescriptor SecurityDescriptor::from_sddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl.empty()) return SecurityDescriptor(nullptr);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return SecurityDescriptor(nullptr);
  return SecurityDescriptor(sd);
}

SecurityDescriptor::~SecurityDescriptor() {
  if (sd_) ::LocalFree(sd_);
}

std::wstring private_sddl(bool inherit) {
  const std::wstring flags = inherit ? L"OICI" : L"";
  return L"D:P(A;" + flags + L";FA;;;" + wide(current_user_sid()) + L")(A;" + flags + L";FA;;;SY)(A;" + flags +
         L";FA;;;BA)";
}

SecurityDescriptor descriptor_for_mode(unsigned mode, bool folder) {
  if ((mode & 077) != 0) return SecurityDescriptor::from_sddl(L"");
  return SecurityDescriptor::from_sddl(private_sddl(folder));
}

bool has_trusted_owner(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, LocalFreer> owned(sd);
  return owner && (is_trusted_sid(owner, current_user_sid()) || sid_text(owner).starts_with("S-1-5-80-"));
}

bool is_private_folder(const std::wstring& path) {
  Handle dir(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info)) return false;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(dir.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, LocalFreer> owned(sd);
  const std::string user = current_user_sid();
  if (!owner || !is_trusted_sid(owner, user) || !dacl) return false;  // no list at all lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!is_trusted_sid(reinterpret_cast<PSID>(&allowed->SidStart), user)) return false;
  }
  return true;
}

}  // namespace platform::win
