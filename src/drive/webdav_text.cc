#include "drive/webdav_text.h"

#include <cstdio>

#include "core/helpers.h"
#include "core/unicode.h"

namespace drive {
namespace {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1 to 12, any day).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A field of fixed width: an optional sign, then digits only.
std::optional<std::int64_t> fixed_field(std::string_view text, std::size_t pos, std::size_t width) {
  std::string_view field = text.substr(pos, width);
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string percent_decode(std::string_view text) { return core::lossy_utf8(percent_decode_bytes(text)); }

std::string percent_decode_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 && core::hex_digit_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 + core::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string href_encode(std::string_view segment) { return percent_encode(segment, false); }

std::string href_for_path(std::string_view mount_prefix, std::string_view path, bool is_dir) {
  while (!mount_prefix.empty() && mount_prefix.back() == '/') mount_prefix.remove_suffix(1);
  std::string out(mount_prefix);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out += "/" + href_encode(path.substr(start, end - start));
    start = end + 1;
  }
  if (is_dir || out.empty()) out += '/';
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xml_text(std::string_view text) {
  std::string allowed;
  allowed.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = core::next_char(text, pos);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) c = core::kReplacementChar;
    core::append_utf8(allowed, c);
  }
  return xml_escape(allowed);
}

std::optional<std::string> http_date(std::int64_t unix_seconds) {
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kEnd = 253402300800;
  if (unix_seconds < kFirst || unix_seconds >= kEnd) return std::nullopt;
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const std::int64_t secs = unix_seconds - days * 86400;
  const Civil date = civil_from_days(days);
  const std::int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDays[weekday], date.day,
                kMonths[date.month - 1], static_cast<long long>(date.year), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return std::string(out);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = core::trim_white_space(text);
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month_of = [](std::string_view name) -> std::optional<std::int64_t> {
    for (std::size_t i = 0; i < 12; ++i)
      if (name == kMonths[i]) return static_cast<std::int64_t>(i) + 1;
    return std::nullopt;
  };
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  // "hh:mm:ss" at `at`.
  auto clock_at = [&](std::string_view t, std::size_t at) -> std::optional<std::int64_t> {
    if (t.size() < at + 8 || t[at + 2] != ':' || t[at + 5] != ':') return std::nullopt;
    auto h = number(t.substr(at, 2)), m = number(t.substr(at + 3, 2)), sec = number(t.substr(at + 6, 2));
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return *h * 3600 + *m * 60 + *sec;
  };
  auto seconds = [](std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t clock) -> std::optional<std::int64_t> {
    if (day < 1 || day > 31) return std::nullopt;
    return days_from_civil(year, month, 1) * 86400 + (day - 1) * 86400 + clock;
  };
  const std::size_t comma = text.find(',');
  if (comma == 3 && text.size() == 29 && text.substr(25) == " GMT") {  // IMF-fixdate
    auto day = number(text.substr(5, 2)), month = month_of(text.substr(8, 3)), year = number(text.substr(12, 4));
    auto clock = clock_at(text, 17);
    if (text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || !day || !month || !year || !clock)
      return std::nullopt;
    return seconds(*year, *month, *day, *clock);
  }
  if (comma != std::string_view::npos && comma > 3) {  // RFC 850
    const std::string_view rest = text.substr(comma + 1);
    if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' || rest[10] != ' ' ||
        rest.substr(19) != " GMT")
      return std::nullopt;
    auto day = number(rest.substr(1, 2)), month = month_of(rest.substr(4, 3)), year = number(rest.substr(8, 2));
    auto clock = clock_at(rest, 11);
    if (!day || !month || !year || !clock) return std::nullopt;
    return seconds(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, *clock);
  }
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {  // asctime
    auto month = month_of(text.substr(4, 3));
    auto day = number(text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2));
    auto clock = clock_at(text, 11);
    auto year = number(text.substr(20, 4));
    if (!day || !month || !year || !clock) return std::nullopt;
    return seconds(*year, *month, *day, *clock);
  }
  return std::nullopt;
}

std::string entity_tag(std::uint64_t identity, std::uint64_t length, std::int64_t modified_ns) {
  char out[64];
  std::snprintf(out, sizeof out, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(identity),
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(modified_ns));
  return out;
}

std::int64_t parse_rfc3339(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.size() < 19) return 0;
  const std::size_t positions[6][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  std::int64_t fields[6];
  for (int i = 0; i < 6; ++i) {
    auto field = fixed_field(text, positions[i][0], positions[i][1]);
    if (!field) return 0;
    fields[i] = *field;
  }
  // Months outside 1 to 12 move the year; days outside the month run on into the next ones.
  const std::int64_t month0 = fields[1] - 1;
  const std::int64_t year = fields[0] + floor_div(month0, 12);
  const std::int64_t month = month0 - floor_div(month0, 12) * 12 + 1;
  const std::int64_t days = days_from_civil(year, month, 1) + fields[2] - 1;
  const std::int64_t seconds = days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5];
  return seconds > 0 ? seconds : 0;
}

}  // namespace drive
