#include "platform/local_groups.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/known_folders.h"
#include "platform/process.h"

namespace platform {
namespace {

// groupadd and usermod live in sbin, which a service's PATH may lack.
std::filesystem::path system_tool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

core::Status run_tool(const char* tool, const std::vector<std::string>& args) {
  auto run = run_capture_outputs(system_tool(tool), args, {});
  if (!run) return run.error().with_context(tool);
  if (run->exit_code != 0) {
    std::string text = run->errors.empty() ? run->output : run->errors;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return core::io_error(std::string(tool) + ": " + (text.empty() ? "exit code " + std::to_string(run->exit_code) : text));
  }
  return {};
}

std::optional<std::string> account_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

std::optional<unsigned> local_group_id(std::string_view name) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  const std::string n(name);
  if (::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

core::Status create_local_group(std::string_view name) {
  if (local_group_id(name)) return {};
  auto made = run_tool("groupadd", {"--system", std::string(name)});
  // Another install may have made it meanwhile.
  if (!made && local_group_id(name)) return {};
  return made;
}

bool is_local_group_member(std::string_view group, std::string_view user) {
  std::vector<char> buf(1 << 20);
  struct group gr {};
  struct group* found = nullptr;
  const std::string name(group);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
    if (user == *member) return true;
  return false;
}

core::Status add_local_group_member(std::string_view group, std::string_view user) {
  // usermod, not gpasswd: gpasswd rewrites the group file without the lock that useradd and
  // userdel honour, so an account made or removed at the same moment drops a membership. The
  // membership is read back all the same.
  core::Status added;
  for (int attempt = 0; attempt < 3; ++attempt) {
    added = run_tool("usermod", {"--append", "--groups", std::string(group), std::string(user)});
    if (added && is_local_group_member(group, user)) return {};
  }
  if (!added) return added;
  return core::io_error("usermod: " + std::string(user) + " is still not in " + std::string(group));
}

std::optional<std::string> requesting_user() {
  if (auto uid = env_text("PKEXEC_UID"); uid && !uid->empty()) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(uid->c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && n != 0) return account_name(static_cast<uid_t>(n));
  }
  if (auto user = env_text("SUDO_USER"); user && !user->empty() && *user != "root" && ::getpwnam(user->c_str()))
    return *user;
  if (::getuid() != 0) return account_name(::getuid());
  return std::nullopt;
}

}  // namespace platform
