#include "ui/cctv.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/clock.h"
#include "core/helpers.h"
#include "ui/frame.h"
#include "ui/host_list.h"

namespace ui {
namespace {

bool page_active(const AppState& s) { return s.tab == kTabCctv && s.signed_in; }

// 1: what the upload thread reads. The settings are those the host network serves, so a demo
// window shows a copy without changing what this computer shares.
void publish_upload_settings(AppState& s) {
  const settings::Config& c = hosting_config(s);
  const bool here = page_active(s) && !s.demo;
  bool begun = false;
  {
    std::lock_guard lock(s.cctv_upload_settings->mu);
    s.cctv_upload_settings->settings =
        api::CctvUploadSettings{c.server_url, c.session_id, c.peer_id, c.host_enabled && c.cctv_share};
    begun = here && !s.cctv_upload_settings->watched_here.exchange(here);
  }
  if (begun) s.cctv_upload_settings->wake.notify_all();
}

// 2: leaving the page ends the full view; on the page the grid turns on its timer.
void full_view_and_rotation(AppState& s, bool active) {
  if (!active && s.cctv_full) {
    cctv_set_full(s, false);
    return;
  }
  const auto cycle = std::chrono::seconds(s.config.cctv_cycle_secs);
  if (cycle.count() == 0 || !active || s.now() - s.last_rotation < cycle) return;
  s.last_rotation = s.now();
  if (s.cctv_single) {
    cctv_step_single_view(s, 1);
  } else {
    s.cctv_page = (s.cctv_page + 1) % cctv_page_slice(s).pages;
  }
}

// 3: the last running-viewer list of this frame, if one came.
void take_running_viewers(AppState& s) {
  if (!s.viewers_rx) return;
  std::optional<std::set<std::string>> last;
  while (auto set = s.viewers_rx->try_recv()) last = std::move(*set);
  if (last) apply_running_viewers(s, *last);
}

// 5: the wanted view, with a new generation whenever page, layout or single view changed.
void publish_wanted(AppState& s, bool active) {
  const CctvPublished key{s.cctv_single, s.cctv_page, s.config.cctv_grid};
  if (key.single != s.cctv_published.single || key.page != s.cctv_published.page ||
      key.layout != s.cctv_published.layout) {
    s.cctv_published = key;
    ++s.cctv_generation;
  }
  std::vector<std::string> ids = cctv_wanted_ids(s);
  bool wake = false;
  {
    std::lock_guard lock(s.cctv_wanted->mu);
    api::CctvWanted& w = s.cctv_wanted->wanted;
    // Demo computers are not asked for: demo mode has no effect outside the window.
    const bool now_active = active && !s.demo;
    wake = w.generation != s.cctv_generation || w.active != now_active || w.token != s.config.session_id;
    w.server = s.config.server_url;
    w.token = s.config.session_id;
    w.nodes = std::move(ids);
    w.active = now_active;
    w.hd = s.cctv_single.has_value();
    w.generation = s.cctv_generation;
  }
  if (wake) s.cctv_wanted->wake.notify_all();
}

std::string texture_name(const std::string& node) { return "cctv-" + node; }

}  // namespace

std::vector<api::Host> drop_cctv_hidden(std::vector<api::Host> hosts, const std::vector<std::string>& hidden) {
  std::erase_if(hosts, [&](const api::Host& h) {
    return std::find(hidden.begin(), hidden.end(), h.peer_id) != hidden.end();
  });
  return hosts;
}

std::vector<api::Host> cctv_shown_hosts(const AppState& s) {
  return drop_cctv_hidden(visible_hosts(s), s.config.cctv_hidden);
}

CctvPageSlice cctv_page_slice(const AppState& s) {
  std::vector<api::Host> shown = cctv_shown_hosts(s);
  CctvPageSlice slice;
  slice.side = core::cctv_grid_size(s.config.cctv_grid, shown.size());
  slice.pages = core::cctv_page_count(slice.side, shown.size());
  slice.page = std::min(s.cctv_page, slice.pages - 1);
  const std::size_t per_page = static_cast<std::size_t>(slice.side) * slice.side;
  const std::size_t first = static_cast<std::size_t>(slice.page) * per_page;
  for (std::size_t i = first; i < shown.size() && i < first + per_page; ++i) slice.hosts.push_back(std::move(shown[i]));
  return slice;
}

void cctv_step_single_view(AppState& s, std::int64_t step) {
  const std::vector<api::Host> shown = cctv_shown_hosts(s);
  if (shown.empty()) {
    s.cctv_single.reset();
    return;
  }
  const auto n = static_cast<std::int64_t>(shown.size());
  std::int64_t i = 0;
  for (std::int64_t k = 0; k < n; ++k)
    if (s.cctv_single && shown[k].peer_id == *s.cctv_single) i = k;
  const std::int64_t next = ((i + step) % n + n) % n;
  s.cctv_single = shown[next].peer_id;
  s.last_rotation = s.now();
}

void cctv_step(AppState& s, std::int64_t step) {
  if (s.cctv_single) return cctv_step_single_view(s, step);
  const auto pages = static_cast<std::int64_t>(cctv_page_slice(s).pages);
  const auto page = static_cast<std::int64_t>(s.cctv_page % pages);
  s.cctv_page = static_cast<std::uint64_t>(((page + step) % pages + pages) % pages);
  s.last_rotation = s.now();
}

void cctv_set_full(AppState& s, bool on) {
  if (s.cctv_full == on) return;
  s.cctv_full = on;
  s.tk().viewport(on ? ViewportCommand::FullScreenOn : ViewportCommand::FullScreenOff);
}

std::vector<std::string> cctv_wanted_ids(const AppState& s) {
  std::vector<std::string> ids;
  if (s.cctv_single) {
    ids.push_back(*s.cctv_single);
  } else {
    for (const api::Host& h : cctv_page_slice(s).hosts) ids.push_back(h.peer_id);
  }
  std::erase_if(ids, [&](const std::string& id) { return s.remote_targets.count(id) > 0; });
  return ids;
}

void apply_cctv_result(AppState& s, api::CctvFetchResult result) {
  auto [it, made] = s.cctv_tiles.try_emplace(result.node);
  CctvTile& tile = it->second;
  if (made) tile.received_at = s.now();
  if (auto* frame = std::get_if<api::CctvFrame>(&result.result)) {
    RgbaPicture picture;
    picture.width = static_cast<int>(frame->width);
    picture.height = static_cast<int>(frame->height);
    picture.rgba = std::move(frame->rgba);
    if (tile.texture && tile.width == picture.width && tile.height == picture.height) {
      s.tk().update_texture(*tile.texture, picture);
    } else {
      // Another size (the single view asks for the larger picture): a new texture in its place.
      if (tile.texture) s.tk().free_texture(*tile.texture);
      tile.texture = s.tk().load_texture(texture_name(result.node), picture);
      tile.width = picture.width;
      tile.height = picture.height;
    }
    tile.jpeg = std::move(frame->jpeg);
    tile.age_ms = frame->age_ms;
    tile.received_at = s.now();
  }
  const bool sets_status = !tile.texture || std::holds_alternative<api::CctvFrame>(result.result) ||
                           std::holds_alternative<api::CctvForbidden>(result.result);
  if (!sets_status) return;
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, api::CctvFrame>) tile.status = CctvTile::Frame{};
        else if constexpr (std::is_same_v<R, api::CctvEmpty>) tile.status = CctvTile::Empty{};
        else if constexpr (std::is_same_v<R, api::CctvForbidden>) tile.status = CctvTile::Forbidden{};
        else tile.status = CctvTile::Failed{std::move(r.text)};
      },
      result.result);
}

