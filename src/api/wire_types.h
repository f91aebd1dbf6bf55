// The JSON records exchanged with the product's server: the request bodies we write and the replies
// we read. Each record is declared once as a field table (core/json_record.h); requests are written
// compact with their members in table order, replies are read by the strict rules of the record
// layer (unknown keys skipped, a repeated known key or a wrong type rejects the whole reply).
//
// Reading: core::json::parse<T>(text) or parse<T>(reader) for a body that arrives as a stream.
// Writing: core::json::to_json(record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/helpers.h"
#include "core/json_record.h"
#include "core/result.h"

namespace api {

// ---- request bodies --------------------------------------------------------------------------

// Sign-in.
struct AuthRequest {
  std::string email;
  std::string password;
  std::vector<std::string> session_scopes{"ws.host", "ws.client", "api.writer"};
  std::optional<std::string> host_peer_id;  // left out when none; an empty text is written
};

// Account creation.
struct SignupRequest {
  std::string email;
  std::string password;
  std::string name;
};

// A viewer asks for a relay to reach a host.
struct RelayOfferRequest {
  std::string peer_id;
  std::string secret;
};

// A host asks for the relay offers waiting for it.
struct RelayPollRequest {
  std::string peer_id;
};

// The heartbeat of a hosting computer, built by heartbeat_record.
struct HeartbeatBody {
  std::string peer_id;
  std::string name;
  std::string desc;
  std::string remote_id;
  std::uint32_t players = 0;
  std::uint32_t max_players = 0;
  bool is_public = false;  // key "public"
  std::string app_v;
  std::string os_v;
  std::string platform;
  std::string device_id;
  std::string mode;
  std::string share_secret;
  std::string lan_ip;
  std::string owner_key;
  std::optional<bool> engine_up;  // left out when none
  std::string screen;             // left out when empty
  std::string diag;               // left out when empty
  std::vector<std::string> drive_shares;  // left out when empty
  bool operator==(const HeartbeatBody&) const = default;
};

// The record of a connection attempt. Exactly one of secret and access_link_id is non-empty.
struct AttemptRequest {
  std::string attempt_id;
  std::string peer_id;
  std::string secret;
  std::string access_link_id;
};

struct RemoveHostRequest {
  std::string peer_id;
};

struct RenameHostRequest {
  std::string peer_id;
  std::string name;
};

// Registration of a provisioned computer with a team.
struct MachineRequest {
  std::string name;
  bool team_guest_access = false;
};

// ---- replies ---------------------------------------------------------------------------------

struct AuthResponse {
  std::string session_id;
  std::uint32_t user_id = 0;
  std::string user_name;
  bool operator==(const AuthResponse&) const = default;
};

struct HostUser {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const HostUser&) const = default;
};

// One computer of the account's host list.
struct Host {
  std::string peer_id;
  std::string name;
  std::string build;
  std::uint32_t players = 0;
  std::uint32_t max_players = 0;
  bool is_self = false;  // key "self"
  bool guest_access = false;
  std::string event_name;
  HostUser user;
  std::string team_id;
  bool has_avatar = false;
  std::string remote_id;
  bool online = false;
  bool is_public = false;  // key "public"
  std::string desc;
  std::string platform;
  std::uint64_t last_seen_secs = 0;
  std::string owner_key;
  std::optional<bool> engine_up;
  std::string lan_ip;
  std::optional<std::vector<std::string>> drive_shares;
  bool operator==(const Host&) const = default;
};

// The host list. The reader keeps every element; the client cuts it to kMaxHosts.
struct HostsResponse {
  std::vector<Host> data;
};

// Settings pushed by the server with the account. A non-empty server_url announces a server move.
struct AppConfig {
  std::string remote_id_server;
  std::string remote_relay_server;
  std::string remote_key;
  std::string server_url;
  bool operator==(const AppConfig&) const = default;
};

struct MeResponse {
  std::uint32_t id = 0;
  std::string name;
  std::string email;
  bool admin = false;
  AppConfig app_config;
  bool operator==(const MeResponse&) const = default;
};

// One relay rendezvous: both sides join `relay` with `ticket`.
struct RelayOffer {
  std::string attempt_id;
  std::string relay;
  std::string ticket;
  std::string from_name;
  std::string host_name;
  bool operator==(const RelayOffer&) const = default;
};

struct RelayPollResponse {
  std::vector<RelayOffer> offers;
};

// Body of a reply whose status is not a success.
struct ErrorResponse {
  std::string error;
  std::string message;
};

// The latest release, for the update check.
struct AppData {
  std::string so_name;
  std::string hash;
  std::string version;
  bool operator==(const AppData&) const = default;
};

