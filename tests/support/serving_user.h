// Test helper for drive-share connections served by a privileged process: as root they take the
// file rights of the session's user. For the test's scope this names the account "nobody" as the
// user on the console, in a session table of its own, and give() opens folders to that account.
// For an ordinary user it changes nothing: the connection serves with the user's own rights.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/terminal_sessions.h"
#include "support/temp_env.h"

namespace test_support {

class ServingUser {
 public:
  // `dir` holds the session table; `user` empty names no user on the console.
  explicit ServingUser(const std::filesystem::path& dir, const std::string& user = "nobody")
      : table_("QUILLMERE_SESSIONS_FILE", (dir / "sessions.json").string()), own_session_("QUILLMERE_SESSION_ID", std::nullopt) {
    platform::wts::SessionTable table;
    table.console = 1;
    platform::wts::SessionInfo session;
    session.id = 1;
    session.user = user;
    table.sessions.push_back(session);
    (void)platform::wts::write_session_table(table);
    if (const passwd* account = ::getpwnam("nobody")) {
      uid_ = account->pw_uid;
      gid_ = account->pw_gid;
    }
  }

  static bool privileged() { return ::geteuid() == 0; }
  // The uid files made through the drive get: nobody's as root, else one's own.
  uid_t file_owner() const { return privileged() ? uid_ : ::geteuid(); }

  // Makes `folder` and everything in it the serving user's, and the folders above it up to `top`
  // passable, so the served tree can be reached.
  void give(const std::filesystem::path& folder, const std::filesystem::path& top) const {
    namespace fs = std::filesystem;
    if (!privileged()) return;
    (void)::lchown(folder.c_str(), uid_, gid_);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) (void)::lchown(entry.path().c_str(), uid_, gid_);
    for (fs::path up = folder.parent_path();; up = up.parent_path()) {
      fs::permissions(up, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
      if (up == top || up == up.root_path()) break;
    }
  }

 private:
  ScopedEnv table_;
  ScopedEnv own_session_;
  uid_t uid_ = 65534;
  gid_t gid_ = 65534;
};

}  // namespace test_support
