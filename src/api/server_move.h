// Following a server move. A heartbeat reply or the account's app_config may announce that the
// server now lives at another address. The announcement is not followed blindly: the new server is
// asked, with the current session token, who we are; only when it knows this account does the
// new address go into the pending slot, from which the next settings save takes it. A new server
// that rejects the session is refused for the rest of the process; one that cannot be reached is
// tried again in the background (5 s, 6 s, 7 s, ... apart for the first 15 minutes, then every
// 10 s) while the current server stays in use.
//
// Beyond the announcement itself, a move is confirmed only when the new server answers with the
// signed-in account's id (when that id is known), and a move from https to plain http is never
// followed: the session token would travel in the clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "core/clock.h"

namespace api {

class ServerMove {
 public:
  // First 15 minutes of a check: retry delays grow by one second per failure.
  static constexpr std::uint64_t kGrowingPhaseMs = 900'000;
  static constexpr std::uint64_t kFirstDelayMs = 5'000;
  static constexpr std::uint64_t kDelayStepMs = 1'000;
  static constexpr std::uint64_t kLateDelayMs = 10'000;
  static constexpr std::uint32_t kLateLogEvery = 60;  // after 15 minutes, one log line per 60 failures

  struct Deps {
    core::Clock* clock;                                  // elapsed time and the sleep between attempts
    std::function<void(std::string_view)> log;           // the log writer
    std::function<ApiReply(ApiRequest)> call;            // one exchange, as api_call
    std::function<void(std::function<void()>)> spawn;   // runs the check on a thread of its own
  };

  explicit ServerMove(Deps deps);

  // Called after every Me and Heartbeat answer with the announced address (empty when none) and
  // the signed-in account's id (0 when unknown). Returns at once; at most one check runs at a time
  // and announcements that arrive meanwhile are dropped. Any thread.
  void on_server_moved(std::string_view current, std::string_view announced, std::string_view token,
                       std::uint32_t account_id);
  // Takes the confirmed new address, leaving the slot empty. Any thread.
  std::optional<std::string> take_pending_server_url();

  // The check, on the calling thread: ends when the new server confirms or refuses.
  void server_move_check(const std::string& new_url, const std::string& token, std::uint32_t account_id);

 private:
  void refuse(const std::string& url, std::string_view reason);

  Deps deps_;
  std::atomic<bool> running_{false};
  std::mutex pending_mu_;
  std::optional<std::string> pending_;  // guarded by pending_mu_
  std::mutex refused_mu_;
  std::vector<std::string> refused_;  // guarded by refused_mu_; only grows
};

// The process-wide check: system clock, the program's log writer, api_call, a detached thread.
ServerMove& server_move();
void on_server_moved(std::string_view current, std::string_view announced, std::string_view token,
                     std::uint32_t account_id);
std::optional<std::string> take_pending_server_url();

}  // namespace api
