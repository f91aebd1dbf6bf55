// The server API client: one ApiRequest becomes one HTTP exchange with the product's server, and its
// outcome one ApiReply that callers act on without looking at HTTP. Every failure arrives as a
// ready-made Korean text with a session-expired flag and the class of the request that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/http_client.h"
#include "api/wire_types.h"

namespace api {

// The identification headers, sent first with every request.
inline constexpr std::string_view kClientOs = "windows";
inline constexpr std::string_view kClientPlatform = "windows";
// The host list keeps at most this many computers, in server order.
inline constexpr std::size_t kMaxHosts = 256;

// Which kind of work failed, carried by an Error so the receiver need not keep the request.
enum class RequestClass : std::uint8_t { UserAction = 0, HostList = 1, Background = 2 };

namespace request {
// `server` is the configured server address; `token` the session token (empty when signed out).
struct Login {
  std::string server, email, password;
  std::optional<std::string> host_peer_id;
};
struct Signup {
  std::string server, email, password, name;
};
struct ListHosts {
  std::string server, token, peer_id;  // peer_id: this computer's own node id
};
struct Me {
  std::string server, token;
};
struct Heartbeat {
  std::string server, token;
  HeartbeatBody body;
};
struct RemoveHost {
  std::string server, token, peer_id;
};
struct RenameHost {
  std::string server, token, peer_id, name;
};
struct Logout {
  std::string server, token;
};
struct RecordAttempt {
  std::string server, token, attempt_id, peer_id, secret, access_link_id;
};
struct RegisterMachine {
  std::string server, team, machine_key, name;
};
struct FetchChangelog {
  std::string server;
};
struct FetchDowntime {
  std::string server;
};
}  // namespace request

using ApiRequest =
    std::variant<request::Login, request::Signup, request::ListHosts, request::Me, request::Heartbeat,
                 request::RemoveHost, request::RenameHost, request::Logout, request::RecordAttempt,
                 request::RegisterMachine, request::FetchChangelog, request::FetchDowntime>;

namespace reply {
struct Auth {
  AuthResponse auth;
};
struct Hosts {
  std::vector<Host> hosts;  // at most kMaxHosts
};
struct Me {
  MeResponse me;
};
struct Heartbeat {
  std::string server_url;  // empty when the server announces nothing
  bool update_now = false;
};
struct HostRemoved {
  std::string peer_id;
};
struct NameUpdated {
  std::string peer_id, name;
};
struct LoggedOut {};
struct MachineRegistered {
  std::string id;  // 1 to 64 bytes
};
struct AttemptRecorded {
  std::string attempt_id;
};
struct Changelog {
  std::optional<api::Changelog> changelog;
};
struct DowntimeNotFound {};
struct DowntimeFailed {};
struct Downtime {
  std::variant<DowntimeNotFound, api::Downtime, DowntimeFailed> notice;
};
struct Error {
  std::string text;
  bool session_expired = false;
  RequestClass request_class = RequestClass::UserAction;
};
}  // namespace reply

using ApiReply = std::variant<reply::Auth, reply::Hosts, reply::Me, reply::Heartbeat, reply::HostRemoved,
                              reply::NameUpdated, reply::LoggedOut, reply::MachineRegistered, reply::AttemptRecorded,
                              reply::Changelog, reply::Downtime, reply::Error>;

// The class of a request kind.
RequestClass request_class(const ApiRequest& request);

// Runs one exchange on the calling thread's agent (connection 10 s, whole exchange 20 s) and tags an
// Error with the request's class. Blocks for the whole exchange; callable from any thread.
ApiReply api_call(ApiRequest request);
// The exchange itself on the given agent; an Error's class is left at UserAction.
ApiReply api_dispatch(HttpAgent& agent, ApiRequest request);

// Adds the identification headers and, for a non-empty token, "Authorization: Bearer {token}".
void api_common_headers(HttpRequest& request, std::string_view token);

// A failed exchange: a transport failure, or a status of 400 or more with the reply body.
struct FailedExchange {
  std::optional<std::string> transport;  // the transport failure's name (transport_error_name)
  int status = 0;
  std::string body;
};
reply::Error api_error_text(const FailedExchange& failure);
// A reply body that could not be read.
reply::Error api_error_reply(const core::Error& read_error);

// Takes the name the server last asked this computer to have (from a heartbeat reply), if any.
std::optional<std::string> take_pending_rename();

// The server address as requests use it: trimmed, without trailing "/".
std::string api_base_url(std::string_view server);
// Percent-encodes a value to stand as one URL path segment (only A-Z a-z 0-9 - . _ ~ stay).
std::string encode_path_segment(std::string_view value);

}  // namespace api
