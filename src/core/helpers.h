// Small stateless helpers shared by many parts of the program: retry delays, random identifiers,
// server-address checks, the share link, the build label text, user-interface labels, the CCTV grid
// arithmetic, window colours and the server-notice filter. Durations are in milliseconds.
// Every function may be called from any thread; random draws use the system generator.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core {

inline constexpr std::string_view kProgramVersion = "0.3.10";
// Where a fresh install points until the user sets a server: nothing outside this computer.
inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:21180";
inline constexpr std::string_view kIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::array<std::uint32_t, 10> kWindowPalette = {
    0x2563EB, 0x16A34A, 0xDC2626, 0xEA580C, 0x9333EA, 0x0D9488, 0xDB2777, 0xA16207, 0x4F46E5, 0x475569};

// The value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned number of base 10 or 16 (digits of either case), optionally after one '+', that fits
// in 64 bits; none for anything else, also white space.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base = 10);

// Delays.
std::uint64_t reconnect_backoff(std::uint32_t failures);
std::uint64_t reconnect_backoff_base(std::uint32_t failures);  // the lower end of the draw
std::uint64_t random_refresh_delay();
std::uint64_t host_list_interval(std::uint64_t previous, bool succeeded);

// Random identifiers.
std::string random_id(std::size_t n);
std::string random_code();
std::string new_share_secret();

// The version, "+", and the first 8 characters of the hash text (all of it when shorter).
std::string build_label(std::string_view hash);

// The message template with each "{}" replaced by the next value, in order; "{}" beyond the values
// stay as they are.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> values);

// Server addresses.
std::optional<std::string> normalized_server_url(std::string_view text);
std::string default_server_url(std::string_view configured);
std::optional<std::string> moved_server_url(std::string_view current, std::string_view announced);
// The address of the server's web pages: the server address trimmed, without trailing "/".
std::string server_base(std::string_view server);
std::string share_link(std::string_view server, std::string_view peer_id, std::string_view secret);
bool is_valid_id(std::string_view text);
bool same_subnet24(std::string_view a, std::string_view b);

// Labels and texts.
std::string level_label(std::int32_t code);
std::string name_with_id(std::string_view name, std::uint32_t id);
std::optional<std::string> connected_count_text(std::uint32_t count);
std::string host_owner_label(std::uint32_t owner_id, std::string_view owner_name, std::uint32_t own_id,
                             bool this_computer);
std::string host_display_name(std::string_view configured, std::string_view fallback);
std::optional<std::string> login_form_error(bool maintenance, bool pending, bool sign_up, std::string_view email,
                                            std::string_view password);

// CCTV grid.
std::uint32_t cctv_grid_size(std::uint32_t configured, std::uint64_t tiles);
std::uint64_t cctv_page_count(std::uint64_t side, std::uint64_t tiles);

// Window colour.
std::uint32_t pick_window_color(const std::vector<std::uint32_t>& used, std::uint32_t pick);
bool color_unused(const std::vector<std::uint32_t>& used, std::uint32_t color);

// Server notice.
struct DowntimeNotice {
  std::string title;
  std::string message;
  std::string link_title;
  std::string link_url;
  std::uint8_t level = 1;
  bool operator==(const DowntimeNotice&) const = default;
};
// The server's notice record (its wire form is declared with the other server records).
struct Downtime {
  bool display = false;
  std::vector<std::string> downtime;
  std::vector<std::string> exempt;
  std::optional<std::string> title, message, type, link_title, link_url;
};
struct NoticeHidden {
  bool operator==(const NoticeHidden&) const = default;
};
using NoticeResult = std::variant<NoticeHidden, std::string /*error text*/, DowntimeNotice>;
NoticeResult notice_for_user(const Downtime& downtime, std::string_view user_id);

}  // namespace core
