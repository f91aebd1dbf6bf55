// Accounts and access lists on Windows: who this process runs as, and the security descriptors the
// folders, files and pipes are made with.
#pragma once

#include <string>

#include "platform/win/win_util.h"

namespace platform::win {

// This process's user as a SID string ("S-1-5-21-…"); empty when the token cannot be read.
std::string current_user_sid();
// The user of a process whose handle may be queried, the same way.
std::string process_user_sid(HANDLE process);
// The user of a token opened for TOKEN_QUERY, the same way.
std::string token_user_sid(HANDLE token);

// The account name of a SID string ("alice"); empty when it has none.
std::string sid_user_name(const std::string& sid);

// True when the process runs with an administrator's token (elevated, or the system account).
bool is_elevated();

// A security descriptor built from its SDDL text; empty (get() null) when the text is refused.
class SecurityDescriptor {
 public:
  static SecurityDescriptor from_sddl(const std::wstring& sddl);
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(o.sd_) { o.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor();
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The access list that lets only this user (and the system and administrators, who can take any
// file) in; `inherit` passes it on to what is made inside a folder.
std::wstring private_sddl(bool inherit);

// What a POSIX permission means here: a file or folder only its owner may open (no bits for the
// group or others) gets the private list; any other mode inherits the folder's list (get() null).
SecurityDescriptor descriptor_for_mode(unsigned mode, bool folder);

// True when the file's owner is this user, the system, the administrators or the installer.
bool has_trusted_owner(HANDLE file);

// True when `path` is a real folder (not a junction or link) that this user owns and whose list
// lets in nobody but this user, the system and the administrators.
bool is_private_folder(const std::wstring& path);

}  // namespace platform::win
