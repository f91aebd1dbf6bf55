// CCTV snapshots: a small JPEG of this screen (cctv_capture), snapshot files in the picture folder
// (cctv_save), and the three worker loops of the window's CCTV page: the upload while somebody
// watches this computer, the fetch of the wanted computers' snapshots, and the watch of running
// viewer processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/http_client.h"
#include "api/wire_types.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/result.h"

namespace api {

// ---- Pictures and files ----

// An 8-bit RGB picture, rows top-down.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// The size of a snapshot of a screen_width × screen_height screen at most `max_width` wide: never
// scaled up; the height keeps the aspect ratio (64-bit integer arithmetic) and is at least 1.
std::pair<std::int64_t, std::int64_t> cctv_picture_size(std::int64_t screen_width, std::int64_t screen_height,
                                                        std::int32_t max_width);
// Each output pixel is the average of the BGRX source pixels its area covers.
RgbPicture area_average_downscale(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t out_width, std::uint32_t out_height);
// Baseline JFIF 1.02, 4:4:4 YCbCr, the standard tables scaled by min(quality, 100), standard
// Huffman tables; header segments in the order SOI, APP0, SOF0, DQT 0, DQT 1, DHT (DC 0 + AC 0),
// DHT (DC 1 + AC 1), SOS. Errors carry the encoder's text.
core::Result<std::string> encode_cctv_jpeg(const RgbPicture& picture, std::uint8_t quality);
// The JPEG of the primary screen scaled to at most `max_width` pixels wide, or one of the texts
// "화면 크기를 읽지 못했습니다", "화면에 접근할 수 없습니다", "화면을 찍지 못했습니다 (잠금 화면일 수
// 있습니다)" or the encoder's text. Any thread.
core::Result<std::string> cctv_capture(std::int32_t max_width, std::uint8_t quality);

// Each character passes when it is "-" or alphanumeric by Unicode; every other becomes "_".
std::string file_name_safe(std::string_view name);
// "CCTV_{name}_{YYYYMMDD}-{hhmmss}.jpg" of the local time `when`.
std::string cctv_file_name(std::string_view computer_name, std::chrono::system_clock::time_point when);
// Writes the bytes unchanged to %USERPROFILE%/Pictures/Quillmere/<cctv_file_name> ($HOME when
// USERPROFILE is not set); the full path, or an error whose message is the text to show.
core::Result<std::filesystem::path> cctv_save(std::string_view computer_name, std::string_view jpeg,
                                              std::chrono::system_clock::time_point when =
                                                  std::chrono::system_clock::now());

// ---- Server exchange ----

// The trimmed server address without trailing "/", then "/v2/cctv/" and the node id encoded as
// every API path segment is (encode_path_segment: "." and ".." encoded too).
std::string cctv_url(std::string_view server, std::string_view node_id);
// "X-Captured-Age-Ms": an unsigned 64-bit decimal with an optional leading "+"; anything else 0.
std::uint64_t captured_age_ms(const std::optional<std::string>& value);

inline constexpr std::chrono::milliseconds kCctvRequestTimeout{10'000};
inline constexpr std::size_t kCctvBodyCap = 1u << 20;
inline constexpr std::uint32_t kCctvMaxPictureSide = 8192;

struct CctvUploadSettings {
  std::string server;
  std::string token;
  std::string peer_id;
  bool enabled = false;
};

// Shared by the window (writes `settings`, reads the cells) and the upload thread.
struct CctvUploadShared {
  std::mutex mu;
  CctvUploadSettings settings;  // guarded by mu
  std::atomic<bool> watched{false};
  std::atomic<std::uint32_t> viewer_count{0};
  // This computer's own window shows the CCTV page (its own tile among the others): a picture goes
  // up at once, before the server has seen anyone watch. Written under mu.
  std::atomic<bool> watched_here{false};
  // Notified when watched_here turns true: it ends the upload loop's pause.
  std::condition_variable wake;
};

// The screen capture the upload uses: (max width, quality) -> JPEG or error text.
using CctvCapture = std::function<core::Result<std::string>(std::int32_t, std::uint8_t)>;

// One pass of the upload loop with the settings copied at its start; `hd` is carried between
// passes. Answers how long to sleep before the next pass: 2 s while watched, else 5 s, and no time
// at all when someone has just begun to watch (the picture goes up with the next pass).
std::chrono::milliseconds cctv_upload_pass(HttpAgent& agent, CctvUploadShared& shared, bool& hd,
                                           const CctvCapture& capture);
// Runs passes until `stop` is set (the window never sets it: the loop ends with the process; it is
// read between passes). A pause ends early when this computer's window begins to show the CCTV
// page (watched_here turned true under mu, then `wake` notified); nothing else wakes the thread.
void cctv_upload(CctvUploadShared& shared, core::Clock& clock, const CctvCapture& capture,
                 const std::atomic<bool>& stop);

struct CctvWanted {
  std::string server;
  std::string token;
  std::vector<std::string> nodes;
  std::uint64_t generation = 0;
  bool active = false;
  bool hd = false;
};

struct CctvWantedShared {
  std::mutex mu;
  CctvWanted wanted;  // guarded by mu
  // Notified after `wanted` became active or took another generation: it ends the fetch loop's wait.
  std::condition_variable wake;
};

struct CctvFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::string jpeg;
  std::uint64_t age_ms = 0;
};
struct CctvEmpty {};
struct CctvForbidden {};
struct CctvFailed {
  std::string text;
};
struct CctvFetchResult {
  std::string node;
  std::variant<CctvFrame, CctvEmpty, CctvForbidden, CctvFailed> result;
};

// The result of one fetch request for `node`.
CctvFetchResult cctv_fetch_one(HttpAgent& agent, const CctvWanted& wanted, const std::string& node);
// The fetch loop: one pass over the wanted nodes, then a pause of 2 s that a change of
// `generation` cuts short; while not active (or signed out) it waits for that to change. Both
// waits end on `wake`, so the thread sleeps while the page is not shown. Ends when the receiver is
// gone (noticed when it next sends).
// `redraw` is called after every result sent.
void cctv_fetch(CctvWantedShared& shared, const core::Sender<CctvFetchResult>& results,
                const std::function<void()>& redraw, core::Clock& clock);

// Every 3 s while `watch` is set: the running viewers' node ids from `list` (none: skipped), sent
// to the window. Ends when the receiver is gone.
void viewer_process_watch(const std::atomic<bool>& watch,
                          const std::function<std::optional<std::set<std::string>>()>& list,
                          const core::Sender<std::set<std::string>>& viewers, const std::function<void()>& redraw,
                          core::Clock& clock);

}  // namespace api
