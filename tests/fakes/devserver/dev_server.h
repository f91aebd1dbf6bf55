// A stand-in for the product's server, for tests and local end-to-end runs; never part of the
// program. It keeps everything in memory: accounts and session tokens, the computers that send
// heartbeats (online while their last heartbeat is younger than kOnlineWindow), renames, removals,
// connection attempts, teams with machine keys, the changelog and notice files, relay offers for the
// stand-in relay, CCTV snapshots, and the Google token relay (POST /v2/oauth/google/token, which
// adds the client id and secret and forwards the grant to a token endpoint). Faults can be scripted
// per path: a status with a body, a delay, or a dropped connection.
//
// Requests are read with the same strict record rules as the client's replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/wire_types.h"
#include "core/clock.h"
#include "fakes/devserver/raw_http_server.h"

namespace fakes {

struct DevFault {
  int status = 0;  // 0: no reply of its own (only the delay or the drop)
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  int times = 1;  // how many requests it hits; negative: every one
};

// Where the Google token relay forwards to; an empty token_url makes the relay answer 503
// GOOGLE_NOT_CONFIGURED.
struct GoogleRelay {
  std::string token_url;
  std::string client_id;
  std::string client_secret;
};

class DevServer {
 public:
  static constexpr std::chrono::seconds kOnlineWindow{90};
  static constexpr std::chrono::seconds kWatchWindow{10};  // a CCTV fetch marks a node watched this long
  static constexpr std::chrono::seconds kSeedPictureStep{2};
  static constexpr std::size_t kSeedForbidden = 5, kSeedNoPicture = 6;  // seeded computers by index
  // Relay offers kept for a computer until it polls; past them, the oldest goes.
  static constexpr std::size_t kOffersKept = 4096;

  struct Options {
    std::uint16_t port = 0;            // 0: ephemeral
    std::string relay_address;         // "127.0.0.1:PORT" of the stand-in relay, put into offers
    core::Clock* clock = nullptr;      // nullptr: the system clock
  };

  explicit DevServer(Options options);
  ~DevServer();

  std::string url() const { return http_.url(); }
  std::uint16_t port() const { return http_.port(); }
  std::vector<RawRequest> requests() const { return http_.requests(); }
  void stop() { http_.stop(); }

  // Creates an account and a session for it.
  api::AuthResponse add_account(const std::string& email, const std::string& password, const std::string& name);
  // Machines registered with the team's key belong to the owner's account; the machine id then
  // serves as a session token of that account.
  void add_team(const std::string& team, const std::string& machine_key, const std::string& owner_email);
  // Gives the account `count` computers that stay as seeded without heartbeats: Korean and Latin
  // names, every fourth offline, the second with engine_up false, the third with an owner_key.
  // Until one uploads a snapshot of its own, an online seeded computer's CCTV picture is made up:
  // 640 x 360, a colour of its own and a bar that moves every 2 s (kSeedPictureStep); the sixth
  // answers 403 (as another account's computer would) and the seventh has none (204).
  void seed_computers(std::size_t count, const std::string& owner_email);
  // Announced in the app_config of /me and in heartbeat replies; empty: nothing announced.
  void announce_server_url(const std::string& url);
  void set_changelog(std::optional<std::string> json);
  // Serves a release store folder as the server mirror at GET /dist/{path}.
  void set_dist_store(std::filesystem::path store);
  // The server road of one channel: GET /channel/{channel}/appdata/windows/latest answers the
  // AppData text as it is, and GET /channel/{channel}/binary/windows/{name} the bytes of `file`
  // when {name} is the text's so_name, else those of the file {name} beside `file` (the files that
  // ship with the program; read afresh for each request). Every other path under /channel/ is 404.
  // A channel set again is replaced.
  void set_update_channel(const std::string& channel, std::string appdata_json, std::filesystem::path file);
  // Prints "METHOD TARGET STATUS" on standard output for every request (the program form).
  void set_request_log(bool on);
  // Appends one JSON line per request to `file`: {"method":…,"path":…,"body":…}, the body as a
  // string (invalid UTF-8 replaced).
  void set_request_log_file(std::filesystem::path file);
  void set_downtime(std::optional<std::string> json);
  void set_google_relay(GoogleRelay relay);
  // The next `fault.times` requests whose path equals `path` ("*": any path) get the fault.
  void script(const std::string& path, DevFault fault);

  std::vector<api::AttemptRequest> attempts() const;

 private:
  struct Account {
    std::uint32_t id = 0;
    std::string email, password, name;
  };
  struct Computer {
    api::HeartbeatBody last;
    std::uint32_t owner = 0;
    std::chrono::steady_clock::time_point seen;
    std::optional<std::string> wanted_name;  // set by a rename until the computer reports it
    std::optional<bool> seeded_online;        // seeded computers: online or not, whatever their age
    std::optional<std::size_t> seed_index;    // seeded computers until their first heartbeat
  };
  struct Snapshot {
    std::string jpeg;
    std::chrono::steady_clock::time_point taken;
  };
  struct Watch {
    std::chrono::steady_clock::time_point at;
    bool hd = false;
  };
  struct Team {
    std::string machine_key;
    std::uint32_t owner = 0;
  };

  RawResponse handle(const RawRequest& req);
  RawResponse answer(const RawRequest& req);
  RawResponse route(const RawRequest& req);  // under mu_
  // The server road's answer, or none when the path is not under /channel/.
  std::optional<RawResponse> serve_update(const RawRequest& req) const;
  std::optional<DevFault> take_fault(const std::string& path);  // under mu_
  RawResponse google_relay(const RawRequest& req);
  static RawResponse serve_dist(const std::filesystem::path& store, const std::string& path);
  std::optional<std::uint32_t> user_of(const RawRequest& req) const;
  std::string new_token(std::uint32_t user);
  api::Host host_view(const std::string& peer_id, const Computer& c, const std::string& own_peer) const;
  // The made-up CCTV answer of a seeded computer without a snapshot of its own.
  RawResponse seeded_picture(const Computer& c, std::chrono::steady_clock::time_point now);  // under mu_

  core::Clock& clock_;
  std::string relay_address_;
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::map<std::string, Account> accounts_;        // by e-mail
  std::map<std::string, std::uint32_t> sessions_;  // token -> account id
  std::map<std::string, Computer> computers_;      // by peer id
  std::map<std::string, Team> teams_;
  std::map<std::string, std::vector<api::RelayOffer>> offers_;  // by host peer id
  std::map<std::string, Snapshot> snapshots_;                  // by node id
  std::map<std::pair<std::size_t, std::int64_t>, std::string> seed_pictures_;  // (seed, step) -> JPEG
  std::map<std::string, std::map<std::string, Watch>> watchers_;  // node id -> token -> last fetch
  std::map<std::string, std::vector<DevFault>> faults_;          // by path
  std::vector<api::AttemptRequest> attempts_;
  std::string announced_;
  std::filesystem::path request_log_file_;
  std::optional<std::string> changelog_, downtime_;
  std::filesystem::path dist_dir_;
  struct UpdateChannel {
    std::string appdata;
    std::filesystem::path file;
  };
  std::map<std::string, UpdateChannel> update_channels_;  // by channel name
  GoogleRelay google_relay_;
  bool log_requests_ = false;
  std::uint32_t next_user_ = 1;
  RawHttpServer http_;  // last: its threads use the members above
};

}  // namespace fakes
