// The small text functions of the cloud drive: percent-decoding of request paths, percent-encoding
// of hrefs and URL parts, XML escaping, HTTP dates and RFC 3339 timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive {

// Every '%' followed by two hexadecimal digits (either case) becomes that byte; any other '%' stays,
// and '+' stays '+'. percent_decode reads the bytes as UTF-8, invalid sequences replaced by U+FFFD;
// percent_decode_bytes keeps them (request paths: a file name need not be UTF-8).
std::string percent_decode(std::string_view text);
std::string percent_decode_bytes(std::string_view text);

// Every byte but ASCII letters, digits, '-', '.', '_' and '~' becomes '%' and two upper-case
// hexadecimal digits; '/' stays when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);
// One href segment: percent_encode without keeping '/'.
std::string href_encode(std::string_view segment);
// The mount prefix without its trailing '/', then "/" and href_encode of each non-empty segment, and
// a final "/" for a folder or when nothing was written: "" and "/" give "/", "Docs" as a folder
// gives "/Docs/", "Docs/a b.txt" gives "/Docs/a%20b.txt".
std::string href_for_path(std::string_view mount_prefix, std::string_view path, bool is_dir);

// '&', '<', '>' and '"' as entity references; the apostrophe stays.
std::string xml_escape(std::string_view text);
// Text for an element's content: characters that XML 1.0 forbids (the C0 controls but tab, line
// feed and carriage return, U+FFFE and U+FFFF, and invalid UTF-8) become U+FFFD, then xml_escape.
std::string xml_text(std::string_view text);

// The IMF-fixdate form of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), with English day and month
// names. Nothing outside the years 0 to 9999, which the four-digit year cannot show: callers leave
// the date out then.
std::optional<std::string> http_date(std::int64_t unix_seconds);

// Unix seconds of an HTTP date in any of the three forms a recipient must read (RFC 9110, 5.6.7):
// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" (a
// two-digit year counts from 1970 to 2069) and asctime "Sun Nov  6 08:49:37 1994"; none for
// anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// A strong entity tag from a file's identity, length and modification time in nanoseconds:
// "\"<inode>-<length>-<time>\"" in lower-case hexadecimal.
std::string entity_tag(std::uint64_t identity, std::uint64_t length, std::int64_t modified_ns);

// Unix seconds of an RFC 3339 timestamp, read at fixed positions (year 0-3, month 5-6, day 8-9,
// hour 11-12, minute 14-15, second 17-18; separators, fractions and offsets not examined, so every
// time counts as UTC). Months and days outside their range are counted on (month 13 is January of
// the next year). 0 for a text that cannot be read and for times up to 1970-01-01 00:00:00.
std::int64_t parse_rfc3339(std::string_view text);

}  // namespace drive