// The server's notice file. The record is core's, where the notice filter that reads it lives.
using Downtime = core::Downtime;

struct Changelog {
  std::int32_t ver = 0;
  std::string date;
  std::string blurb;
  bool operator==(const Changelog&) const = default;
};

struct MachineData {
  std::string id;
};

struct MachineResponse {
  MachineData data;
};

struct HeartbeatReply {
  bool ok = false;
  bool update_now = false;
  std::string server_url;
  std::string host_name;
  bool operator==(const HeartbeatReply&) const = default;
};

// The reply to a CCTV snapshot upload.
struct CctvReply {
  bool watched = false;
  std::uint32_t viewers = 0;
  bool hd = false;
  bool operator==(const CctvReply&) const = default;
};

// The update check's reader of the latest-release record.
core::Result<AppData> read_app_data(std::string_view body);

}  // namespace api

// ---- field tables ----------------------------------------------------------------------------

namespace core::json {

template <>
struct Record<api::AuthRequest> {
  using T = api::AuthRequest;
  static constexpr std::string_view name = "AuthRequest";
  static constexpr auto fields = std::tuple{
      required("email", &T::email), required("password", &T::password), field("session_scopes", &T::session_scopes),
      field("host_peer_id", &T::host_peer_id, Omit::IfNone)};
};

template <>
struct Record<api::SignupRequest> {
  using T = api::SignupRequest;
  static constexpr std::string_view name = "SignupRequest";
  static constexpr auto fields =
      std::tuple{required("email", &T::email), required("password", &T::password), field("name", &T::name)};
};

template <>
struct Record<api::RelayOfferRequest> {
  using T = api::RelayOfferRequest;
  static constexpr std::string_view name = "RelayOfferRequest";
  static constexpr auto fields = std::tuple{required("peer_id", &T::peer_id), required("secret", &T::secret)};
};

template <>
struct Record<api::RelayPollRequest> {
  using T = api::RelayPollRequest;
  static constexpr std::string_view name = "RelayPollRequest";
  static constexpr auto fields = std::tuple{required("peer_id", &T::peer_id)};
};

template <>
struct Record<api::HeartbeatBody> {
  using T = api::HeartbeatBody;
  static constexpr std::string_view name = "HeartbeatBody";
  static constexpr auto fields = std::tuple{
      required("peer_id", &T::peer_id),
      field("name", &T::name),
      field("desc", &T::desc),
      field("remote_id", &T::remote_id),
      field("players", &T::players),
      field("max_players", &T::max_players),
      field("public", &T::is_public),
      field("app_v", &T::app_v),
      field("os_v", &T::os_v),
      field("platform", &T::platform),
      field("device_id", &T::device_id),
      field("mode", &T::mode),
      field("share_secret", &T::share_secret),
      field("lan_ip", &T::lan_ip),
      field("owner_key", &T::owner_key),
      field("engine_up", &T::engine_up, Omit::IfNone),
      field("screen", &T::screen, Omit::IfEmpty),
      field("diag", &T::diag, Omit::IfEmpty),
      field("drive_shares", &T::drive_shares, Omit::IfEmpty)};
};

template <>
struct Record<api::AttemptRequest> {
  using T = api::AttemptRequest;
  static constexpr std::string_view name = "AttemptRequest";
  static constexpr auto fields = std::tuple{required("attempt_id", &T::attempt_id), required("peer_id", &T::peer_id),
                                            field("secret", &T::secret), field("access_link_id", &T::access_link_id)};
};

template <>
struct Record<api::RemoveHostRequest> {
  using T = api::RemoveHostRequest;
  static constexpr std::string_view name = "RemoveHostRequest";
  static constexpr auto fields = std::tuple{required("peer_id", &T::peer_id)};
};

template <>
struct Record<api::RenameHostRequest> {
  using T = api::RenameHostRequest;
  static constexpr std::string_view name = "RenameHostRequest";
  static constexpr auto fields = std::tuple{required("peer_id", &T::peer_id), required("name", &T::name)};
};

template <>
struct Record<api::MachineRequest> {
  using T = api::MachineRequest;
  static constexpr std::string_view name = "MachineRequest";
  static constexpr auto fields =
      std::tuple{required("name", &T::name), field("team_guest_access", &T::team_guest_access)};
};

template <>
struct Record<api::AuthResponse> {
  using T = api::AuthResponse;
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields = std::tuple{required("session_id", &T::session_id), required("user_id", &T::user_id),
                                            required("user_name", &T::user_name)};
};

template <>
struct Record<api::HostUser> {
  using T = api::HostUser;
  static constexpr std::string_view name = "HostUser";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("name", &T::name)};
};

