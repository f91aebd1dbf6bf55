// One running instance per computer and role: slot 0 for the app (the built-in window), slot 1 for
// the node service. A slot is held by an exclusive lock on a file in the user's data folder; the
// app's slot also binds a UDP socket to 127.0.0.1:5319, through which a second start of the app
// hands its first argument to the running instance in a small JSON datagram and ends. The node
// service's slot is the lock alone: any local user could bind its port (5320) first and answer as
// a running service, which would keep the privileged service down.
//
// Any local account can send to a loopback port or bind one first, so both ends ask the system's
// socket tables who holds a port (platform::loopback_udp_port_owner): a start sends its argument
// (a link may carry a secret) only to a port of its own account, and the running window takes
// arguments only from a socket of its own account. To be told apart, a sender keeps its socket
// until the reply comes or the wait is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace app {

inline constexpr std::uint16_t kInstanceBasePort = 5319;

// The request datagram's record ("x-function" is the only key with a dash).
struct Message {
  std::string x_function;
  std::string argv1;
  bool second_instance = false;
  std::string peer_id;
  std::string host_secret;
  std::string connection_name;
};

// The reply datagram's record.
struct Ack {
  bool ok = false;
  std::string user;
};

// A held slot: the locked file and, when the port could be bound, the socket.
struct InstanceLock {
  core::UniqueFd lock_file;
  core::UniqueFd socket;  // may be empty
};

struct Owner {
  InstanceLock lock;
};
struct AlreadyRunning {};
struct OtherUser {
  std::string name;
};
using InstanceCheck = std::variant<Owner, AlreadyRunning, OtherUser>;

// Where the lock files lie, which ports are used, and the clock of the wait loops. Tests use their
// own folder and ports.
struct InstancePlaces {
  std::filesystem::path dir;
  std::uint16_t base_port = kInstanceBasePort;
  core::Clock* clock = &core::system_clock();
};

// The lock files lie in the per-user data folder (platform::user_data_dir). Without one that is
// private to this user, no lock can be had and every start counts as a second one.
InstancePlaces default_instance_places();

std::optional<core::UniqueFd> open_instance_lock(int slot, const InstancePlaces& places);
InstanceCheck single_instance_check(int slot, const std::string& first_argument,
                                    const InstancePlaces& places = default_instance_places());
std::optional<Ack> instance_notify_first(int slot, const std::string& first_argument,
                                         std::optional<std::chrono::milliseconds> reply_wait,
                                         const InstancePlaces& places = default_instance_places());

core::Result<Message> parse_message(std::string_view text);
core::Result<Ack> parse_ack(std::string_view text);
// The request datagram (JSON + NUL); nothing when the JSON would be 1024 bytes or longer.
std::optional<std::string> request_datagram(const std::string& first_argument);
std::optional<std::string> launch_argument_from_message(const Message& message, bool argv1_present);

// Starts the detached listener of the owning app: answers loopback requests with this user's name
// and passes each launch argument to `launches`, then calls `on_launch` (bring the window forward
// and wake it). Ends the process when the thread cannot be started.
void spawn_instance_listener(core::UniqueFd socket, core::Sender<std::string> launches, std::function<void()> on_launch);

// Who sent a datagram to the listener: a sender off this computer gets no reply; another local
// account learns whose window runs ("ok" false) and hands it nothing.
enum class DatagramSender { Outside, OtherAccount, ThisAccount };

// Handles one received datagram (the listener's loop body); gives the reply to send, if any.
std::optional<std::string> handle_instance_datagram(std::string_view datagram, DatagramSender sender,
                                                    const core::Sender<std::string>& launches,
                                                    const std::function<void()>& on_launch);

}  // namespace app

template <>
struct core::json::Record<app::Message> {
  using M = app::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{
      field("x-function", &M::x_function), field("argv1", &M::argv1), field("second_instance", &M::second_instance),
      field("peer_id", &M::peer_id, Omit::IfEmpty), field("host_secret", &M::host_secret, Omit::IfEmpty),
      field("connection_name", &M::connection_name, Omit::IfEmpty)};
};

template <>
struct core::json::Record<app::Ack> {
  static constexpr std::string_view name = "Ack";
  static constexpr auto fields = std::tuple{field("ok", &app::Ack::ok), field("user", &app::Ack::user)};
};
