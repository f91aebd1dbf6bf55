#include "ui/draw_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace ui {
namespace {

ImTextureID texture(std::uintptr_t id) { return reinterpret_cast<ImTextureID>(id); }

// Draw data built by hand: quads (two triangles each) in commands with a clip rectangle and a
// texture, on a 400 x 300 display.
struct Frame {
  std::vector<std::unique_ptr<ImDrawList>> lists;
  std::vector<ImDrawList*> pointers;
  ImDrawData data;

  ImDrawList& list() {
    if (lists.empty()) {
      lists.push_back(std::make_unique<ImDrawList>(nullptr));
      pointers.push_back(lists.back().get());
    }
    return *lists.back();
  }
  // A new command holding the quads that follow.
  Frame& command(ImVec4 clip, std::uintptr_t tex = 1) {
    ImDrawCmd cmd;
    cmd.ClipRect = clip;
    cmd.TextureId = texture(tex);
    cmd.IdxOffset = static_cast<unsigned>(list().IdxBuffer.Size);
    list().CmdBuffer.push_back(cmd);
    return *this;
  }
  Frame& quad(float x0, float y0, float x1, float y1, ImU32 col = 0xffffffff) {
    ImDrawList& l = list();
    const auto base = static_cast<ImDrawIdx>(l.VtxBuffer.Size);
    for (ImVec2 p : {ImVec2(x0, y0), ImVec2(x1, y0), ImVec2(x1, y1), ImVec2(x0, y1)})
      l.VtxBuffer.push_back(ImDrawVert{p, ImVec2(0, 0), col});
    for (int i : {0, 1, 2, 0, 2, 3}) l.IdxBuffer.push_back(static_cast<ImDrawIdx>(base + i));
    l.CmdBuffer.back().ElemCount += 6;
    return *this;
  }
  ImDrawData& done() {
    data.Valid = true;
    data.CmdLists = pointers.data();
    data.CmdListsCount = static_cast<int>(pointers.size());
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(400, 300);
    data.FramebufferScale = ImVec2(1, 1);
    return data;
  }
};

const ImVec4 kWhole(0, 0, 400, 300);

// Two tiles, each a command of its own; the second tile's quad moves by `shift`.
Frame two_tiles(float shift = 0, ImU32 first_colour = 0xffffffff) {
  Frame f;
  f.command(ImVec4(10, 10, 110, 110)).quad(20, 20, 60, 60, first_colour);
  f.command(ImVec4(200, 10, 300, 110)).quad(210 + shift, 20, 250 + shift, 60);
  return f;
}

TEST(DrawDamage, ChangedCommandsDamageOnlyWhatTheyCover) {
  DrawDamage damage;
  Frame first = two_tiles();
  EXPECT_EQ(damage.compare(first.done(), {}), (std::vector<DamageRect>{{0, 0, 400, 300}}));
  Frame same = two_tiles();
  EXPECT_TRUE(damage.compare(same.done(), {}).empty());

  // The second quad moves 5 to the right: its old and new places (a pixel wider each side), which
  // overlap and become one; the first tile stays.
  Frame moved = two_tiles(5);
  EXPECT_EQ(damage.compare(moved.done(), {}), (std::vector<DamageRect>{{209, 19, 256, 61}}));

  // A colour change in the first tile and the second moving back: two rectangles apart.
  Frame both = two_tiles(0, 0xff0000ff);
  auto rects = damage.compare(both.done(), {});
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_NE(std::find(rects.begin(), rects.end(), DamageRect{19, 19, 61, 61}), rects.end());
  EXPECT_NE(std::find(rects.begin(), rects.end(), DamageRect{209, 19, 256, 61}), rects.end());

  // A command that goes away damages where it was.
  Frame fewer;
  fewer.command(ImVec4(10, 10, 110, 110)).quad(20, 20, 60, 60, 0xff0000ff);
  EXPECT_EQ(damage.compare(fewer.done(), {}), (std::vector<DamageRect>{{209, 19, 251, 61}}));

  // Another display size: everything.
  Frame bigger;
  bigger.command(ImVec4(10, 10, 110, 110)).quad(20, 20, 60, 60, 0xff0000ff);
  bigger.done().DisplaySize = ImVec2(500, 300);
  EXPECT_EQ(damage.compare(bigger.data, {}), (std::vector<DamageRect>{{0, 0, 500, 300}}));
}

TEST(DrawDamage, ChangedTexturesAndResetDamageTheirCommands) {
  DrawDamage damage;
  auto picture_frame = [] {
    Frame f;
    f.command(kWhole, 1).quad(0, 0, 400, 20);
    f.command(ImVec4(100, 100, 200, 200), 7).quad(110, 110, 190, 190);
    f.command(kWhole, 1).quad(0, 280, 400, 300);
    return f;
  };
  Frame a = picture_frame();
  (void)damage.compare(a.done(), {});
  Frame b = picture_frame();
  EXPECT_EQ(damage.compare(b.done(), {texture(7)}), (std::vector<DamageRect>{{109, 109, 191, 191}}));
  Frame c = picture_frame();
  EXPECT_TRUE(damage.compare(c.done(), {texture(9)}).empty());
  damage.reset();
  Frame d = picture_frame();
  EXPECT_EQ(damage.compare(d.done(), {}), (std::vector<DamageRect>{{0, 0, 400, 300}}));
}

TEST(DrawDamage, ManyRectanglesAreJoinedWhereThatAddsLeast) {
  // 20 changed boxes in 4 rows of 5, close within a row and far apart between rows: the rows.
  DrawDamage damage;
  auto grid = [](ImU32 col) {
    Frame f;
    for (int i = 0; i < 20; ++i) {
      const float x = static_cast<float>(i % 5) * 30, y = static_cast<float>(i / 5) * 70;
      f.command(ImVec4(x, y, x + 25, y + 60)).quad(x + 5, y + 5, x + 15, y + 15, col);
    }
    return f;
  };
  Frame a = grid(0xffffffff);
  (void)damage.compare(a.done(), {});
  Frame b = grid(0xff00ff00);
  auto rects = damage.compare(b.done(), {});
  ASSERT_EQ(rects.size(), DrawDamage::kMaxRects);
  std::sort(rects.begin(), rects.end(), [](const DamageRect& l, const DamageRect& r) { return l.y0 < r.y0; });
  for (int row = 0; row < 4; ++row) EXPECT_EQ(rects[static_cast<std::size_t>(row)], (DamageRect{4, row * 70 + 4, 136, row * 70 + 16}));
}

// The scissor box the OpenGL 3 back end sets for a clip rectangle, top-down.
DamageRect scissor(const ImVec4& clip, int height) {
  const int x = static_cast<int>(clip.x), y_up = static_cast<int>(static_cast<float>(height) - clip.w);
  const int w = static_cast<int>(clip.z - clip.x), h = static_cast<int>(clip.w - clip.y);
  return {x, height - y_up - h, x + w, height - y_up};
}

TEST(DrawDamage, ClippingKeepsOnlyTrianglesInTheRectanglesAndTheBackEndsPixels) {
  // One command with a fractional clip rectangle and three quads; the rectangles take the first
  // quad whole and the right part of the third.
  Frame f;
  f.command(ImVec4(10.5f, 10.25f, 390.3f, 290.7f), 3).quad(20, 20, 40, 40).quad(100, 100, 120, 120).quad(300, 20, 380, 280);
  f.done();
  const ImVec4 clip = f.lists[0]->CmdBuffer[0].ClipRect;
  const std::vector<DamageRect> rects{{0, 0, 50, 50}, {350, 100, 400, 300}};
  clip_draw_data(f.data, rects);
  const ImDrawList& clipped = *f.lists[0];
  ASSERT_EQ(clipped.CmdBuffer.Size, 2);
  const DamageRect full = scissor(clip, 300);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ImDrawCmd& cmd = clipped.CmdBuffer[i];
    const DamageRect want{std::max(full.x0, rects[i].x0), std::max(full.y0, rects[i].y0),
                          std::min(full.x1, rects[i].x1), std::min(full.y1, rects[i].y1)};
    EXPECT_EQ(scissor(cmd.ClipRect, 300), want);
    EXPECT_EQ(cmd.TextureId, texture(3));
    EXPECT_EQ(cmd.ElemCount, 6u);
    // Vertices of its own, first the quad's corners in their order.
    const ImDrawVert& v = clipped.VtxBuffer[static_cast<int>(cmd.VtxOffset + clipped.IdxBuffer[static_cast<int>(cmd.IdxOffset)])];
    EXPECT_EQ(v.pos.x, i == 0 ? 20 : 300);
  }
  EXPECT_EQ(clipped.VtxBuffer.Size, 12);
  EXPECT_EQ(f.data.TotalIdxCount, 12);
  EXPECT_EQ(f.data.TotalVtxCount, 12);
}

