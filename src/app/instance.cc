#include "app/instance.h"

#include "platform/net.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/thread_start.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/socket.h"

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

bool port_held_by_this_user(std::uint16_t port) {
  const auto owner = platform::loopback_udp_port_owner(port);
  return owner && owner->this_user;
}

// The socket is IPv4, bound to 127.0.0.1: a local sender's address is 127.x.y.z, and the system's
// tables tell whose socket holds the port it sent from.
DatagramSender datagram_sender(const sockaddr_storage& from) {
  if (from.ss_family != AF_INET) return DatagramSender::Outside;
  const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
  if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) return DatagramSender::Outside;
  const auto owner = platform::loopback_udp_port_owner(ntohs(a->sin_port));
  return owner && owner->this_user ? DatagramSender::ThisAccount : DatagramSender::OtherAccount;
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
  return InstancePlaces{platform::user_data_dir().value_or(fs::path()), kInstanceBasePort};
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
  core::UniqueFd fd = bind_loopback_udp(0);
  if (!fd) return std::nullopt;
  auto datagram = request_datagram(first_argument);
  if (!datagram) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(places.base_port + slot));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::sendto(fd.get(), datagram->data(), static_cast<int>(datagram->size()), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0)
    return std::nullopt;
  // The socket stays open until the reply, or 1.5 s, even when the caller wants none: the running
  // instance looks up whose socket sent the request while it still exists.
  (void)platform::sock::set_timeout(fd.get(), true, reply_wait.value_or(std::chrono::milliseconds(1500)));
  char buf[256];
  const long n = platform::sock::recv(fd.get(), buf, sizeof buf);
  if (n < 0 || !reply_wait) return std::nullopt;
  auto ack = parse_ack(until_nul(std::string_view(buf, static_cast<std::size_t>(n))));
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
    // The argument (a link may carry a secret) goes only to an instance of this account: whoever
    // holds the port otherwise is another account's program, which took it first.
    if (slot == 0 && port_held_by_this_user(places.base_port)) (void)instance_notify_first(0, first_argument, std::nullopt, places);
    return AlreadyRunning{};
  }
  // The node service's slot is its lock alone, in a folder of the service's own account: a loopback
  // port is free for any local user to take first and answer as a running service.
  if (slot == 1) return Owner{InstanceLock{std::move(*lock), core::UniqueFd()}};
  const auto port = static_cast<std::uint16_t>(places.base_port + slot);
  for (;;) {
    core::UniqueFd socket = bind_loopback_udp(port);
    if (socket) return Owner{InstanceLock{std::move(*lock), std::move(socket)}};
    if (clock.now() >= deadline) break;
    clock.sleep_for(std::chrono::milliseconds(200));
  }
  // Another account holds the port: its program is told nothing; this start shows whose it is. When
  // the system does not tell the account, the request that asks carries no argument: only a port of
  // this account is handed one.
  const auto owner = platform::loopback_udp_port_owner(port);
  if (owner && !owner->this_user && !owner->user_name.empty()) return OtherUser{owner->user_name};
  const bool own_port = owner && owner->this_user;
  auto ack = instance_notify_first(slot, slot == 0 && own_port ? first_argument : std::string(),
                                   std::chrono::milliseconds(1500), places);
  if (!ack) return Owner{InstanceLock{std::move(*lock), core::UniqueFd()}};
  if (ack->user.empty() || core::ascii_lower(ack->user) == core::ascii_lower(this_user())) return AlreadyRunning{};
  return OtherUser{ack->user};
}

std::optional<std::string> launch_argument_from_message(const Message& message, bool argv1_present) {
  if (argv1_present) return std::string(core::cut_bytes(message.argv1, 2047));
  if (message.peer_id.empty()) return std::nullopt;
  std::string text = "peer_id=" + std::string(core::cut_bytes(message.peer_id, 31)) +
                     ":host_secret=" + std::string(core::cut_bytes(message.host_secret, 31)) +
                     ":connection_name=" + std::string(core::cut_bytes(message.connection_name, 255));
  return std::string(core::cut_bytes(text, 2047));
}

std::optional<std::string> handle_instance_datagram(std::string_view datagram, DatagramSender sender,
                                                    const core::Sender<std::string>& launches,
                                                    const std::function<void()>& on_launch) {
  if (sender == DatagramSender::Outside) return std::nullopt;
  std::string_view text = until_nul(datagram);
  auto message = parse_message(text);
  if (!message || message->x_function != "app_client") return std::nullopt;
  std::string reply = core::json::to_json(Ack{sender == DatagramSender::ThisAccount, this_user()});
  if (sender != DatagramSender::ThisAccount) return reply;
  if (auto launch = launch_argument_from_message(*message, argv1_is_string(text))) {
    launches.send(std::move(*launch));
    if (on_launch) on_launch();
  }
  return reply;
}

void spawn_instance_listener(core::UniqueFd socket, core::Sender<std::string> launches,
                             std::function<void()> on_launch) {
  auto held = std::make_shared<core::UniqueFd>(std::move(socket));
  auto started = core::start_detached([held, launches = std::move(launches), on_launch = std::move(on_launch)] {
      const core::UniqueFd& socket = *held;
      std::string buf(1024, '\0');
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const long n = ::recvfrom(socket.get(), buf.data(), static_cast<int>(buf.size()), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        auto reply = handle_instance_datagram(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                              datagram_sender(from), launches, on_launch);
        if (reply)
          (void)::sendto(socket.get(), reply->data(), static_cast<int>(reply->size()), 0,
                         reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  if (!started.ok()) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace app
