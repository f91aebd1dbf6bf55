#include "update/install_report.h"

#include "core/unicode.h"
#include "platform/file_util.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "service/unattended_status.h"
#include "settings/log.h"
#include "update/install_layout.h"
#include "update/release_paths.h"

namespace update {
namespace {

namespace fs = std::filesystem;

constexpr auto kReportPeriod = std::chrono::seconds(30);

const char* bool_text(bool b) { return b ? "true" : "false"; }

// "{n}s 전" for the screen helper's stamp, "없음" when it cannot be read or parsed.
std::string helper_stamp_age(core::Clock& clock) {
  auto text = service::read_state_file(service::host_session_alive_path());
  if (!text) return "없음";
  auto stamp = service::parse_stamp(*text);
  if (!stamp) return "없음";
  const std::uint64_t now = service::now_stamp(clock);
  return std::to_string((now > *stamp ? now - *stamp : 0) / 1000) + "s 전";
}

std::string bundle_item(const std::optional<fs::path>& installed) {
  std::string version = "없음";
  std::string ui = "없음";
  if (installed && installed->has_parent_path()) {
    const fs::path folder = installed->parent_path();
    if (auto v = installed_version(folder); v && !v->empty()) version = *v;
    if (is_plain_file(folder / "quillmere_ui.exe")) ui = "있음";
  }
  return "묶음=" + version + " · Flutter앱=" + ui;
}

std::string service_report_item(core::Clock& clock) {
  auto report = service::read_service_status(clock);
  if (!report) return "서비스보고=없음";
  return "서비스보고=" + std::to_string(report->age_secs) + "s 전 · " + report->helper_line + " · " + report->status_text;
}

std::string install_result_item() {
  auto text = service::read_state_file(service::install_result_path());
  if (!text) return "설치결과=없음";
  return "설치결과=" + std::string(core::trim_white_space(*text));
}

}  // namespace

std::string install_report(core::Clock& clock) {
  const std::optional<fs::path> installed = service::installed_exe_path();
  std::vector<std::string> items;
  items.push_back(std::string("설치표시=") + bool_text(service::machine_wide_mode()));
  items.push_back(std::string("설치프로그램=") + bool_text(installed && is_plain_file(*installed)));
  items.push_back(bundle_item(installed));
  items.push_back("설치종류=" + std::string(install_scope_text(install_scope())));
  items.push_back("도우미표시=" + helper_stamp_age(clock));
  items.push_back("서비스=" + service::run_command_output("sc", {"query", "Quillmere"}));
  items.push_back(service_report_item(clock));
  items.push_back(install_result_item());
  items.push_back("옛작업=" + service::run_command_output(
                                  "schtasks", {"/Query", "/TN", "Quillmere Host", "/FO", "CSV", "/NH"}));
  items.push_back("프로세스=" + service::run_command_output(
                                   "tasklist", {"/FI", "IMAGENAME eq quillmere.exe", "/FO", "CSV", "/NH"}));
  for (const std::string& line : service::last_matching_lines(settings::service_state_dir() / "quillmere.log",
                                                              kReportLogLines, service::log_tag_filter))
    items.emplace_back(core::cut_chars(line, kReportLineChars));

  std::string report;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) report += " | ";
    report += items[i];
  }
  return std::string(core::cut_chars(report, kReportChars));
}

std::string DiagnosticsSlot::get() const {
  std::lock_guard lock(mu_);
  return text_;
}

void DiagnosticsSlot::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

void diagnostics_worker(std::shared_ptr<DiagnosticsSlot> slot, core::Clock& clock) {
  for (;;) {
    slot->set(install_report(clock));
    clock.sleep_for(kReportPeriod);
  }
}

}  // namespace update
