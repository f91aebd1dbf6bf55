#include "host/host_reader.h"

#include <type_traits>
#include <variant>

#include "engine/session_messages.h"

namespace host {

std::uint32_t smoothed_micros(std::uint32_t average, std::uint32_t sample) {
  if (average == 0) return sample;
  return static_cast<std::uint32_t>((std::uint64_t{average} * 8 + std::uint64_t{sample} * 2) / 10);
}

std::uint32_t elapsed_micros(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void apply_frame_ack(SessionShared& shared, std::uint32_t frame_no,
                     std::chrono::steady_clock::time_point now) {
  std::uint32_t seen = shared.highest_ack.load();
  while (frame_no > seen && !shared.highest_ack.compare_exchange_weak(seen, frame_no)) {
  }
  std::lock_guard lock(shared.history_mu);
  while (!shared.history.empty()) {
    const SentFrame& oldest = shared.history.front();
    if (static_cast<std::int32_t>(oldest.frame_no - frame_no) > 0) break;
    if (oldest.frame_no == frame_no) {
      const std::uint32_t sample = elapsed_micros(now - oldest.sent);
      shared.rtt_us = smoothed_micros(shared.rtt_us.load(), sample);
    }
    shared.history.pop_front();
  }
}

void host_reader_thread(HostReaderContext context) {
  SessionShared& shared = *context.shared;
  GuestPermissions& guest = guest_permissions();
  for (;;) {
    auto record = engine::read_record(context.receive, *context.socket);
    if (!record.ok()) break;
    auto message = engine::decode_viewer_message(*record);
    if (!message.ok()) break;
    const bool quit = std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, engine::FrameAck>) {
            apply_frame_ack(shared, m.frame_no, context.clock->now());
            shared.bell.ring();
          } else if constexpr (std::is_same_v<M, engine::RequestRefresh>) {
            shared.refresh = true;
            shared.bell.ring();
          } else if constexpr (std::is_same_v<M, engine::Quit>) {
            return true;
          } else if constexpr (std::is_same_v<M, engine::SetResolution>) {
            std::lock_guard lock(shared.resolution_mu);
            shared.resolution = {true, m.width, m.height};
            shared.bell.ring();
          } else if constexpr (std::is_same_v<M, engine::MouseMove> ||
                               std::is_same_v<M, engine::MouseButton> ||
                               std::is_same_v<M, engine::Wheel>) {
            if (context.owner || guest.mouse) context.sink->call(m);
          } else if constexpr (std::is_same_v<M, engine::Key> ||
                               std::is_same_v<M, engine::ClipboardText>) {
            if (context.owner || guest.keyboard) context.sink->call(m);
          }
          return false;  // a Hello during the session changes nothing
        },
        *message);
    if (quit) break;
  }
  shared.stop = true;
  shared.bell.ring();
}

}  // namespace host
