// icacls.exe on file modes and groups, tasklist.exe on /proc, reg.exe on the registry model and
// tscon.exe on the session table.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/terminal_sessions.h"
#include "winmodel/shim_tools.h"

namespace winmodel {
namespace {

namespace fs = std::filesystem;

// The grant on one opened entry: its group gets read and write (and search on folders); folders
// become setgid so that new files keep the group. `fd` is an O_PATH descriptor of the entry itself
// (never a link): the owner and mode change on the entry that was opened, whatever lies under its
// name by then.
bool grant_opened(int fd, const struct stat& st, gid_t gid) {
  if (::fchownat(fd, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode |= S_ISDIR(st.st_mode) ? (S_IRGRP | S_IWGRP | S_IXGRP | S_ISGID) : (S_IRGRP | S_IWGRP);
  // /proc/self/fd/N names the opened entry itself; chmod cannot act on an O_PATH descriptor.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), mode) == 0;
}

// Opens the entry `name` of the folder `dir` without following a link. Gives the descriptor and its
// status, or -1 for a link, an entry that is neither file nor folder, or a file with other names
// (a hard link to a file elsewhere would carry the grant out of the tree).
int open_entry(int dir, const char* name, struct stat& st) {
  int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The grant on `fd` (a folder or file opened by open_entry) and, with `recursive`, on everything
// below a folder, each entry opened relative to its folder's descriptor.
template <typename Report>
void grant_tree(int fd, const struct stat& st, const fs::path& shown, gid_t gid, bool recursive, const Report& report) {
  report(shown, grant_opened(fd, st, gid));
  if (!recursive || !S_ISDIR(st.st_mode)) return;
  int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat child {};
    int child_fd = open_entry(::dirfd(d), name.c_str(), child);
    if (child_fd < 0) {
      struct stat seen {};
      // A link (or a device, a socket) is no part of the grant; only an entry that vanished
      // or could not be opened counts as failed.
      if (::fstatat(::dirfd(d), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(seen.st_mode) || S_ISREG(seen.st_mode)) report(shown / name, false);
      continue;
    }
    grant_tree(child_fd, child, shown / name, gid, recursive, report);
    ::close(child_fd);
  }
  ::closedir(d);
}

// The group of a grant's account: the built-in Users are group `users`; any other name is the
// local group of that name.
std::optional<gid_t> grant_group(const std::string& who) {
  std::string name = core::ascii_lower(who);
  if (name == "*s-1-5-32-545" || name == "builtin\\users") name = "users";
  if (name.empty() || name.starts_with('*')) return std::nullopt;
  const group* g = ::getgrnam(name.c_str());
  if (g == nullptr) return std::nullopt;
  return g->gr_gid;
}

std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::uint64_t rss_kib(pid_t pid) {
  auto status = platform::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto pos = status->find("VmRSS:");
  if (pos == std::string::npos) return 0;
  return std::strtoull(status->c_str() + pos + 6, nullptr, 10);
}

// The session a process runs in: its QUILLMERE_SESSION_ID, else 0 (the services' session).
std::uint32_t process_session(pid_t pid) {
  auto env = platform::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return 0;
  const std::string key = "QUILLMERE_SESSION_ID=";
  std::size_t start = 0;
  while (start < env->size()) {
    auto end = env->find('\0', start);
    if (end == std::string::npos) end = env->size();
    std::string_view entry(env->data() + start, end - start);
    if (entry.starts_with(key)) return static_cast<std::uint32_t>(std::strtoul(std::string(entry.substr(key.size())).c_str(), nullptr, 10));
    start = end + 1;
  }
  return 0;
}

std::optional<std::pair<platform::Hive, std::string>> split_key(std::string_view full) {
  auto slash = full.find('\\');
  std::string root = core::ascii_lower(full.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? "" : std::string(full.substr(slash + 1));
  if (root == "hklm" || root == "hkey_local_machine") return std::pair{platform::Hive::LocalMachine, rest};
  if (root == "hkcu" || root == "hkey_current_user") return std::pair{platform::Hive::CurrentUser, rest};
  return std::nullopt;
}

std::string hive_name(platform::Hive h) {
  return h == platform::Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

constexpr const char* kRegMissing = "ERROR: The system was unable to find the specified registry key or value.\n";

}  // namespace

int icacls_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 3 || !core::ascii_iequals(args[1], "/grant")) {
    err << "Invalid parameter \"" << (args.size() > 1 ? args[1] : "") << "\"\n";
    return 87;
  }
  const std::string& grant = args[2];
  const auto colon = grant.find(':');
  if (colon == std::string::npos || colon == 0) {
    err << "Invalid parameter \"" << grant << "\"\n";
    return 87;
  }
  const std::string who = grant.substr(0, colon);
  const auto gid = grant_group(who);
  if (!gid) {
    err << who << ": No mapping between account names and security IDs was done.\n";
    return 1332;
  }
  const bool recursive = has_option(args, "/T"), quiet = has_option(args, "/Q");
  int done = 0, failed = 0;
  auto report = [&](const fs::path& p, bool ok) {
    if (ok) {
      ++done;
      if (!quiet) out << "processed file: " << p.string() << "\n";
    } else {
      ++failed;
      err << p.string() << ": Access is denied.\n";
    }
  };
  // The top is named by the caller; below it, no name is ever resolved again: every entry is opened
  // relative to its folder's descriptor and changed through its own descriptor, so an entry swapped
  // for a link while the walk runs is never followed.
  const fs::path root = args[0];
  struct stat st {};
  int fd = ::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    err << root.string() << ": The system cannot find the file specified.\n";
    failed = 1;
  } else if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
    report(root, false);
  } else {
    grant_tree(fd, st, root, *gid, recursive, report);
  }
  if (fd >= 0) ::close(fd);
  out << "Successfully processed " << done << " files; Failed processing " << failed << " files\n";
  return failed == 0 ? 0 : 2;
}

int tasklist_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> image;
  if (auto filter = option_value(args, "/FI")) {
    const std::string prefix = "imagename eq ";
    if (!core::ascii_lower(*filter).starts_with(prefix)) {
      err << "ERROR: The search filter cannot be recognized.\n";
      return 1;
    }
    image = filter->substr(prefix.size());
  }
  const bool csv = core::ascii_iequals(option_value(args, "/FO").value_or("TABLE"), "CSV");
  const bool header = !has_option(args, "/NH");
  auto processes = platform::list_processes();
  if (!processes) {
    err << "ERROR: " << processes.error().message << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  for (const auto& p : *processes) {
    std::string name = p.exe.empty() ? fs::path(p.argv.empty() ? "" : p.argv[0]).filename().string()
                                     : p.exe.filename().string();
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    if (name.empty() || (image && !core::ascii_iequals(name, *image))) continue;
    const std::uint32_t session = process_session(p.pid);
    const std::string session_name = session == 0 ? "Services" : "Console";
    const std::string mem = with_thousands(rss_kib(p.pid)) + " K";
    char line[512];
    if (csv)
      std::snprintf(line, sizeof line, "\"%s\",\"%d\",\"%s\",\"%u\",\"%s\"", name.c_str(), p.pid, session_name.c_str(),
                    session, mem.c_str());
    else
      std::snprintf(line, sizeof line, "%-25.25s %8d %-16s %11u %12s", name.c_str(), p.pid, session_name.c_str(), session,
                    mem.c_str());
    lines.push_back(line);
  }
  if (lines.empty()) {
    out << "INFO: No tasks are running which match the specified criteria.\n";
    return 0;
  }
  if (header && csv) out << "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\n";
  if (header && !csv)
    out << "\nImage Name                     PID Session Name        Session#    Mem Usage\n"
           "========================= ======== ================ =========== ============\n";
  for (const auto& l : lines) out << l << "\n";
  return 0;
}

namespace {

// A value as reg query prints it: its type, four blanks and its data (the items of a multi-text
// value joined by "\0").
std::string reg_value_text(const platform::RegValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return "REG_SZ    " + *s;
  if (auto* e = std::get_if<platform::RegExpandString>(&value)) return "REG_EXPAND_SZ    " + e->text;
  if (auto* m = std::get_if<platform::RegMultiString>(&value)) {
    std::string joined;
    for (std::size_t i = 0; i < m->items.size(); ++i) joined += (i ? "\\0" : "") + m->items[i];
    return "REG_MULTI_SZ    " + joined;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", std::get<std::uint32_t>(value));
  return std::string("REG_DWORD    ") + hex;
}

// reg add's data of a multi-text value: items separated by "\0".
std::vector<std::string> split_multi(std::string_view data) {
  std::vector<std::string> items;
  if (data.empty()) return items;
  for (std::size_t start = 0;;) {
    std::size_t at = data.find("\\0", start);
    items.emplace_back(data.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return items;
    start = at + 2;
  }
}

}  // namespace

int reg_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) {
    err << "ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n";
    return 1;
  }
  const std::string op = core::ascii_lower(args[0]);
  auto key = split_key(args[1]);
  if (!key) {
    err << "ERROR: Invalid key name.\nType \"REG " << core::ascii_lower(op) << " /?\" for usage.\n";
    return 1;
  }
  const auto& [hive, path] = *key;
  const auto value_name = option_value(args, "/v");
  using platform::Registry;
  if (op == "query") {
    auto exists = Registry::key_exists(hive, path);
    if (!exists || !*exists) {
      err << kRegMissing;
      return 1;
    }
    out << "\n" << hive_name(hive) << "\\" << path << "\n";
    if (value_name) {
      auto v = Registry::get(hive, path, *value_name);
      if (!v || !*v) {
        err << kRegMissing;
        return 1;
      }
      out << "    " << *value_name << "    " << reg_value_text(**v) << "\n";
    }
    if (auto subkeys = Registry::subkeys(hive, path))
      for (const auto& k : *subkeys) out << hive_name(hive) << "\\" << path << "\\" << k << "\n";
    out << "\n";
    return 0;
  }
  if (op == "add") {
    const std::string type = core::ascii_lower(option_value(args, "/t").value_or("REG_SZ"));
    const std::string data = option_value(args, "/d").value_or("");
    platform::RegValue value = data;
    if (type == "reg_expand_sz") {
      value = platform::RegExpandString{data};
    } else if (type == "reg_multi_sz") {
      value = platform::RegMultiString{split_multi(data)};
    } else if (type == "reg_dword") {
      char* end = nullptr;
      unsigned long long n = std::strtoull(data.c_str(), &end, data.starts_with("0x") ? 16 : 10);
      if (data.empty() || *end != '\0' || n > 0xFFFFFFFFull) {
        err << "ERROR: Invalid syntax.\n";
        return 1;
      }
      value = static_cast<std::uint32_t>(n);
    } else if (type != "reg_sz") {
      err << "ERROR: Invalid syntax.\n";
      return 1;
    }
    // Without /v the key's default value, as on Windows.
    auto set = Registry::set(hive, path, value_name.value_or(""), value);
    if (!set) {
      err << "ERROR: Access is denied.\n";
      return 1;
    }
    out << "The operation completed successfully.\n";
    return 0;
  }
  if (op == "delete") {
    auto exists = Registry::key_exists(hive, path);
    if (!exists || !*exists) {
      err << kRegMissing;
      return 1;
    }
    auto done = value_name ? Registry::delete_value(hive, path, *value_name) : Registry::delete_key(hive, path);
    if (!done) {
      err << "ERROR: Access is denied.\n";
      return 1;
    }
    out << "The operation completed successfully.\n";
    return 0;
  }
  err << "ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n";
  return 1;
}

int tscon_main(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  if (args.size() < 2 || !core::ascii_iequals(args[1], "/dest:console") || args[0].empty() ||
      !std::all_of(args[0].begin(), args[0].end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      args[0].size() > 10) {
    err << "Invalid parameter(s)\nConnect to another session.\n\nTSCON {sessionid | sessionname} "
           "[/DEST:sessionname] [/PASSWORD:pw | /PASSWORD:*] [/V] [/VM]\n";
    return 1;
  }
  const auto id = static_cast<std::uint32_t>(std::strtoull(args[0].c_str(), nullptr, 10));
  auto connected = platform::wts::connect_session_to_console(id);
  if (!connected) {
    err << "Could not connect sessionID " << id << " to sessionname console, Error code " << connected.code()
        << "\nError [" << connected.code() << "]:" << platform::win_error_text(connected.code()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace winmodel
