#include "core/helpers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/random.h"
#include "core/unicode.h"

namespace core {
namespace {

std::string_view trim_server(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Steps 2 to 4 of the address check on an already trimmed text.
bool server_url_ok(std::string_view s) {
  if (s.size() < 7 || s.size() > 256) return false;
  std::string_view host;
  if (s.starts_with("http://")) host = s.substr(7);
  else if (s.starts_with("https://")) host = s.substr(8);
  else return false;
  if (host.empty() || host.front() == ':') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
  });
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, pos = 0;
  while (part < 4) {
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) v = v * 10 + unsigned(s[pos++] - '0');
    if (pos == start || v > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::uint64_t reconnect_backoff_base(std::uint32_t failures) {
  if (failures == 0) return 0;
  std::uint64_t base = 30'000;
  for (std::uint32_t j = 0; j + 1 < failures; ++j) {
    if (j >= 51) {
      base = 3'600'000;
      break;  // every later step gives the same value
    }
    base = std::min<std::uint64_t>(base * 2, 300'000);
  }
  return base;
}

std::uint64_t reconnect_backoff(std::uint32_t failures) {
  if (failures == 0) return 0;
  std::uint64_t base = reconnect_backoff_base(failures);
  return random_between(base, 2 * base);
}

std::uint64_t random_refresh_delay() { return random_between(1'800'000, 2'400'000); }

std::uint64_t host_list_interval(std::uint64_t previous, bool succeeded) {
  if (succeeded) return 20'000;
  double next = static_cast<double>(previous) * 1.5;
  std::uint64_t v = next >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(next);
  return std::min<std::uint64_t>(v, 60'000);
}

std::string random_id(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(kIdAlphabet[random_below(kIdAlphabet.size())]);
  return s;
}

std::string random_code() {
  std::array<std::uint8_t, 24> bytes;
  random_bytes(bytes);
  std::string s;
  for (std::size_t g = 0; g < 6; ++g) {
    std::uint32_t v = std::uint32_t(bytes[g * 4]) | std::uint32_t(bytes[g * 4 + 1]) << 8 |
                      std::uint32_t(bytes[g * 4 + 2]) << 16 | std::uint32_t(bytes[g * 4 + 3]) << 24;
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08" PRIx32, v);
    if (g) s.push_back('-');
    s += buf;
  }
  return s;
}

std::string new_share_secret() {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%" PRIx64, random_between(2'147'483'647u, 4'294'967'295u));
  return buf;
}

std::string build_label(std::string_view hash) {
  return std::string(kProgramVersion) + "+" + std::string(hash.substr(0, 8));
}

std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::optional<std::string> normalized_server_url(std::string_view text) {
  std::string_view s = trim_server(text);
  if (!server_url_ok(s)) return std::nullopt;
  return std::string(s);
}

std::string default_server_url(std::string_view configured) {
  return normalized_server_url(configured).value_or(std::string(kDefaultServerUrl));
}

std::optional<std::string> moved_server_url(std::string_view current, std::string_view announced) {
  auto next = normalized_server_url(announced);
  if (!next || ascii_iequals(*next, trim_server(current))) return std::nullopt;
  return next;
}

std::string server_base(std::string_view server) { return std::string(trim_server(server)); }

std::string share_link(std::string_view server, std::string_view peer_id, std::string_view secret) {
  return server_base(server) + "/g/" + std::string(peer_id) + "/" + std::string(secret) + "/";
}

bool is_valid_id(std::string_view text) {
  return text.size() == 27 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool same_subnet24(std::string_view a, std::string_view b) {
  auto x = parse_ipv4(a), y = parse_ipv4(b);
  return x && y && (*x)[0] == (*y)[0] && (*x)[1] == (*y)[1] && (*x)[2] == (*y)[2];
}

std::string level_label(std::int32_t code) {
  return std::string(code < 0 ? "오류" : "경고") + " [" + std::to_string(code) + "]";
}

std::string name_with_id(std::string_view name, std::uint32_t id) {
  return std::string(name) + "#" + std::to_string(id);
}

std::optional<std::string> connected_count_text(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  return std::to_string(count) + "명 접속 중";
}

std::string host_owner_label(std::uint32_t owner_id, std::string_view owner_name, std::uint32_t own_id,
                             bool this_computer) {
  if (this_computer) return "이 컴퓨터";
  if (own_id != 0 && owner_id == own_id) return "내 컴퓨터";
  if (owner_id == 0 && owner_name.empty()) return "공유된 컴퓨터";
  return name_with_id(owner_name, owner_id);
}

std::string host_display_name(std::string_view configured, std::string_view fallback) {
  auto clean = [](std::string_view s) {
    std::string out(trim_white_space(s));
    for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return out;
  };
  std::string name = clean(configured);
  if (name.empty()) name = clean(fallback);
  return std::string(cut_bytes(name, 255));
}

std::optional<std::string> login_form_error(bool maintenance, bool pending, bool sign_up, std::string_view email,
                                            std::string_view password) {
  if (maintenance) return "점검 중에는 로그인할 수 없습니다.";
  if (pending) return "잠시 뒤 다시 시도해 주세요.";
  if (sign_up) return std::nullopt;
  std::string_view e = trim_white_space(email);
  if (char_count(e) < 3 || e.size() > 255 || char_count(password) < 6) return "올바른 이메일과 비밀번호를 넣어 주세요.";
  return std::nullopt;
}

std::uint32_t cctv_grid_size(std::uint32_t configured, std::uint64_t tiles) {
  if (configured >= 1) return std::min<std::uint32_t>(configured, 4);
  if (tiles < 2) return 1;
  if (tiles < 5) return 2;
  if (tiles < 10) return 3;
  return 4;
}

std::uint64_t cctv_page_count(std::uint64_t side, std::uint64_t tiles) {
  std::uint64_t s = side * side;
  if (s == 0) s = 1;
  return std::max<std::uint64_t>(1, (tiles + s - 1) / s);
}

bool color_unused(const std::vector<std::uint32_t>& used, std::uint32_t color) {
  return std::find(used.begin(), used.end(), color) == used.end();
}

std::uint32_t pick_window_color(const std::vector<std::uint32_t>& used, std::uint32_t pick) {
  std::vector<std::uint32_t> pool;
  for (std::uint32_t c : kWindowPalette)
    if (color_unused(used, c)) pool.push_back(c);
  if (pool.empty()) pool.assign(kWindowPalette.begin(), kWindowPalette.end());
  return pool[pick % pool.size()];
}

NoticeResult notice_for_user(const Downtime& d, std::string_view user_id) {
  auto contains = [](const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  bool shown = user_id.empty() ? d.display
                               : contains(d.downtime, user_id) || (d.display && !contains(d.exempt, user_id));
  if (!shown) return NoticeHidden{};
  if (!d.title || !d.message || !d.type || !d.link_title || !d.link_url) return std::string("Not all fields present");
  DowntimeNotice n;
  n.title = cut_chars(*d.title, 127);
  n.message = cut_chars(*d.message, 511);
  n.link_title = cut_chars(*d.link_title, 31);
  n.link_url = cut_chars(*d.link_url, 1023);
  n.level = cut_chars(*d.type, 31) == "error" ? 2 : 1;
  return n;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    if (value > (UINT64_MAX - static_cast<unsigned>(digit)) / base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
  }
  return value;
}

}  // namespace core
