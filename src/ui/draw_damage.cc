#include "ui/draw_damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui {
namespace {

struct Frame {
  ImVec2 off, scale;
  int width = 0, height = 0;
  // The framebuffer pixels a box of display coordinates can touch.
  DamageRect touched(const ImVec2& lo, const ImVec2& hi) const {
    return pixels_touched((lo.x - off.x) * scale.x, (lo.y - off.y) * scale.y, (hi.x - off.x) * scale.x,
                          (hi.y - off.y) * scale.y);
  }
};

Frame frame_of(const ImDrawData& data) {
  return {data.DisplayPos, data.FramebufferScale, static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x),
          static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y)};
}

DamageRect join(const DamageRect& a, const DamageRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Adds `r` to a set of rectangles that do not overlap, joining it with every one it meets (and
// what the joined box then meets).
void add(std::vector<DamageRect>& rects, DamageRect r) {
  if (r.empty()) return;
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      if (meet(rects[i], r).empty()) continue;
      r = join(r, rects[i]);
      rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
      joined = true;
      break;
    }
  }
  rects.push_back(r);
}

// The pixels the OpenGL 3 back end lets a command touch: its scissor box, computed with the same
// float arithmetic and truncations, turned top-down.
DamageRect scissor_of(const ImVec4& clip, const Frame& f) {
  const ImVec2 lo((clip.x - f.off.x) * f.scale.x, (clip.y - f.off.y) * f.scale.y);
  const ImVec2 hi((clip.z - f.off.x) * f.scale.x, (clip.w - f.off.y) * f.scale.y);
  if (hi.x <= lo.x || hi.y <= lo.y) return {};
  const int x = static_cast<int>(lo.x);
  const int y_up = static_cast<int>(static_cast<float>(f.height) - hi.y);
  const int w = static_cast<int>(hi.x - lo.x), h = static_cast<int>(hi.y - lo.y);
  return {x, f.height - y_up - h, x + w, f.height - y_up};
}

void mix(std::uint64_t& h, std::uint64_t v) {
  h ^= v;
  h *= 0x100000001b3ull;
  h ^= h >> 29;
}

std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A command's hash and the pixels it can touch (its vertices' box, one pixel wider for edge
// smoothing, within its scissor box and the framebuffer).
std::pair<std::uint64_t, DamageRect> command_of(const ImDrawList& list, const ImDrawCmd& cmd, const Frame& f) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  mix(h, (std::uint64_t{bits(cmd.ClipRect.x)} << 32) | bits(cmd.ClipRect.y));
  mix(h, (std::uint64_t{bits(cmd.ClipRect.z)} << 32) | bits(cmd.ClipRect.w));
  mix(h, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
  mix(h, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.UserCallback)));
  mix(h, cmd.ElemCount);
  const DamageRect scissor = meet(scissor_of(cmd.ClipRect, f), {0, 0, f.width, f.height});
  if (cmd.UserCallback != nullptr) return {h, scissor};
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  const int vertices = list.VtxBuffer.Size;
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const unsigned index = cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
    if (index >= static_cast<unsigned>(vertices)) continue;
    const ImDrawVert& v = list.VtxBuffer[static_cast<int>(index)];
    mix(h, (std::uint64_t{bits(v.pos.x)} << 32) | bits(v.pos.y));
    mix(h, (std::uint64_t{bits(v.uv.x)} << 32) | bits(v.uv.y));
    mix(h, v.col);
    x0 = std::min(x0, v.pos.x);
    y0 = std::min(y0, v.pos.y);
    x1 = std::max(x1, v.pos.x);
    y1 = std::max(y1, v.pos.y);
  }
  if (!(x0 <= x1 && y0 <= y1)) return {h, {}};
  return {h, meet(f.touched({x0, y0}, {x1, y1}), scissor)};
}

}  // namespace

