#include "api/server_move.h"

#include <pthread.h>

#include <thread>

#include "core/thread_start.h"
#include "core/helpers.h"
#include "core/unicode.h"
#include "settings/log.h"

namespace api {
namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

ServerMove::ServerMove(Deps deps) : deps_(std::move(deps)) {}

void ServerMove::on_server_moved(std::string_view current, std::string_view announced, std::string_view token,
                                 std::uint32_t account_id) {
  auto next = core::moved_server_url(current, announced);
  if (!next) return;
  // The token must not leave an https server for a plain http one.
  if (starts_with_ascii_nocase(core::trim_white_space(current), "https://") && next->starts_with("http://")) return;
  {
    std::lock_guard lock(refused_mu_);
    for (const auto& r : refused_)
      if (r == *next) return;
  }
  if (running_.exchange(true)) return;
  deps_.spawn([this, url = *next, token = std::string(token), account_id] {
    server_move_check(url, token, account_id);
    running_.store(false);
  });
}

std::optional<std::string> ServerMove::take_pending_server_url() {
  std::lock_guard lock(pending_mu_);
  return std::exchange(pending_, std::nullopt);
}

void ServerMove::refuse(const std::string& url, std::string_view reason) {
  deps_.log("[server] 새 서버 " + url + " 로 옮기지 않습니다 (" + std::string(reason) + ") · 지금 서버를 계속 씁니다");
  std::lock_guard lock(refused_mu_);
  refused_.push_back(url);
}

void ServerMove::server_move_check(const std::string& new_url, const std::string& token, std::uint32_t account_id) {
  deps_.log("[server] 서버가 " + new_url + " 로 옮겼다고 합니다 · 새 서버를 확인합니다");
  const auto start = deps_.clock->now();
  std::uint32_t failures = 0;
  for (;;) {
    ApiReply answer = deps_.call(request::Me{new_url, token});
    if (auto* me = std::get_if<reply::Me>(&answer)) {
      if (account_id != 0 && me->me.id != account_id) {
        refuse(new_url, "다른 계정으로 답했습니다 (" + std::to_string(me->me.id) + ")");
        return;
      }
      deps_.log("[server] 새 서버 " + new_url + " 가 이 컴퓨터를 압니다 · 서버 주소를 바꿉니다");
      std::lock_guard lock(pending_mu_);
      pending_ = new_url;
      return;
    }
    const auto* err = std::get_if<reply::Error>(&answer);
    const std::string text = err ? err->text : std::string();
    if (err && err->session_expired) {
      refuse(new_url, text);
      return;
    }
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->now() - start).count());
    const bool growing = elapsed <= kGrowingPhaseMs;
    const std::uint64_t delay = growing ? kFirstDelayMs + kDelayStepMs * failures : kLateDelayMs;
    ++failures;
    if (growing || failures % kLateLogEvery == 0) {
      deps_.log("[server] 새 서버 " + new_url + " 확인 실패 (" + text + ") · 지금 서버를 쓰면서 " +
                std::to_string(delay / 1000) + "초 뒤 다시 (" + std::to_string(failures) + "번째)");
    }
    deps_.clock->sleep_for(std::chrono::milliseconds(delay));
  }
}

ServerMove& server_move() {
  static ServerMove instance(ServerMove::Deps{
      &core::system_clock(),
      [](std::string_view line) { settings::service_log(line); },
      [](ApiRequest r) { return api_call(std::move(r)); },
      [](std::function<void()> check) {
        (void)core::start_detached([check = std::move(check)] {
          pthread_setname_np(pthread_self(), "server-move");
          check();
        });
      },
  });
  return instance;
}

void on_server_moved(std::string_view current, std::string_view announced, std::string_view token,
                     std::uint32_t account_id) {
  server_move().on_server_moved(current, announced, token, account_id);
}

std::optional<std::string> take_pending_server_url() { return server_move().take_pending_server_url(); }

}  // namespace api
