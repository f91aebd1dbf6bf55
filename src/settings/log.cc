#include "settings/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "core/sha256.h"
#include "platform/console.h"
#include "platform/file_util.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "settings/config_store.h"

namespace settings {

std::filesystem::path service_state_dir() {
  if (auto machine = machine_config_path()) return machine->parent_path();
  return platform::temp_dir();
}

namespace {

// Past this size the log is moved to quillmere.log.old (replacing the one before) and begun anew:
// lines that others can cause must never fill the disk.
constexpr std::uint64_t kLogLimit = 4 * 1024 * 1024;

// Opens the log for appending. The folder may be the shared temporary folder: a link planted there
// is never followed. The access group's windows append to the machine-wide log once the installer
// shares that folder with the group (setgid, so a new file gets the group): a new log there is
// 0660, whatever the umask; nobody outside the group reads it.
core::Result<core::UniqueFd> open_log(const std::filesystem::path& file, bool machine_wide) {
  return platform::open_for_append(file, machine_wide ? std::optional<unsigned>(0660) : std::nullopt);
}

void write_log_line(std::string text, bool print = true) {
  text.push_back('\n');
  if (print) platform::write_text(stdout, text);

  const bool machine_wide = machine_config_path().has_value();
  auto dir = service_state_dir();
  (void)platform::create_dirs(dir, 0755);
  const auto file = dir / "quillmere.log";
  auto fd = open_log(file, machine_wide);
  if (!fd) {
    // Something that is not a regular file holds the log's name (a FIFO, a link or a device that
    // someone with rights in the folder put there): it is moved aside and a fresh log begun, so
    // that nobody silences the log for good.
    auto named = platform::file_status(file, false);
    if (!named || named->is_regular) return;
    if (!platform::rename_replacing(file, dir / "quillmere.log.not-a-file").ok()) return;
    fd = open_log(file, machine_wide);
    if (!fd) return;
  }
  auto st = platform::descriptor_status(fd->get());
  if (st && st->size >= kLogLimit) {
    // Only the file this writer opened is moved: another writer may have moved it a moment ago.
    auto named = platform::file_status(file, false);
    if (named && named->device == st->device && named->inode == st->inode)
      (void)platform::rename_replacing(file, dir / "quillmere.log.old");
    fd = open_log(file, machine_wide);
    if (!fd) return;
  }
  // One write call per line, so lines of concurrent writers do not interleave.
  (void)platform::write_all(fd->get(), text);
}

}  // namespace

void service_log(std::string_view line) { write_log_line(std::string(line)); }

void file_log(std::string_view line) { write_log_line(std::string(line), false); }

RepeatedLineLimit::RepeatedLineLimit(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

void RepeatedLineLimit::write(std::string_view line) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (line == last_) {
      if (now - written_ < std::chrono::seconds(1)) {
        ++skipped_;
        return;
      }
      out.push_back(skipped_ == 0 ? std::string(line)
                                  : std::string(line) + " (1초 안에 같은 줄 " + std::to_string(skipped_) + "번 더)");
    } else {
      if (skipped_ != 0) out.push_back("[log] 위 줄이 " + std::to_string(skipped_) + "번 더 나왔습니다");
      out.emplace_back(line);
      last_ = line;
    }
    skipped_ = 0;
    written_ = now;
  }
  for (const auto& text : out) sink_ ? sink_(text) : service_log(text);
}

void print_and_log(std::string_view line) { service_log(line); }

std::string exe_sha256() {
  const auto& path = platform::program_path();
  if (path.empty()) return {};
  return core::sha256_file_hex(path).value_or("");
}

const std::string& build_label() {
  static const std::string label = core::build_label(exe_sha256());
  return label;
}

std::string displaced_item_text(const platform::DisplacedItem& item) {
  using Kind = platform::DisplacedItem::Kind;
  const char* kind = item.kind == Kind::Folder ? "폴더"
                     : item.kind == Kind::Link ? "심볼릭 링크"
                     : item.kind == Kind::File ? "파일"
                                               : "FIFO 같은 특수 파일";
  return "uid " + std::to_string(item.owner) + " 계정이 둔 항목(" + kind + ")을 " +
         (item.moved_to.empty() ? std::string("지우고") : "'" + item.moved_to + "'(으)로 옮기고");
}

}  // namespace settings
