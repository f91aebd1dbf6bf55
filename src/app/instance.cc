#include "app/instance.h"

#include "platform/net.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/thread_start.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/desktop_windows.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/socket.h"
#include "platform/user_channel.h"
#include "settings/log.h"

namespace app {
namespace {

namespace fs = std::filesystem;

core::UniqueFd bind_loopback_udp(std::uint16_t port) {
  core::UniqueFd fd(platform::sock::open(AF_INET, SOCK_DGRAM, 0));
  if (!fd) return fd;
  platform::sock::keep_port_to_itself(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

std::string this_user() { return platform::user_name().value_or(""); }

constexpr std::chrono::milliseconds kReplyWait{1500};

std::optional<std::filesystem::path> channel_address(const InstancePlaces& places) {
  if (!places.channel.empty()) return places.channel;
  return platform::user_channel_address("quillmere-instance", places.dir);
}

// The app's channel, listening; empty when it cannot be made (the hand-over is then off, and the
// log says why: on Windows another account may have taken its name first).
core::UniqueFd listen_on_channel(const InstancePlaces& places) {
  auto address = channel_address(places);
  if (!address) return {};
  auto channel = platform::listen_user_channel(*address);
  if (!channel) {
    settings::service_log("[app] 두 번째 실행을 넘겨받을 통로를 열지 못했습니다: " + channel.error().message);
    return {};
  }
  return std::move(*channel);
}

// Text up to the first NUL byte.
std::string_view until_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// True when the datagram is an object whose "argv1" member is a string.
bool argv1_is_string(std::string_view text) {
  core::json::Reader r(text);
  if (!r.begin_object().ok()) return false;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more || !*more) return false;
    if (key == "argv1") {
      auto kind = r.peek();
      return kind && *kind == core::json::Kind::String;
    }
    if (!r.skip_value().ok()) return false;
  }
}

}  // namespace

InstancePlaces default_instance_places() {
  return InstancePlaces{platform::user_data_dir().value_or(fs::path()), kInstanceBasePort, &core::system_clock(), {}};
}

std::optional<core::UniqueFd> open_instance_lock(int slot, const InstancePlaces& places) {
  if (places.dir.empty()) return std::nullopt;
  (void)platform::create_dirs(places.dir, 0700);
  fs::path file = places.dir / (slot == 0 ? "lock" : "lock_service");
  auto fd = platform::open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::nullopt;
  // The open handle with its exclusive lock is the slot; nothing is written to the file.
  if (auto taken = platform::try_lock_file(fd->get()); !taken || !*taken) return std::nullopt;
  return std::move(*fd);
}

std::optional<std::string> request_datagram(const std::string& first_argument) {
  Message m;
  m.x_function = "app_client";
  m.argv1 = first_argument;
  m.second_instance = true;
  std::string json = core::json::to_json(m);
  if (json.size() >= 1024) return std::nullopt;
  json.push_back('\0');
  return json;
}

core::Result<Message> parse_message(std::string_view text) { return core::json::parse<Message>(text); }
core::Result<Ack> parse_ack(std::string_view text) { return core::json::parse<Ack>(text); }

std::optional<Ack> instance_notify_first(int slot, const std::string& first_argument,
                                         std::optional<std::chrono::milliseconds> reply_wait,
                                         const InstancePlaces& places) {
  if (slot != 0) return std::nullopt;
  auto datagram = request_datagram(first_argument);
  if (!datagram) return std::nullopt;
  auto address = channel_address(places);
  if (!address) return std::nullopt;
  platform::allow_foreground_switch();  // the running instance raises its window on the request
  // The connection stays until the reply, or 1.5 s, even when the caller wants none: the running
  // instance then has read the request.
  auto reply = platform::call_user_channel(*address, *datagram, kReplyWait);
  // A channel of another account never gets the request (it may carry a link's secret).
  if (!reply && reply.error().kind == core::ErrorKind::PermissionDenied)
    settings::service_log("[app] 실행 중인 창에 요청을 넘기지 않았습니다: " + reply.error().message);
  if (!reply || !reply_wait) return std::nullopt;
  auto ack = parse_ack(until_nul(*reply));
  if (!ack) return std::nullopt;
  return *ack;
}

InstanceCheck single_instance_check(int slot, const std::string& first_argument, const InstancePlaces& places) {
  core::Clock& clock = *places.clock;
  auto deadline = clock.now();
  if (platform::env_text("QUILLMERE_RELAUNCH")) deadline += std::chrono::seconds(15);
  std::optional<core::UniqueFd> lock;
  for (;;) {
    lock = open_instance_lock(slot, places);
    if (lock || clock.now() >= deadline) break;
    clock.sleep_for(std::chrono::milliseconds(200));
  }
  platform::set_env_text("QUILLMERE_RELAUNCH", std::nullopt);
  if (!lock) {
    if (slot == 0) (void)instance_notify_first(0, first_argument, std::nullopt, places);
    return AlreadyRunning{};
  }
  // The node service's slot is its lock alone, in a folder of the service's own account: a loopback
  // port is free for any local user to take first and pass for a running service.
  if (slot == 1) return Owner{InstanceLock{std::move(*lock), core::UniqueFd(), core::UniqueFd()}};
  const auto port = static_cast<std::uint16_t>(places.base_port + slot);
  for (;;) {
    core::UniqueFd socket = bind_loopback_udp(port);
    if (socket) return Owner{InstanceLock{std::move(*lock), std::move(socket), listen_on_channel(places)}};
    if (clock.now() >= deadline) break;
    clock.sleep_for(std::chrono::milliseconds(200));
  }
  // The port is taken. A window of this user (one with other data folders) answers on the channel
  // and takes the argument; otherwise the system tells whose program holds the port.
  if (auto ack = instance_notify_first(slot, first_argument, kReplyWait, places)) {
    if (ack->user.empty() || core::ascii_lower(ack->user) == core::ascii_lower(this_user())) return AlreadyRunning{};
    return OtherUser{ack->user};
  }
  const auto owner = platform::loopback_udp_port_owner(port);
  if (owner && !owner->this_user && !owner->user_name.empty()) return OtherUser{owner->user_name};
  return Owner{InstanceLock{std::move(*lock), core::UniqueFd(), core::UniqueFd()}};
}

std::optional<std::string> launch_argument_from_message(const Message& message, bool argv1_present) {
  if (argv1_present) return std::string(core::cut_bytes(message.argv1, 2047));
  if (message.peer_id.empty()) return std::nullopt;
  std::string text = "peer_id=" + std::string(core::cut_bytes(message.peer_id, 31)) +
                     ":host_secret=" + std::string(core::cut_bytes(message.host_secret, 31)) +
                     ":connection_name=" + std::string(core::cut_bytes(message.connection_name, 255));
  return std::string(core::cut_bytes(text, 2047));
}

std::optional<std::string> handle_instance_request(std::string_view request, const core::Sender<std::string>& launches,
                                                   const std::function<void()>& on_launch) {
  std::string_view text = until_nul(request);
  auto message = parse_message(text);
  if (!message || message->x_function != "app_client") return std::nullopt;
  if (auto launch = launch_argument_from_message(*message, argv1_is_string(text))) {
    launches.send(std::move(*launch));
    if (on_launch) on_launch();
  }
  return core::json::to_json(Ack{true, this_user()});
}

void spawn_instance_listener(core::UniqueFd channel, core::Sender<std::string> launches,
                             std::function<void()> on_launch) {
  auto held = std::make_shared<core::UniqueFd>(std::move(channel));
  auto started = core::start_detached([held, launches = std::move(launches), on_launch = std::move(on_launch)] {
    const platform::UserChannelHandler handle = [&](std::string_view request) {
      return handle_instance_request(request, launches, on_launch);
    };
    for (;;) {
      // A client of another account, or one that sends nothing, is dropped; a failing wait (no
      // descriptor left, say) does not spin.
      if (!platform::answer_user_channel_client(*held, handle).ok())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (!started.ok()) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace app
