// The settings record of one computer, stored as config.json. Every role of the program reads it;
// to the separate UI program the same file is an interface, so the key names, their order, the
// layout of the written text and the strict reading rules are fixed.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace settings {

// One connected cloud storage of the cloud drive.
struct StorageConf {
  std::string id;
  std::string name;
  std::string kind;
  std::string path;
  std::string region;
  std::string bucket;
  bool virtual_host = false;
  std::string fingerprint;
  std::string user;
  std::string secret;
  char32_t letter = U'\0';
  bool in_quillvault = false;
  std::string provider;
  bool operator==(const StorageConf&) const = default;
};

// One shared local folder.
struct ShareConf {
  std::string name;
  std::string path;
  bool read_only = false;
  bool operator==(const ShareConf&) const = default;
};

// A viewer-menu-button position: x and y as fractions of the window in billionths.
using OverlayPosition = std::array<std::int64_t, 2>;

struct Config {
  std::string server_url;
  std::string email;
  std::string session_id;
  std::string user_name;
  std::string peer_id;
  std::string device_id;
  bool host_enabled = true;
  std::string host_name;
  std::string host_desc;
  bool host_public = false;
  std::uint32_t max_guests = 1;
  std::uint32_t force_relay = 0;
  bool is_admin = false;
  std::uint32_t user_id = 0;
  std::string share_secret;
  bool host_choice_made = false;
  bool auto_update = true;
  std::string update_channel = "release";
  std::string update_block_hash;
  std::string owner_key;
  std::int32_t app_changelog_ver = 0;
  bool cctv_share = true;
  std::uint32_t cctv_grid = 0;
  std::vector<std::string> cctv_hidden;
  bool cctv_osd = true;
  std::uint32_t cctv_cycle_secs = 0;
  std::uint32_t recv_mode = 0;
  std::uint32_t recv_w = 1920;
  std::uint32_t recv_h = 1080;
  bool recv_virtual = false;
  bool recv_fullscreen = false;
  bool recv_fit = true;
  bool recv_resizable = false;
  std::optional<OverlayPosition> overlay_button;
  std::uint32_t stream_fps = 0;
  std::uint32_t stream_bandwidth_mbps = 10;
  bool stream_full_color = true;
  bool stream_keep_resolution = false;
  bool guest_keyboard = true;
  bool guest_mouse = true;
  std::map<std::string, std::uint32_t> window_colors;
  std::string app_mode = "all";
  std::vector<StorageConf> drive_storages;
  char32_t drive_letter = U'\0';
  std::vector<ShareConf> drive_shares;
  bool drive_explorer_menu = true;
  std::string drive_token;
  std::string google_client_secret;

  bool operator==(const Config&) const = default;
};

// Field numbers of the keys that a load fills in when a file lacks them.
inline constexpr std::size_t kPeerIdField = 4;
inline constexpr std::size_t kDeviceIdField = 5;
inline constexpr std::size_t kOwnerKeyField = 19;

// A record with every field at its default: new random peer_id (26), device_id (26) and
// owner_key (32) at every call; host_name from COMPUTERNAME (unset: the host name), else "내 컴퓨터".
Config config_defaults();

// The whole record as pretty JSON text: all 48 keys in order, two spaces per level, no final line
// break. Fails, with the reader's error, for a record whose text would not read back (a text that
// is not UTF-8).
core::Result<std::string> config_to_json(const Config& config);

// Reads a whole config.json text strictly; absent keys take config_defaults values. Any fault
// fails the whole read. `present`, when given, receives which of the 48 keys the text held.
core::Result<Config> read_config_json(std::string_view bytes, std::bitset<64>* present = nullptr);

}  // namespace settings

template <>
struct core::json::Record<settings::StorageConf> {
  using S = settings::StorageConf;
  static constexpr std::string_view name = "StorageConf";
  static constexpr auto fields = std::tuple{
      field("id", &S::id),           field("name", &S::name),         field("kind", &S::kind),
      field("path", &S::path),       field("region", &S::region),     field("bucket", &S::bucket),
      field("virtual_host", &S::virtual_host), field("fingerprint", &S::fingerprint), field("user", &S::user),
      field("secret", &S::secret),   field("letter", &S::letter),     field("in_quillvault", &S::in_quillvault),
      field("provider", &S::provider)};
};

template <>
struct core::json::Record<settings::ShareConf> {
  using S = settings::ShareConf;
  static constexpr std::string_view name = "ShareConf";
  static constexpr auto fields =
      std::tuple{field("name", &S::name), field("path", &S::path), field("read_only", &S::read_only)};
};

template <>
struct core::json::Record<settings::Config> {
  using C = settings::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      field("server_url", &C::server_url),
      field("email", &C::email),
      field("session_id", &C::session_id),
      field("user_name", &C::user_name),
      field("peer_id", &C::peer_id),
      field("device_id", &C::device_id),
      field("host_enabled", &C::host_enabled),
      field("host_name", &C::host_name),
      field("host_desc", &C::host_desc),
      field("host_public", &C::host_public),
      field("max_guests", &C::max_guests),
      field("force_relay", &C::force_relay),
      field("is_admin", &C::is_admin),
      field("user_id", &C::user_id),
      field("share_secret", &C::share_secret),
      field("host_choice_made", &C::host_choice_made),
      field("auto_update", &C::auto_update),
      field("update_channel", &C::update_channel),
      field("update_block_hash", &C::update_block_hash),
      field("owner_key", &C::owner_key),
      field("app_changelog_ver", &C::app_changelog_ver),
      field("cctv_share", &C::cctv_share),
      field("cctv_grid", &C::cctv_grid),
      field("cctv_hidden", &C::cctv_hidden),
      field("cctv_osd", &C::cctv_osd),
      field("cctv_cycle_secs", &C::cctv_cycle_secs),
      field("recv_mode", &C::recv_mode),
      field("recv_w", &C::recv_w),
      field("recv_h", &C::recv_h),
      field("recv_virtual", &C::recv_virtual),
      field("recv_fullscreen", &C::recv_fullscreen),
      field("recv_fit", &C::recv_fit),
      field("recv_resizable", &C::recv_resizable),
      field("overlay_button", &C::overlay_button),
      field("stream_fps", &C::stream_fps),
      field("stream_bandwidth_mbps", &C::stream_bandwidth_mbps),
      field("stream_full_color", &C::stream_full_color),
      field("stream_keep_resolution", &C::stream_keep_resolution),
      field("guest_keyboard", &C::guest_keyboard),
      field("guest_mouse", &C::guest_mouse),
      field("window_colors", &C::window_colors),
      field("app_mode", &C::app_mode),
      field("drive_storages", &C::drive_storages),
      field("drive_letter", &C::drive_letter),
      field("drive_shares", &C::drive_shares),
      field("drive_explorer_menu", &C::drive_explorer_menu),
      field("drive_token", &C::drive_token),
      field("google_client_secret", &C::google_client_secret)};
};
