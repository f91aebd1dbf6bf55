// Local groups of accounts (NetLocalGroupAdd, NetLocalGroupAddMembers): the unattended-access
// install gives the machine-wide data folder, which holds the session token and the owner key, to
// a group of its own rather than to every user of the computer.
//
// Linux form: system groups of /etc/group, made and filled by groupadd and usermod.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

// The group that may read and change the machine-wide settings: the installing user and whoever
// an administrator adds.
inline constexpr std::string_view kAccessGroup = "quillmere";

// The group's id; none when no such group exists.
std::optional<unsigned> local_group_id(std::string_view name);
// Makes the group (a system group); one that exists already is success.
core::Status create_local_group(std::string_view name);
// True when the group file lists `user` among the group's members.
bool is_local_group_member(std::string_view group, std::string_view user);
// Adds the account to the group; a member already is success.
core::Status add_local_group_member(std::string_view group, std::string_view user);
// The account that asked for this elevated run: pkexec's PKEXEC_UID, else sudo's SUDO_USER, else
// the real user when that is not root. None for a run that root started itself.
std::optional<std::string> requesting_user();

}  // namespace platform
