// quillmere-drivectl: runs DriveStorage operations from the command line, for trying a storage by
// hand and for end-to-end tests.
//
//   quillmere-drivectl [--batch] STORAGE [COMMAND ARGS...]
//
// STORAGE: share (the shared folders of the settings, as a drive-share connection serves them), or
//   google --refresh-token-file FILE | google --stored NAME
// (a Google Drive: the refresh token read from FILE, or from the settings' cloud storage of that
// name; the client secret as the sign-in finds it, else the server's token relay of the settings;
// the endpoints from the QUILLVAULT_GOOGLE_* variables), or
//   onedrive --refresh-token-file FILE | onedrive --stored NAME
// (a OneDrive in the same way, a public client without a secret; the endpoints from the
// QUILLVAULT_MS_* variables and QUILLVAULT_GRAPH_API). A new refresh token the provider hands out
// is written back to FILE, or stored in the settings.
// COMMAND: ls P | stat P | get P FILE [OFFSET [LENGTH]] | put P FILE [LENGTH] | mkdir P | rm P |
//          mv A B | cp A B | quota          (FILE "-": standard input or output)
// --batch: the commands come from standard input, one per line ('"' quotes a word with blanks; empty
// lines and lines starting with '#' are skipped), all on one storage object.
//
// ls and stat print "d|f<TAB>size<TAB>modified<TAB>name" per entry; quota prints
// "available<TAB>total" or "none". A failed operation prints "ERROR <kind>: <text>" on standard
// error and the exit code is 1; a command line that cannot be read gives the usage and exit code 2.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "core/unique_fd.h"
#include "drive/cloud_request.h"
#include "drive/drive_records.h"
#include "drive/google_drive_storage.h"
#include "drive/onedrive_storage.h"
#include "drive/share_storage.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "settings/config_store.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "usage: quillmere-drivectl [--batch] STORAGE [ls P | stat P | get P FILE [OFFSET [LENGTH]] | put P FILE [LENGTH] |\n"
    "                                             mkdir P | rm P | mv A B | cp A B | quota]\n"
    "STORAGE: share | google|onedrive --refresh-token-file FILE | google|onedrive --stored NAME\n";

struct UsageError {
  std::string why;
};

class FdReader final : public drive::ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return platform::read_some(fd_, buffer); }

 private:
  int fd_;
};

// The refresh token of a cloud storage and what keeps the new ones the provider hands out.
struct CloudLogin {
  std::string refresh_token;
  drive::TokenSource::RefreshSink keep;
};

// `kind` is the settings' kind of the storage: "google" or "onedrive".
core::Result<CloudLogin> cloud_login(const std::string& kind, const std::string& option, const std::string& value) {
  if (option == "--refresh-token-file") {
    auto text = platform::read_file(value);
    if (!text) return text.error().with_context(value);
    std::string token(core::trim_white_space(*text));
    if (token.empty()) return core::invalid_input(value + ": no refresh token in the file");
    return CloudLogin{token, [value](const std::string& fresh) {
                         auto written = platform::write_file_atomic(value, fresh + "\n", 0600);
                         if (!written) std::cerr << value << ": " << written.error().message << std::endl;
                       }};
  }
  if (option == "--stored") {
    for (const auto& s : settings::load_config().drive_storages) {
      if (s.kind != kind || s.name != value) continue;
      std::string token = drive::unprotect_secret(s.secret);
      if (token.empty()) return core::permission_denied(value + ": the stored secret does not open for this user");
      const std::string account = s.path;
      return CloudLogin{token, [kind, account](const std::string& fresh) {
                           auto sealed = drive::protect_secret(fresh);
                           auto saved = sealed ? drive::save_cloud_storage(kind, account, *sealed)
                                               : core::Result<drive::SavedStorage>(sealed.error());
                           if (!saved) std::cerr << "saving the new refresh token: " << saved.error().message << std::endl;
                         }};
    }
    return core::not_found(value + ": no " + kind + " storage of that name in the settings");
  }
  throw UsageError{kind + " needs --refresh-token-file FILE or --stored NAME"};
}

// The storage named by the first arguments, which are taken from `args`.
core::Result<std::unique_ptr<drive::DriveStorage>> open_storage(Args& args) {
  if (args.empty()) throw UsageError{"no storage named"};
  const std::string name = args[0];
  args.erase(args.begin());
  if (name == "share")
    return std::unique_ptr<drive::DriveStorage>(
        std::make_unique<drive::ShareStorage>(drive::shared_folder_list(settings::load_config().drive_shares)));
  if (name == "google" || name == "onedrive") {
    if (args.size() < 2) throw UsageError{name + " needs --refresh-token-file FILE or --stored NAME"};
    auto login = cloud_login(name, args[0], args[1]);
    args.erase(args.begin(), args.begin() + 2);
    if (!login) return login.error();
    const bool google = name == "google";
    auto tokens = std::make_shared<drive::TokenSource>(google ? drive::google_provider() : drive::microsoft_provider(),
                                                       google ? drive::find_google_client_secret() : "",
                                                       login->refresh_token, login->keep);
    return google ? drive::google_storage_new(std::move(tokens)) : drive::onedrive_storage_new(std::move(tokens));
  }
  throw UsageError{"unknown storage: " + name};
}

