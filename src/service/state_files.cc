#include "service/state_files.h"

#include <mutex>

#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "settings/log.h"

namespace service {
namespace {

struct Slots {
  std::mutex mu;
  std::array<std::string, 2> texts;  // guarded by mu
};

Slots& slots() {
  static Slots* s = new Slots;  // read by detached threads until the process ends
  return *s;
}

// The text of a state file when it reads as UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_state_file(path);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

std::filesystem::path service_status_path() { return settings::service_state_dir() / "service.status"; }
std::filesystem::path host_session_alive_path() { return settings::service_state_dir() / "host-session.alive"; }
std::filesystem::path install_result_path() { return settings::service_state_dir() / "install.result"; }

std::uint64_t now_stamp(const core::Clock& clock) { return core::unix_millis(clock.wall_now()); }

std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  return core::parse_unsigned(core::trim_white_space(text));
}

core::Result<std::string> read_state_file(const std::filesystem::path& path) {
  platform::ReadOptions options;
  options.max_bytes = 64 * 1024;
  options.follow_link = false;
  options.trusted_owner_only = true;
  return platform::read_file(path, options);
}

core::Status write_state_file(const std::filesystem::path& path, std::string_view text) {
  return platform::write_file_atomic(path, text, 0644);
}

void write_service_status(std::string_view text, core::Clock& clock) {
  const std::uint64_t stamp = now_stamp(clock);
  const std::string line = screen_helper_line(clock);
  (void)write_state_file(service_status_path(), std::to_string(stamp) + "\n" + line + "\n" + std::string(text));
}

std::optional<ServiceStatus> read_service_status(core::Clock& clock) {
  auto text = read_text(service_status_path());
  if (!text) return std::nullopt;
  std::array<std::string_view, 3> lines{};
  std::string_view rest = *text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines[i] = line;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  auto stamp = parse_stamp(lines[0]);
  if (!stamp) return std::nullopt;
  const std::uint64_t now = now_stamp(clock);
  ServiceStatus status;
  status.age_secs = (now > *stamp ? now - *stamp : 0) / 1000;
  status.helper_line = std::string(lines[1]);
  status.status_text = std::string(lines[2]);
  return status;
}

bool screen_helper_alive(core::Clock& clock) {
  auto text = read_text(host_session_alive_path());
  if (!text) return false;
  auto stamp = parse_stamp(*text);
  if (!stamp) return false;
  // A stamp from the future is no sign of life: anyone in the access group can write one.
  const std::uint64_t now = now_stamp(clock);
  return *stamp <= now && now - *stamp < kHelperAliveMs;
}

void write_host_session_alive(core::Clock& clock) {
  auto path = host_session_alive_path();
  (void)platform::create_dirs(path.parent_path());
  (void)write_state_file(path, std::to_string(now_stamp(clock)));
}

void set_helper_slot(std::size_t slot, std::string text) {
  if (slot > 1) return;
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.texts[slot] = std::move(text);
}

std::array<std::string, 2> helper_slots() {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  return s.texts;
}

std::string screen_helper_line(core::Clock& clock) {
  std::string line;
  for (const auto& text : helper_slots()) {
    if (text.empty()) continue;
    line += text + " · ";
  }
  line += screen_helper_alive(clock) ? "화면 도우미 실행 중" : "화면 도우미 없음";
  return line;
}

}  // namespace service
