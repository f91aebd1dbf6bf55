// The CCTV pages' model: which computers are shown and on which page, the single view's stepping,
// the view handed to the fetch thread, the tiles fed by its results, the control-mode targets fed
// by the running-viewer lists, and the texts and sizes a tile is painted with. Everything here runs
// on the GUI thread and draws nothing, so it is tested without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/app_state.h"

namespace ui {

// ---- Colours (0xRRGGBB) ----
inline constexpr std::uint32_t kCctvBlue = 0x3b82f6;
inline constexpr std::uint32_t kCctvLiveDot = 0xef4444;
inline constexpr std::uint32_t kCctvAgeDot = 0x6b7280;

// A picture younger than this shows "LIVE".
inline constexpr std::uint64_t kCctvLiveMs = 7000;
// A control-mode viewer that has not shown up in a running-viewer list by then is given up.
inline constexpr std::chrono::seconds kViewerAppearTimeout{20};

// The computers of the CCTV pages: the visible hosts without those in `cctv_hidden`, order kept.
std::vector<api::Host> drop_cctv_hidden(std::vector<api::Host> hosts, const std::vector<std::string>& hidden);
std::vector<api::Host> cctv_shown_hosts(const AppState& state);

struct CctvPageSlice {
  std::uint32_t side = 1;    // N of the N x N grid
  std::uint64_t pages = 1;   // at least 1
  std::uint64_t page = 0;    // cctv_page clamped to the last page (not stored)
  std::vector<api::Host> hosts;  // at most N² hosts of that page
};
CctvPageSlice cctv_page_slice(const AppState& state);

// Moves the single view `step` hosts on among the shown hosts, cyclically (from the first when the
// current one is not among them); with no shown host the single view closes.
void cctv_step_single_view(AppState& state, std::int64_t step);
// Turns a page or steps the single view (Left/Right keys, the page buttons).
void cctv_step(AppState& state, std::int64_t step);
// Switches the full view and sends the matching full-screen command; no command without a change.
void cctv_set_full(AppState& state, bool on);

// The node ids the fetch thread is asked for: the single view's node, or the current page's hosts
// in page order, without the nodes being controlled.
std::vector<std::string> cctv_wanted_ids(const AppState& state);

// Takes one fetch result into its node's tile (made when missing). A tile that shows a picture
// keeps its status on Empty and Failed; Frame and Forbidden always set it.
void apply_cctv_result(AppState& state, api::CctvFetchResult result);
// Applies one running-viewer list to the control-mode targets: "seen", "ended" and "never
// appeared" (20 s), each with its status message, the last one staying on the status line.
void apply_running_viewers(AppState& state, const std::set<std::string>& running);

// Writes the node's last picture bytes to the pictures folder and says so on the status line; a
// failure is an error text for 10 s. Nothing happens without picture bytes.
void cctv_save_snapshot(AppState& state, const api::Host& host);

// Step 12 of the frame: the upload settings, the full view and the rotation, the running viewers,
// the viewer watch, the wanted view and the fetch results.
void cctv_bookkeeping(AppState& state);

// ---- Tile texts and geometry ----

struct CctvIndicator {
  std::string text;
  std::uint32_t dot = 0;
};
// The indicator pill: "접속 중" while controlled; "LIVE" or "{}초 전" for an online host's picture;
// none otherwise.
std::optional<CctvIndicator> cctv_indicator(bool controlled, bool online, bool has_picture, std::uint64_t age_ms);
// The age of a tile's picture: the time since it arrived plus the age the server reported.
std::uint64_t cctv_picture_age_ms(const CctvTile& tile, Instant now);
// "hh:mm:ss" of the local time of day `seconds_of_day` less the picture's age in whole seconds,
// wrapped into one day.
std::string cctv_clock_text(std::int64_t seconds_of_day, std::uint64_t age_ms);
// Seconds since local midnight of a wall-clock time (the TZ rules of the process).
std::int64_t local_seconds_of_day(std::chrono::system_clock::time_point when);
// The owner pill's text: the owner label, after "{}명 접속 중 · " when viewers are connected.
std::string cctv_owner_text(const api::Host& host, std::uint32_t my_user_id);
// My user id as the pages use it: 1 in demo mode, else the account's.
std::uint32_t my_user_id(const AppState& state);

struct CctvRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool operator==(const CctvRect&) const = default;
};
// The picture scaled to fit the rectangle with its aspect ratio kept (up or down), centred.
CctvRect cctv_picture_rect(const CctvRect& cell, float picture_width, float picture_height);
// The owner pill is drawn only when its left edge lies more than 6 right of the name pill.
bool cctv_owner_pill_fits(float owner_left, float name_pill_right);

// The demo picture number n: 640 x 360 RGBA in the n-th base colour with a window and a panel.
RgbaPicture demo_cctv_picture(std::uint32_t n);
// The demo tiles: one picture per online host that is not this computer, textures
// "demo-cctv-{n}", status Frame, age 1200 ms.
void make_demo_cctv_tiles(AppState& state);

}  // namespace ui
