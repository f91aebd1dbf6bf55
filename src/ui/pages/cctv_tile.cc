#include "ui/pages/cctv_tile.h"

#include <algorithm>

#include <imgui.h>

#include <cstdint>

#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

constexpr float kRadius = 6;
constexpr float kPillHeight = 20;
constexpr std::uint32_t kTileFill = 0x08090c;
constexpr std::uint32_t kSecondLine = 0xd2d2d2;
constexpr std::uint32_t kOwnerText = 0xdcdcdc;

struct Sizes {
  float status, control_first, control_second, name_pill, clock_pill;
};
constexpr Sizes kGrid{13, 15, 11, 12, 11};
constexpr Sizes kBig{18, 20, 14, 14, 14};

// A line centred horizontally in the rectangle with its middle at `centre_y`.
// A text centred in the tile; in a cell too narrow for it, it wraps (8 points from either side)
// instead of running over the edges.
void centred(ImDrawList* p, const CctvRect& r, float centre_y, float size, std::uint32_t rgb, const std::string& t) {
  const float wrap = std::max(r.width() - 16, 40.0f);
  const ImVec2 s = text_size(t, size, false, wrap);
  draw_text(p, ImVec2(r.x0 + (r.width() - s.x) / 2, centre_y - s.y / 2), t, rgb, size, false, wrap);
}

// The first control-mode line: the link symbol (beyond the toolkit's characters) and the text.
void centred_with_link(AppState& state, ImDrawList* p, const CctvRect& r, float centre_y, float size,
                       const std::string& t) {
  const ImVec2 s = text_size(t, size);
  const float icon = size * 1.15f, gap = 6;
  const float x = r.x0 + (r.width() - icon - gap - s.x) / 2;
  draw_symbol(state, p, U'\U0001F517', ImVec2(x, centre_y - icon / 2), icon, colour(kWhite));
  draw_text(p, ImVec2(x + icon + gap, centre_y - s.y / 2), t, kWhite, size);
}

// Each pill is drawn in a clip rectangle of its own (a pixel wider for the smoothed edge), so that
// it is a draw command of its own: a clock that ticks changes the pill on screen, not the tile.
void begin_pill(ImDrawList* p, float x, float y, float width) {
  p->PushClipRect(ImVec2(x - 1, y - 1), ImVec2(x + width + 1, y + kPillHeight + 1), true);
}

// A pill 20 high at (x, y) holding `t` from `inset` in; answers its right edge.
float pill(ImDrawList* p, float x, float y, float width, float rounding, float size, float inset,
           std::uint32_t text_rgb, const std::string& t) {
  begin_pill(p, x, y, width);
  p->AddRectFilled(ImVec2(x, y), ImVec2(x + width, y + kPillHeight), IM_COL32(0, 0, 0, 170), rounding);
  const ImVec2 s = text_size(t, size);
  draw_text(p, ImVec2(x + inset, y + (kPillHeight - s.y) / 2), t, text_rgb, size);
  p->PopClipRect();
  return x + width;
}

std::string status_text(const api::Host& host, const CctvTile* tile) {
  if (!host.online) return "오프라인";
  if (!tile) return "화면을 기다리는 중…";
  if (std::holds_alternative<CctvTile::Forbidden>(tile->status)) return "이 컴퓨터의 화면을 볼 권한이 없습니다";
  if (const auto* failed = std::get_if<CctvTile::Failed>(&tile->status))
    return "화면을 받지 못했습니다 (" + failed->text + ")";
  return "화면을 기다리는 중…";
}

}  // namespace

void draw_cctv_tile(AppState& s, ImDrawList* p, const CctvRect& r, const api::Host& host, bool big) {
  const Sizes& z = big ? kBig : kGrid;
  const ImVec2 a(r.x0, r.y0), b(r.x1, r.y1);
  const float cy = (r.y0 + r.y1) / 2;
  p->AddRectFilled(a, b, colour(kTileFill), kRadius);

  const auto found = s.cctv_tiles.find(host.peer_id);
  const CctvTile* tile = found == s.cctv_tiles.end() ? nullptr : &found->second;
  const bool has_picture = tile && tile->texture;
  p->PushClipRect(a, b, true);
  if (host.online && has_picture) {
    const CctvRect fit = cctv_picture_rect(r, static_cast<float>(tile->width), static_cast<float>(tile->height));
    p->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*tile->texture)), ImVec2(fit.x0, fit.y0),
                ImVec2(fit.x1, fit.y1));
  } else {
    centred(p, r, cy, z.status, kSecondary, status_text(host, tile));
  }

  const auto target = s.remote_targets.find(host.peer_id);
  const bool controlled = target != s.remote_targets.end();
  const Instant now = s.now();
  if (controlled) {
    p->AddRectFilled(a, b, IM_COL32(10, 30, 70, 150), kRadius);
    p->AddRect(a, b, colour(kCctvBlue), kRadius, 0, 3.0f);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - target->second.opened_at).count();
    centred_with_link(s, p, r, cy - 10, z.control_first,
                      target->second.seen_running ? "접속 모드 · 원격 제어 중" : "접속 모드 · 연결하는 중…");
    centred(p, r, cy + 14, z.control_second, kSecondLine,
            std::to_string(std::max<std::int64_t>(minutes, 0)) + "분째 · 원격 창을 닫으면 보기 모드로 돌아옵니다");
  }

  if (s.config.cctv_osd) {
    const std::uint64_t age = tile ? cctv_picture_age_ms(*tile, now) : 0;
    const float top = r.y0 + 8;
    float left = r.x0 + 8;
    if (auto indicator = cctv_indicator(controlled, host.online, has_picture, age)) {
      const ImVec2 ts = text_size(indicator->text, 11);
      const float w = ts.x + 26;
      begin_pill(p, left, top, w);
      p->AddRectFilled(ImVec2(left, top), ImVec2(left + w, top + kPillHeight), IM_COL32(0, 0, 0, 170), 10);
      p->AddCircleFilled(ImVec2(left + 10, top + kPillHeight / 2), 4, colour(indicator->dot));
      draw_text(p, ImVec2(left + 18, top + (kPillHeight - ts.y) / 2), indicator->text, kWhite, 11);
      p->PopClipRect();
      left += w + 6;
    }
    const float name_right =
        pill(p, left, top, text_size(host.name, z.name_pill).x + 14, 4, z.name_pill, 7, kWhite, host.name);
    const std::string owner = cctv_owner_text(host, my_user_id(s));
    const float owner_w = text_size(owner, 11).x;
    const float owner_left = r.x1 - owner_w - 22;
    if (cctv_owner_pill_fits(owner_left, name_right)) pill(p, owner_left, top, owner_w + 14, 4, 11, 7, kOwnerText, owner);
    if (has_picture) {
      const std::string clock = cctv_clock_text(local_seconds_of_day(s.tk().clock().wall_now()), age);
      const float w = text_size(clock, z.clock_pill).x;
      pill(p, r.x1 - w - 22, r.y1 - 28, w + 14, 4, z.clock_pill, 7, kWhite, clock);
    }
  }
  p->PopClipRect();
}

}  // namespace ui::pages