void apply_running_viewers(AppState& s, const std::set<std::string>& running) {
  struct Message {
    std::string text;
    bool error;
  };
  std::vector<Message> messages;
  std::vector<std::string> ended;
  // In node-id order, so that the messages of one list come in the same order every time.
  std::vector<std::string> ids;
  for (const auto& [id, target] : s.remote_targets) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    RemoteTarget& t = s.remote_targets[id];
    if (running.count(id)) {
      if (!t.seen_running) {
        t.seen_running = true;
        messages.push_back({t.label + " 접속됨. 원격 창에서 제어하세요.", false});
      }
    } else if (t.seen_running) {
      ended.push_back(id);
      messages.push_back({t.label + " 연결 끊김. 보기 모드로 돌아왔습니다.", false});
    } else if (s.now() - t.opened_at >= kViewerAppearTimeout) {
      ended.push_back(id);
      messages.push_back({t.label + " 연결하지 못했습니다 (원격 창이 열리지 않음). 보기 모드로 돌아왔습니다.", true});
    }
  }
  for (const std::string& id : ended) s.remote_targets.erase(id);
  for (auto& m : messages) set_status_message(s, std::move(m.text), m.error);

  // The connecting line of the computers list says only what is still true.
  if (s.connecting && s.status != s.connecting->text) s.connecting.reset();  // replaced meanwhile
  if (s.connecting) {
    AppState::Connecting& c = *s.connecting;
    if (running.count(c.node)) {
      c.seen = true;
    } else if (c.seen || s.now() - c.since >= kViewerAppearTimeout) {
      s.status.clear();
      s.status_is_error = false;
      s.status_expires_at.reset();
      s.connecting.reset();
    }
  }
}

void cctv_save_snapshot(AppState& s, const api::Host& host) {
  const auto tile = s.cctv_tiles.find(host.peer_id);
  if (tile == s.cctv_tiles.end() || tile->second.jpeg.empty()) return;
  auto saved = api::cctv_save(host.name, tile->second.jpeg, s.tk().clock().wall_now());
  if (saved) set_status_message(s, "스냅샷을 저장했습니다: " + saved->string(), false);
  else set_status_message(s, "스냅샷을 저장하지 못했습니다: " + saved.error().message, true);
}

