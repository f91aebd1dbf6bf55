// One running instance per computer and role: slot 0 for the app (the built-in window), slot 1 for
// the node service. A slot is held by an exclusive lock on a file in the user's data folder; the
// app's slot also binds a UDP socket to 127.0.0.1:5319, so that a start of another account finds
// the port taken. The node service's slot is the lock alone: any local user could bind its port
// (5320) first and pass for a running service, which would keep the privileged service down.
//
// A second start of the app hands its first argument (a link may carry a secret) to the running
// window through this user's channel (platform/user_channel.h), on which the system names the
// account at either end: only a window of the same account hears it, and the window hears only
// starts of its own account. Nothing that arrives on the UDP port is read: any local account can
// send there from any loopback address and port. Whose program holds the port, when it is not
// this user's, is asked of the system's socket tables (platform::loopback_udp_port_owner).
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

// A held slot: the locked file and, when the port could be bound, the socket, which nothing reads;
// with the socket, the app's slot listens on this user's channel, when it could be made there.
struct InstanceLock {
  core::UniqueFd lock_file;
  core::UniqueFd socket;   // may be empty
  core::UniqueFd channel;  // may be empty
};

struct Owner {
  InstanceLock lock;
};
struct AlreadyRunning {};
struct OtherUser {
  std::string name;
};
using InstanceCheck = std::variant<Owner, AlreadyRunning, OtherUser>;

// Where the lock files lie, which ports are used, the clock of the wait loops and where the app's
// channel lies (empty: "quillmere-instance" by platform::user_channel_address, in the user's
// runtime folder or beside the lock files). Tests use their own folder, ports and channel.
struct InstancePlaces {
  std::filesystem::path dir;
  std::uint16_t base_port = kInstanceBasePort;
  core::Clock* clock = &core::system_clock();
  std::filesystem::path channel;
};

// The lock files lie in the per-user data folder (platform::user_data_dir). Without one that is
// private to this user, no lock can be had and every start counts as a second one.
InstancePlaces default_instance_places();

std::optional<core::UniqueFd> open_instance_lock(int slot, const InstancePlaces& places);

// Owner, AlreadyRunning (an instance of this user runs; slot 0 has handed it the argument) or
// OtherUser (the system names another account as the holder of the slot's port).
InstanceCheck single_instance_check(int slot, const std::string& first_argument,
                                    const InstancePlaces& places = default_instance_places());

// Sends the request with `first_argument` through this user's channel to the running app and
// waits up to 1.5 s for its reply, which comes back when `reply_wait` is given (the wait is then
// 1.5 s, whatever it says); nothing when no instance of this user answers. The node service's slot
// has no channel: nothing is sent.
std::optional<Ack> instance_notify_first(int slot, const std::string& first_argument,
                                         std::optional<std::chrono::milliseconds> reply_wait,
                                         const InstancePlaces& places = default_instance_places());

core::Result<Message> parse_message(std::string_view text);
core::Result<Ack> parse_ack(std::string_view text);
// The request datagram (JSON + NUL); nothing when the JSON would be 1024 bytes or longer.
std::optional<std::string> request_datagram(const std::string& first_argument);
std::optional<std::string> launch_argument_from_message(const Message& message, bool argv1_present);

// Starts the detached listener of the owning app on its channel: answers each request of this user
// with this user's name and passes its launch argument to `launches`, then calls `on_launch`
// (bring the window forward and wake it). Ends the process when the thread cannot be started.
void spawn_instance_listener(core::UniqueFd channel, core::Sender<std::string> launches, std::function<void()> on_launch);

// Handles one request that came through the channel (the listener's loop body): the reply, or
// nothing for a request it does not take.
std::optional<std::string> handle_instance_request(std::string_view request, const core::Sender<std::string>& launches,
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