template <>
struct Record<api::Host> {
  using T = api::Host;
  static constexpr std::string_view name = "Host";
  static constexpr auto fields = std::tuple{
      required("peer_id", &T::peer_id),
      required("name", &T::name),
      field("build", &T::build),
      field("players", &T::players),
      field("max_players", &T::max_players),
      field("self", &T::is_self),
      field("guest_access", &T::guest_access),
      field("event_name", &T::event_name),
      field("user", &T::user),
      field("team_id", &T::team_id),
      field("has_avatar", &T::has_avatar),
      field("remote_id", &T::remote_id),
      field("online", &T::online),
      field("public", &T::is_public),
      field("desc", &T::desc),
      field("platform", &T::platform),
      field("last_seen_secs", &T::last_seen_secs),
      field("owner_key", &T::owner_key),
      field("engine_up", &T::engine_up, Omit::IfNone),
      field("lan_ip", &T::lan_ip),
      field("drive_shares", &T::drive_shares, Omit::IfNone)};
};

template <>
struct Record<api::HostsResponse> {
  using T = api::HostsResponse;
  static constexpr std::string_view name = "HostsResponse";
  static constexpr auto fields = std::tuple{required("data", &T::data)};
};

template <>
struct Record<api::AppConfig> {
  using T = api::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  static constexpr auto fields =
      std::tuple{field("remote_id_server", &T::remote_id_server), field("remote_relay_server", &T::remote_relay_server),
                 field("remote_key", &T::remote_key), field("server_url", &T::server_url)};
};

template <>
struct Record<api::MeResponse> {
  using T = api::MeResponse;
  static constexpr std::string_view name = "MeResponse";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("name", &T::name),
                                            required("email", &T::email), field("admin", &T::admin),
                                            field("app_config", &T::app_config)};
};

template <>
struct Record<api::RelayOffer> {
  using T = api::RelayOffer;
  static constexpr std::string_view name = "RelayOffer";
  static constexpr auto fields =
      std::tuple{required("attempt_id", &T::attempt_id), required("relay", &T::relay), required("ticket", &T::ticket),
                 field("from_name", &T::from_name), field("host_name", &T::host_name)};
};

template <>
struct Record<api::RelayPollResponse> {
  using T = api::RelayPollResponse;
  static constexpr std::string_view name = "RelayPollResponse";
  static constexpr auto fields = std::tuple{required("offers", &T::offers)};
};

template <>
struct Record<api::ErrorResponse> {
  using T = api::ErrorResponse;
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields =
      std::tuple{required("error", &T::error), field("message", &T::message, Omit::IfEmpty)};
};

template <>
struct Record<api::AppData> {
  using T = api::AppData;
  static constexpr std::string_view name = "AppData";
  static constexpr auto fields =
      std::tuple{required("so_name", &T::so_name), required("hash", &T::hash), field("version", &T::version)};
};

template <>
struct Record<api::Downtime> {
  using T = api::Downtime;
  static constexpr std::string_view name = "Downtime";
  static constexpr auto fields = std::tuple{
      field("display", &T::display),
      field("downtime", &T::downtime),
      field("exempt", &T::exempt),
      field("title", &T::title, Omit::IfNone),
      field("message", &T::message, Omit::IfNone),
      field("type", &T::type, Omit::IfNone),
      field("link_title", &T::link_title, Omit::IfNone),
      field("link_url", &T::link_url, Omit::IfNone)};
};

template <>
struct Record<api::Changelog> {
  using T = api::Changelog;
  static constexpr std::string_view name = "Changelog";
  static constexpr auto fields = std::tuple{field("ver", &T::ver), field("date", &T::date), field("blurb", &T::blurb)};
};

template <>
struct Record<api::MachineData> {
  using T = api::MachineData;
  static constexpr std::string_view name = "MachineData";
  static constexpr auto fields = std::tuple{required("id", &T::id)};
};

template <>
struct Record<api::MachineResponse> {
  using T = api::MachineResponse;
  static constexpr std::string_view name = "MachineResponse";
  static constexpr auto fields = std::tuple{required("data", &T::data)};
};

template <>
struct Record<api::HeartbeatReply> {
  using T = api::HeartbeatReply;
  static constexpr std::string_view name = "HeartbeatReply";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("update_now", &T::update_now),
                                            field("server_url", &T::server_url), field("host_name", &T::host_name)};
};

template <>
struct Record<api::CctvReply> {
  using T = api::CctvReply;
  static constexpr std::string_view name = "CctvReply";
  static constexpr auto fields =
      std::tuple{field("watched", &T::watched), field("viewers", &T::viewers), field("hd", &T::hd)};
};

}  // namespace core::json
