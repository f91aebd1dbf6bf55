#include "service/provision.h"

#include <optional>
#include <string>
#include <variant>

#include "api/api_client.h"
#include "api/heartbeat.h"
#include "core/unicode.h"
#include "platform/known_folders.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace service {
namespace {

void log(const std::string& line) { settings::service_log("[provision] " + line); }

std::string server_address(std::string_view text) {
  std::string_view s = core::trim_white_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

int provision_command(std::string_view server_text, std::string_view team, std::string_view key, bool per_computer) {
  settings::Config config = settings::load_config();
  const std::string server = server_address(server_text);
  config.server_url = server;
  if (auto name = platform::env_text("COMPUTERNAME"); name && !name->empty()) config.host_name = *name;
  log(config.host_name + " 를 " + server + " (팀 " + std::string(team) + ") 에 등록합니다");

  api::ApiReply registered =
      api::api_call(api::request::RegisterMachine{server, std::string(team), std::string(key), config.host_name});
  if (auto* error = std::get_if<api::reply::Error>(&registered)) {
    log("실패: " + error->text);
    return 2;
  }
  config.session_id = std::get<api::reply::MachineRegistered>(registered).id;

  api::ApiReply me = api::api_call(api::request::Me{server, config.session_id});
  if (auto* account = std::get_if<api::reply::Me>(&me)) {
    config.user_name = account->me.name;
    config.user_id = account->me.id;
    config.is_admin = account->me.admin;
    log("소유 계정: " + config.user_name + "#" + std::to_string(config.user_id));
  } else if (auto* error = std::get_if<api::reply::Error>(&me)) {
    log("계정 정보를 못 읽었습니다: " + error->text);
  }

  // The server has registered the machine by now: a save that did not reach the disk would lose
  // its identity, so both kinds of save are checked. The registration's fields go into the file as
  // it is now, loaded again under the settings lock, so that nothing saved meanwhile is undone.
  std::string saved_place;
  {
    // A machine-wide save takes the machine-wide file's lock, also when it makes that file.
    std::optional<settings::ConfigLock> lock;
    if (per_computer) lock.emplace(settings::ConfigLock::MachineWide{});
    else lock.emplace();
    if (auto held = lock->check(); !held) {
      log("설정 저장 실패: " + held.error().message);
      return 3;
    }
    settings::Config current = settings::load_config(*lock);
    current.server_url = config.server_url;
    current.host_name = config.host_name;
    current.session_id = config.session_id;
    current.user_name = config.user_name;
    current.user_id = config.user_id;
    current.is_admin = config.is_admin;
    config = std::move(current);
    if (per_computer) {
      auto saved = settings::save_machine_config(config);
      if (!saved) {
        log("설정 저장 실패: " + saved.error().message);
        return 3;
      }
      saved_place = saved->string();
    } else {
      if (auto saved = settings::write_config_file(config); !saved) {
        log("설정 저장 실패: " + saved.error().message);
        return 3;
      }
      saved_place = "사용자 설정";
    }
  }
  log("설정 저장: " + saved_place);

  api::ApiReply beat =
      api::api_call(api::request::Heartbeat{server, config.session_id, api::heartbeat_record(config)});
  if (auto* error = std::get_if<api::reply::Error>(&beat)) {
    log("등록은 됐지만 첫 하트비트 실패: " + error->text);
  } else {
    log("완료: '" + config.host_name + "' 가 온라인 목록에 올라갔습니다 (노드 ID " + config.peer_id + ")");
  }
  return 0;
}

}  // namespace service