void cctv_bookkeeping(AppState& s) {
  const bool active = page_active(s);
  publish_upload_settings(s);
  full_view_and_rotation(s, active);
  take_running_viewers(s);
  s.viewer_watch_on->store((!s.remote_targets.empty() || s.connecting) && !s.demo);
  publish_wanted(s, active);
  if (s.cctv_rx)
    while (auto result = s.cctv_rx->try_recv())
      if (!s.demo) apply_cctv_result(s, std::move(*result));  // the demo keeps its own pictures
  if (active) s.tk().request_repaint(kCctvFrame);
}

std::optional<CctvIndicator> cctv_indicator(bool controlled, bool online, bool has_picture, std::uint64_t age_ms) {
  if (controlled) return CctvIndicator{"접속 중", kCctvBlue};
  if (!online || !has_picture) return std::nullopt;
  if (age_ms < kCctvLiveMs) return CctvIndicator{"LIVE", kCctvLiveDot};
  return CctvIndicator{std::to_string(age_ms / 1000) + "초 전", kCctvAgeDot};
}

std::uint64_t cctv_picture_age_ms(const CctvTile& tile, Instant now) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - tile.received_at).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0)) + tile.age_ms;
}

std::string cctv_clock_text(std::int64_t seconds_of_day, std::uint64_t age_ms) {
  constexpr std::int64_t kDay = 86'400;
  const auto age_s = static_cast<std::int64_t>(std::min<std::uint64_t>(age_ms / 1000, kDay * 1000));
  const std::int64_t t = ((seconds_of_day - age_s) % kDay + kDay) % kDay;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
                static_cast<int>(t % 60));
  return text;
}

std::int64_t local_seconds_of_day(std::chrono::system_clock::time_point when) {
  const std::tm local = core::local_calendar(when);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

std::uint32_t my_user_id(const AppState& s) { return s.demo ? 1 : s.config.user_id; }

std::string cctv_owner_text(const api::Host& h, std::uint32_t my_id) {
  std::string owner = core::host_owner_label(h.user.id, h.user.name, my_id, false);
  if (auto count = core::connected_count_text(h.players)) return *count + " · " + owner;
  return owner;
}

CctvRect cctv_picture_rect(const CctvRect& cell, float pw, float ph) {
  if (pw <= 0 || ph <= 0) return CctvRect{cell.x0, cell.y0, cell.x0, cell.y0};
  const float scale = std::min(cell.width() / pw, cell.height() / ph);
  const float w = pw * scale, h = ph * scale;
  const float x = cell.x0 + (cell.width() - w) / 2, y = cell.y0 + (cell.height() - h) / 2;
  return CctvRect{x, y, x + w, y + h};
}

bool cctv_owner_pill_fits(float owner_left, float name_pill_right) { return owner_left > name_pill_right + 6; }

RgbaPicture demo_cctv_picture(std::uint32_t n) {
  static constexpr int kBase[3][3] = {{37, 99, 235}, {190, 24, 93}, {22, 163, 74}};
  const int* c = kBase[n % 3];
  RgbaPicture p;
  p.width = 640;
  p.height = 360;
  p.rgba.resize(640 * 360 * 4);
  const int shift = static_cast<int>(n);
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      std::uint8_t px[3];
      auto put = [&](int r, int g, int b) {
        px[0] = static_cast<std::uint8_t>(r);
        px[1] = static_cast<std::uint8_t>(g);
        px[2] = static_cast<std::uint8_t>(b);
      };
      if (y >= 338) {
        put(24, 26, 32);
      } else if (y >= 50 && y <= 239 && x >= 60 + 30 * shift && x < 360 + 30 * shift) {
        if (y < 72) put(230, 232, 238);
        else put(250, 250, 250);
      } else if (x >= 330 && x <= 579 && y >= 120 + 10 * shift && y < 280 + 10 * shift) {
        if (y < 142 + 10 * shift) put(40, 44, 52);
        else put(30, 33, 40);
      } else {
        const double t = (x + y) / 1000.0 * 0.5 + 0.35;
        for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::clamp(c[k] * t, 0.0, 255.0));
      }
      std::uint8_t* out = &p.rgba[(static_cast<std::size_t>(y) * 640 + x) * 4];
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out[3] = 255;
    }
  }
  return p;
}

void make_demo_cctv_tiles(AppState& s) {
  std::uint32_t n = 0;
  for (const api::Host& h : s.hosts) {
    if (!h.online || h.is_self) continue;
    CctvTile tile;
    RgbaPicture picture = demo_cctv_picture(n);
    tile.texture = s.tk().load_texture("demo-cctv-" + std::to_string(n), picture);
    tile.width = picture.width;
    tile.height = picture.height;
    tile.status = CctvTile::Frame{};
    tile.received_at = s.now();
    tile.age_ms = 1200;
    s.cctv_tiles[h.peer_id] = std::move(tile);
    ++n;
  }
}

}  // namespace ui