std::vector<DamageRect> DrawDamage::compare(const ImDrawData& data, const std::set<ImTextureID>& changed_textures,
                                            const std::vector<DamageRect>& changed_areas) {
  const Frame f = frame_of(data);
  std::unordered_map<std::uint64_t, Seen> now;
  std::vector<DamageRect> damage;
  for (const DamageRect& area : changed_areas) add(damage, meet(area, {0, 0, f.width, f.height}));
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      auto [hash, rect] = command_of(list, cmd, f);
      if (rect.empty()) continue;
      Seen& seen = now[hash];
      seen.rect = rect;
      ++seen.count;
      if (changed_textures.count(cmd.TextureId)) add(damage, rect);
    }
  }
  const bool whole = !known_ || display_size_.x != data.DisplaySize.x || display_size_.y != data.DisplaySize.y;
  if (!whole) {
    for (const auto& [hash, seen] : now) {
      auto before = last_.find(hash);
      if (before == last_.end() || before->second.count != seen.count) add(damage, seen.rect);
    }
    for (const auto& [hash, seen] : last_)
      if (!now.count(hash)) add(damage, seen.rect);
  }
  last_ = std::move(now);
  known_ = true;
  display_size_ = data.DisplaySize;
  if (whole) return {DamageRect{0, 0, f.width, f.height}};
  // Each rectangle costs every command it meets a draw call of its own: past a few, the two whose
  // bounding box adds the least area become that box.
  while (damage.size() > kMaxRects) {
    auto area = [](const DamageRect& r) { return static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0); };
    std::size_t best_i = 0, best_j = 1;
    long best = -1;
    for (std::size_t i = 0; i < damage.size(); ++i)
      for (std::size_t j = i + 1; j < damage.size(); ++j) {
        const long added = area(join(damage[i], damage[j])) - area(damage[i]) - area(damage[j]);
        if (best < 0 || added < best) {
          best = added;
          best_i = i;
          best_j = j;
        }
      }
    const DamageRect joined = join(damage[best_i], damage[best_j]);
    damage.erase(damage.begin() + static_cast<std::ptrdiff_t>(best_j));
    damage.erase(damage.begin() + static_cast<std::ptrdiff_t>(best_i));
    add(damage, joined);
  }
  return damage;
}

DamageRect meet(const DamageRect& a, const DamageRect& b) {
  DamageRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  return r.empty() ? DamageRect{} : r;
}

void subtract(const DamageRect& a, const DamageRect& b, std::vector<DamageRect>& out) {
  if (a.empty()) return;
  const DamageRect m = meet(a, b);
  if (m.empty()) {
    out.push_back(a);
    return;
  }
  if (a.y0 < m.y0) out.push_back({a.x0, a.y0, a.x1, m.y0});
  if (m.y1 < a.y1) out.push_back({a.x0, m.y1, a.x1, a.y1});
  if (a.x0 < m.x0) out.push_back({a.x0, m.y0, m.x0, m.y1});
  if (m.x1 < a.x1) out.push_back({m.x1, m.y0, a.x1, m.y1});
}

DamageRect pixels_touched(float x0, float y0, float x1, float y1) {
  return {static_cast<int>(std::floor(x0)) - 1, static_cast<int>(std::floor(y0)) - 1,
          static_cast<int>(std::ceil(x1)) + 1, static_cast<int>(std::ceil(y1)) + 1};
}

DamageRect bounding_box(const std::vector<DamageRect>& rects) {
  DamageRect box;
  for (const DamageRect& r : rects) box = join(box, r);
  return box;
}

