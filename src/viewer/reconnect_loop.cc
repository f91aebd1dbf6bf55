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

}  // namespace

void viewer_reconnect_loop(ViewerConnection connection, const ReconnectOptions& options) {
  const ViewerConnection& c = connection;
  const ViewerState& s = c.shared;
  core::Clock& clock = *options.clock;
  std::unique_ptr<engine::Stream> socket = std::move(connection.first_socket);
  std::uint32_t failures = 0;
  for (;;) {
    if (!socket) {
      Reconnected next = options.connect ? options.connect(c) : connect_again(c);
      if (auto* failure = std::get_if<ConnectFailure>(&next)) {
        if (failure->access_refused) {
          s.status->set(failure->text);
          wake_ui(*s.context);
          return;
        }
        s.status->set("다시 연결하는 중… (" + failure->text + ")");
        wake_ui(*s.context);
        failures += 1;
        if (!wait_unless_stopped(options.backoff(failures), c, clock)) return;
        continue;
      }
      socket = std::move(std::get<std::unique_ptr<engine::Stream>>(next));
    }
    s.status->set(std::nullopt);

    auto [sender, receiver] = core::channel<engine::ViewerMessage>();
    s.sender->fill(sender);
    const Resolution size = s.resolution->get();
    const engine::Hello hello{size.width, size.height, c.virtual_display, c.viewer_name};
    auto result = run_viewer_session(std::move(socket), c.secret, hello, std::move(sender), std::move(receiver),
                                     *s.screen, c.host_name, *s.title, *s.context, options.session);
    const std::string end = result.ok() ? *result : "연결 오류: " + result.error().message;
    s.sender->clear();
    if (s.stop->load()) return;

    s.status->set("연결이 끊겼습니다 (" + end + ") · 다시 연결하는 중…");
    s.title->set(c.host_name + " — 다시 연결 중…");
    wake_ui(*s.context);
    if (!wait_unless_stopped(options.backoff(1), c, clock)) return;
    failures = 1;
  }
}

}  // namespace viewer