TEST(DrawDamage, DrawnOverThePictureIsWhatComesAfterItTriangleByTriangle) {
  Frame f;
  // Under the picture (before it): black bands above and below, one command.
  f.command(kWhole, 1).quad(0, 0, 400, 20).quad(0, 280, 400, 300);
  f.command(kWhole, 7).quad(0, 20, 400, 280);  // the picture
  // Over it: a strip across the top and a dot far below, in one command; a callback; a menu in a
  // later list, clipped.
  f.command(kWhole, 1).quad(0, 20, 400, 24).quad(100, 200, 108, 208);
  ImDrawCmd callback;
  callback.UserCallback = [](const ImDrawList*, const ImDrawCmd*) {};
  callback.ClipRect = kWhole;
  f.list().CmdBuffer.push_back(callback);
  f.lists.push_back(std::make_unique<ImDrawList>(nullptr));
  f.pointers.push_back(f.lists.back().get());
  f.command(ImVec4(300, 30, 350, 60), 1).quad(290, 30, 360, 80);
  EXPECT_EQ(drawn_over(f.done(), texture(7)), (std::vector<DamageRect>{
                                                   {0, 19, 400, 25},     // the strip (its two triangles joined)
                                                   {99, 199, 109, 209},  // the dot, not one box with the strip
                                                   {300, 30, 350, 60},   // the menu, within its clip
                                               }));
  // Nothing drawing the texture: nothing is over it.
  EXPECT_TRUE(drawn_over(f.done(), texture(9)).empty());
}

}  // namespace
}  // namespace ui