std::vector<DamageRect> drawn_over(const ImDrawData& data, ImTextureID texture) {
  const Frame f = frame_of(data);
  std::vector<DamageRect> out;
  bool after = false;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    const int vertices = list.VtxBuffer.Size;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (!after) {
        after = cmd.UserCallback == nullptr && cmd.TextureId == texture;
        continue;
      }
      if (cmd.UserCallback != nullptr) continue;
      const DamageRect scissor = meet(scissor_of(cmd.ClipRect, f), {0, 0, f.width, f.height});
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (unsigned k = 0; k < 3; ++k) {
          const unsigned index = cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)];
          if (index >= static_cast<unsigned>(vertices)) continue;
          const ImVec2 p = list.VtxBuffer[static_cast<int>(index)].pos;
          x0 = std::min(x0, p.x);
          y0 = std::min(y0, p.y);
          x1 = std::max(x1, p.x);
          y1 = std::max(y1, p.y);
        }
        if (!(x0 <= x1 && y0 <= y1)) continue;
        const DamageRect box = meet(f.touched({x0, y0}, {x1, y1}), scissor);
        if (box.empty()) continue;
        if (!out.empty() && !meet(out.back(), box).empty()) out.back() = join(out.back(), box);
        else out.push_back(box);
      }
    }
  }
  return out;
}

void clip_draw_data(ImDrawData& data, const std::vector<DamageRect>& rects) {
  const Frame f = frame_of(data);
  auto pixels = [&](const ImVec2& lo, const ImVec2& hi) { return f.touched(lo, hi); };
  for (int l = 0; l < data.CmdListsCount; ++l) {
    ImDrawList& list = *data.CmdLists[l];
    // Each command becomes one copy per rectangle it meets, drawing only the triangles that reach
    // into that rectangle, each with vertices of its own: a software renderer shades every vertex
    // between a draw's lowest and highest index, so the copies keep that range short.
    ImVector<ImDrawCmd> commands;
    ImVector<ImDrawIdx> indices;
    ImVector<ImDrawVert> vertices;
    constexpr unsigned kMaxVertices = 1u << (8 * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback != nullptr) {
        commands.push_back(cmd);
        continue;
      }
      const DamageRect scissor = scissor_of(cmd.ClipRect, f);
      for (const DamageRect& rect : rects) {
        const DamageRect r = meet(scissor, rect);
        if (r.empty()) continue;
        ImDrawCmd copy = cmd;
        copy.ClipRect = ImVec4(f.off.x + static_cast<float>(r.x0) / f.scale.x, f.off.y + static_cast<float>(r.y0) / f.scale.y,
                               f.off.x + static_cast<float>(r.x1) / f.scale.x, f.off.y + static_cast<float>(r.y1) / f.scale.y);
        auto start = [&] {
          copy.IdxOffset = static_cast<unsigned>(indices.Size);
          copy.VtxOffset = static_cast<unsigned>(vertices.Size);
        };
        auto finish = [&] {
          copy.ElemCount = static_cast<unsigned>(indices.Size) - copy.IdxOffset;
          if (copy.ElemCount > 0) commands.push_back(copy);
        };
        start();
        for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
          const ImDrawIdx* t = &list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
          const ImDrawVert* v[3];
          for (int k = 0; k < 3; ++k) v[k] = &list.VtxBuffer[static_cast<int>(cmd.VtxOffset + t[k])];
          const ImVec2 lo(std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}));
          const ImVec2 hi(std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}));
          if (meet(pixels(lo, hi), r).empty()) continue;
          if (static_cast<unsigned>(vertices.Size) - copy.VtxOffset + 3 > kMaxVertices) {
            finish();
            start();
          }
          for (int k = 0; k < 3; ++k) {
            indices.push_back(static_cast<ImDrawIdx>(static_cast<unsigned>(vertices.Size) - copy.VtxOffset));
            vertices.push_back(*v[k]);
          }
        }
        finish();
      }
    }
    list.CmdBuffer.swap(commands);
    list.IdxBuffer.swap(indices);
    list.VtxBuffer.swap(vertices);
  }
  data.TotalIdxCount = data.TotalVtxCount = 0;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    data.TotalIdxCount += data.CmdLists[l]->IdxBuffer.Size;
    data.TotalVtxCount += data.CmdLists[l]->VtxBuffer.Size;
  }
}

}  // namespace ui
