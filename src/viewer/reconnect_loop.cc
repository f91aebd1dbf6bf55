#include "viewer/reconnect_loop.h"

#include <chrono>
#include <utility>

namespace viewer {
namespace {

constexpr std::chrono::milliseconds kStopCheck{100};

// Waits `ms` milliseconds, looking at the stop flag every 100 ms and once more at the end; false
// when it was set.
bool wait_unless_stopped(std::uint64_t ms, const ViewerConnection& c, core::Clock& clock) {
  const auto deadline = clock.now() + std::chrono::milliseconds(ms);
  while (clock.now() < deadline) {
    if (c.shared.stop->load()) return false;
    clock.sleep_for(kStopCheck);
  }
  return !c.shared.stop->load();
}

Reconnected connect_again(const ViewerConnection& c) {
  ConnectResult result = connect_direct_or_relay(c.server, c.session, c.host, c.secret, c.relay_mode);
  if (auto* failure = std::get_if<ConnectFailure>(&result)) return std::move(*failure);
  // The direct flag of a reconnect is not passed on: the window keeps the first connection's.
  return std::unique_ptr<engine::Stream>(std::move(std::get<Connected>(result).socket));
}

// Sets the status line and asks for a repaint when that changed it.
void show_status(const ViewerState& s, std::optional<std::string> text) {
  if (s.status->get() == text) return;
  s.status->set(std::move(text));
  wake_ui(*s.context);
}

}  // namespace

void viewer_reconnect_loop(ViewerConnection connection, const ReconnectOptions& options) {
  const ViewerConnection& c = connection;
  const ViewerState& s = c.shared;
  core::Clock& clock = *options.clock;
  std::unique_ptr<engine::Stream> socket = std::move(connection.first_socket);
  std::uint32_t failures = 0;
  // When the host said that its screen cannot be read, first since it was last seen.
  std::optional<std::chrono::steady_clock::time_point> screen_away_since;
  const auto screen_away = [&] {
    return screen_away_since && clock.now() - *screen_away_since < options.screen_retry_for;
  };
  for (;;) {
    if (!socket) {
      Reconnected next = options.connect ? options.connect(c) : connect_again(c);
      if (auto* failure = std::get_if<ConnectFailure>(&next)) {
        if (failure->access_refused) {
          show_status(s, failure->text);
          return;
        }
        show_status(s, "다시 연결하는 중… (" + failure->text + ")");
        const bool short_wait = screen_away();
        if (!short_wait) failures += 1;
        const std::uint64_t wait = short_wait ? options.screen_retry_every.count() : options.backoff(failures);
        if (!wait_unless_stopped(wait, c, clock)) return;
        continue;
      }
      socket = std::move(std::get<std::unique_ptr<engine::Stream>>(next));
    }

    auto [sender, receiver] = core::channel<engine::ViewerMessage>();
    s.sender->fill(sender);
    const Resolution size = s.resolution->get();
    const engine::Hello hello{size.width, size.height, c.virtual_display, c.viewer_name};
    auto result = run_viewer_session(std::move(socket), c.secret, hello, std::move(sender), std::move(receiver),
                                     *s.screen, c.host_name, *s.title, *s.status, *s.context, options.session);
    const std::string end = result.ok() ? *result : "연결 오류: " + result.error().message;
    s.sender->clear();
    if (s.stop->load()) return;

    // A session that got going cleared the status line at its Welcome: the screen was there.
    const bool welcomed = !s.status->get();
    if (end != engine::kScreenGoneByeText) screen_away_since.reset();
    else if (welcomed || !screen_away_since) screen_away_since = clock.now();
    const std::string title = c.host_name + " — 다시 연결 중…";
    const bool title_changed = s.title->get() != title;
    if (title_changed) s.title->set(title);
    const std::string status = "연결이 끊겼습니다 (" + end + ") · 다시 연결하는 중…";
    if (s.status->get() != status || title_changed) {
      s.status->set(status);
      wake_ui(*s.context);
    }
    const std::uint64_t wait = screen_away() ? options.screen_retry_every.count() : options.backoff(1);
    if (!wait_unless_stopped(wait, c, clock)) return;
    failures = 1;
  }
}

}  // namespace viewer
