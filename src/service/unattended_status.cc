#include "service/unattended_status.h"


#include <algorithm>
#include <array>
#include <utility>

#include "core/unicode.h"
#include "core/unique_fd.h"
#include "platform/local_files.h"
#include "platform/process.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service/state_files.h"

namespace service {
namespace {

constexpr std::size_t kTailBlock = 64 * 1024;

std::string status_detail(const ServiceStatus& report) { return report.helper_line + " · " + report.status_text; }

// One line as the report shows it: a carriage return at its end removed, ill-formed UTF-8 replaced.
std::string clean_line(std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  return core::lossy_utf8(raw);
}

}  // namespace

UnattendedStatus unattended_status_text(core::Clock& clock) {
  if (!machine_wide_mode()) return {false, "꺼짐 — 로그인한 사람이 있고 이 창이 열려 있을 때만 접속됩니다"};
  const NodeServiceState state = node_service_state();
  const std::optional<ServiceStatus> report = read_service_status(clock);
  if (!state.found && !report)
    return {false, "설치 표시는 있지만 Windows 서비스 'Quillmere'가 없습니다. '무인 접속 다시 설치'를 누르세요"};
  if (state.found && state.state == 1)
    return {false, "노드 서비스(Windows 서비스 'Quillmere')가 멈춰 있습니다. '무인 접속 다시 설치'를 누르세요"};
  if (!report) return {false, "설치됨 — 그런데 노드 서비스가 실행되지 않고 있습니다. '무인 접속 다시 설치'를 누르세요"};
  if (report->age_secs > kServiceAnswerSecs)
    return {false, "노드 서비스가 " + std::to_string(report->age_secs) + "초째 응답하지 않습니다. '무인 접속 다시 설치'를 누르세요"};
  if (screen_helper_alive(clock)) return {true, "켜짐 — 노드 서비스가 화면을 보냅니다 · " + status_detail(*report)};
  return {false, "노드 서비스 실행 중, 화면 도우미 없음 · " + status_detail(*report)};
}

bool log_tag_filter(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kTags = {"[host-service]", "[host-session]", "[host]",
                                                            "[install]",      "[pipe]",         "[update]"};
  return std::any_of(kTags.begin(), kTags.end(), [&](std::string_view tag) { return line.find(tag) != line.npos; });
}

std::vector<std::string> last_matching_lines(const std::filesystem::path& file, std::size_t count,
                                             const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> found;  // newest first
  auto fd = platform::open_for_reading(file, 0);  // a regular file only
  if (!fd || count == 0) return found;
  auto st = platform::descriptor_status(fd->get());
  if (!st) return found;
  auto pos = st->size;
  // The bytes of the line that runs into the part already read (its start not yet seen).
  std::string carry;
  std::string block;
  bool at_end = true;  // the text after the file's last line feed is a line of its own
  while (found.size() < count) {
    const std::uint64_t take = std::min<std::uint64_t>(pos, kTailBlock);
    if (take == 0) {
      // The file's first line.
      std::string line = clean_line(carry);
      if (keep(line)) found.push_back(std::move(line));
      break;
    }
    pos -= take;
    block.resize(take);
    if (!platform::seek_from_start(fd->get(), pos)) return {};
    std::size_t got = 0;
    while (got < take) {
      auto n = platform::read_some(fd->get(), std::span(reinterpret_cast<std::uint8_t*>(block.data()) + got, take - got));
      if (!n || *n == 0) return {};
      got += *n;
    }
    block += carry;
    // Every line feed in the block closes the line that follows it.
    std::size_t end = block.size();
    for (std::size_t i = take; i-- > 0 && found.size() < count;) {
      if (block[i] != '\n') continue;
      std::string line = clean_line(std::string_view(block).substr(i + 1, end - i - 1));
      if (!(at_end && line.empty()) && keep(line)) found.push_back(std::move(line));
      at_end = false;
      end = i;
    }
    carry = block.substr(0, end);
  }
  std::reverse(found.begin(), found.end());
  return found;
}

std::string run_command_output(std::string_view program, const std::vector<std::string>& args) {
  auto run = platform::run_capture_outputs(platform::resolve_console_program(program), args);
  if (!run) return "(" + run.error().message + ")";
  const std::string text = platform::console_output_text(run->output) + platform::console_output_text(run->errors);
  std::string out;
  std::size_t pos = 0, piece_start = 0;
  auto flush_piece = [&](std::size_t piece_end) {
    if (piece_end <= piece_start) return;
    if (!out.empty()) out += ' ';
    out.append(text, piece_start, piece_end - piece_start);
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = core::next_char(text, pos);
    if (core::is_white_space(c)) {
      flush_piece(at);
      piece_start = pos;
    }
  }
  flush_piece(text.size());
  return out;
}

std::optional<core::Status> InstallSlot::get() const {
  std::lock_guard lock(mu_);
  return result_;
}

std::optional<core::Status> InstallSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(result_, std::nullopt);
}

void InstallSlot::set(core::Status result) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
}

void node_install_worker(std::shared_ptr<InstallSlot> slot, bool on) {
  core::Status result = run_elevated(on ? "--install-node" : "--uninstall-node");
  slot->set(std::move(result));
}

}  // namespace service