std::uint64_t number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError{"not a number: " + text};
  return value;
}

void expect_args(const Args& args, std::size_t min, std::size_t max) {
  if (args.size() < min + 1 || args.size() > max + 1) throw UsageError{"wrong number of arguments for " + args[0]};
}

std::string entry_line(const drive::StorageEntry& e) {
  return std::string(e.is_dir ? "d" : "f") + "\t" + std::to_string(e.size) + "\t" + std::to_string(e.modified) + "\t" + e.name + "\n";
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs one command; the failure of the operation is the result.
core::Status run_command(drive::DriveStorage& storage, const Args& args, bool batch) {
  const std::string& cmd = args[0];
  if (cmd == "ls") {
    expect_args(args, 1, 1);
    auto entries = storage.list(args[1]);
    if (!entries) return entries.error();
    std::string out;
    for (const auto& e : *entries) out += entry_line(e);
    print(out);
    return {};
  }
  if (cmd == "stat") {
    expect_args(args, 1, 1);
    auto entry = storage.stat(args[1]);
    if (!entry) return entry.error();
    print(entry_line(*entry));
    return {};
  }
  if (cmd == "get") {
    expect_args(args, 2, 4);
    const std::uint64_t offset = args.size() > 3 ? number(args[3]) : 0;
    const std::optional<std::uint64_t> length = args.size() > 4 ? std::optional(number(args[4])) : std::nullopt;
    auto reader = storage.read(args[1], offset, length);
    if (!reader) return reader.error();
    core::UniqueFd file;
    int out = STDOUT_FILENO;
    if (args[2] != "-") {
      file.reset(::open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!file) return core::errno_error(errno, args[2]);
      out = file.get();
    }
    std::uint8_t buffer[65536];
    for (;;) {
      auto n = (*reader)->read(buffer);
      if (!n) return n.error();
      if (*n == 0) return {};
      QM_TRY(platform::write_all(out, std::string_view(reinterpret_cast<const char*>(buffer), *n)));
    }
  }
  if (cmd == "put") {
    expect_args(args, 2, 3);
    const std::optional<std::uint64_t> length = args.size() > 3 ? std::optional(number(args[3])) : std::nullopt;
    core::UniqueFd file;
    int in = STDIN_FILENO;
    if (args[2] == "-") {
      if (batch) throw UsageError{"put from standard input is not possible in a batch"};
    } else {
      file.reset(::open(args[2].c_str(), O_RDONLY | O_CLOEXEC));
      if (!file) return core::errno_error(errno, args[2]);
      in = file.get();
    }
    FdReader source(in);
    return storage.write(args[1], source, length);
  }
  if (cmd == "mkdir") {
    expect_args(args, 1, 1);
    return storage.mkdir(args[1]);
  }
  if (cmd == "rm") {
    expect_args(args, 1, 1);
    return storage.remove(args[1]);
  }
  if (cmd == "mv" || cmd == "cp") {
    expect_args(args, 2, 2);
    return cmd == "mv" ? storage.rename(args[1], args[2]) : storage.copy(args[1], args[2]);
  }
  if (cmd == "quota") {
    expect_args(args, 0, 0);
    auto quota = storage.quota();
    print(quota ? std::to_string(quota->available) + "\t" + std::to_string(quota->total) + "\n" : "none\n");
    return {};
  }
  throw UsageError{"unknown command: " + cmd};
}

// Words of a batch line: blanks separate them, '"' quotes a word with blanks.
Args words(const std::string& line) {
  Args out;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (quoted) throw UsageError{"unmatched quote"};
  if (in_word) out.push_back(word);
  return out;
}

bool report(const core::Status& status) {
  if (status) return true;
  std::cerr << "ERROR " << core::kind_name(status.error().kind) << ": " << status.error().message << std::endl;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  bool batch = false;
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (args[i] == "--batch") {
      batch = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  try {
    auto storage = open_storage(args);
    if ((!batch && args.empty()) || (batch && !args.empty())) throw UsageError{"no command"};
    if (!storage) return report(storage.error()) ? 0 : 1;
    if (!batch) return report(run_command(**storage, args, false)) ? 0 : 1;
    bool all_ok = true;
    std::string line;
    while (std::getline(std::cin, line)) {
      try {
        Args command = words(line);
        if (command.empty() || command[0].starts_with("#")) continue;
        all_ok = report(run_command(**storage, command, true)) && all_ok;
      } catch (const UsageError& e) {
        std::cerr << e.why << std::endl;
        all_ok = false;
      }
    }
    return all_ok ? 0 : 1;
  } catch (const UsageError& e) {
    std::cerr << e.why << "\n" << kUsage;
    return 2;
  }
}
