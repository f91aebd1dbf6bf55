// The part of the window that changed between two frames, from their ImGui draw data, so that a
// software renderer draws only that part again (a wall of pictures where one picture changed costs
// one tile, not the whole window).
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>
#include <unordered_map>

namespace ui {

// Framebuffer pixels [x0, x1) x [y0, y1), rows counted from the top.
struct DamageRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const DamageRect&) const = default;
};

// Remembers the last frame's draw commands (each a hash of its clip rectangle, texture and the
// vertices it draws, and the pixels it can touch: its scissor box as the OpenGL 3 back end sets it,
// narrowed to its vertices). A command of the new frame that the last one
// did not have, a command of the last frame that the new one lacks, and a command drawing a texture
// whose pixels changed all damage the rectangle they cover. Used on the GUI thread.
class DrawDamage {
 public:
  // At most `kMaxRects` rectangles that hold every change since the last call, none overlapping
  // another, or none when the two frames look alike. `changed_areas` are added as they are (pixels
  // that changed under commands that did not: a texture changed in part). Overlapping rectangles
  // become their bounding box; beyond `kMaxRects`, the two whose box adds the least area are
  // joined, again and again. The first call, and the first after `reset`, answers the whole display.
  std::vector<DamageRect> compare(const ImDrawData& data, const std::set<ImTextureID>& changed_textures,
                                  const std::vector<DamageRect>& changed_areas = {});
  static constexpr std::size_t kMaxRects = 4;
  // The next frame counts as changed everywhere (a new framebuffer, a screenshot).
  void reset() { known_ = false; }
  // False before the first call and after `reset`: the next call answers the whole display.
  bool known() const { return known_; }

 private:
  struct Seen {
    DamageRect rect;
    int count = 0;
  };
  bool known_ = false;
  ImVec2 display_size_;
  std::unordered_map<std::uint64_t, Seen> last_;
};

// Where `a` and `b` overlap; empty when they do not.
DamageRect meet(const DamageRect& a, const DamageRect& b);
// The parts of `a` outside `b`, appended to `out`: up to four rectangles, none overlapping.
void subtract(const DamageRect& a, const DamageRect& b, std::vector<DamageRect>& out);
// The framebuffer pixels that drawing the box [x0, x1) x [y0, y1) (framebuffer units, need not
// fall on pixels) can touch: the pixels it meets and one more each way, for the smoothing of edges
// and the filtering of a scaled picture.
DamageRect pixels_touched(float x0, float y0, float x1, float y1);
// The smallest rectangle holding all of `rects` (empty ones left out).
DamageRect bounding_box(const std::vector<DamageRect>& rects);

// Where anything is drawn over the picture that the first command drawing `texture` draws: the
// pixels each triangle of a later command can touch (its box, one pixel wider for edge smoothing,
// within its scissor box and the framebuffer), the boxes of neighbouring triangles joined where they
// meet. Empty when nothing draws `texture` or nothing comes after it.
std::vector<DamageRect> drawn_over(const ImDrawData& data, ImTextureID texture);

// Narrows every command's clip rectangle to each of `rects` (which must not overlap; a command
// becomes one copy per rectangle it meets), so that drawing `data` touches no pixel outside them and
// every pixel inside them as drawing all of `data` would.
void clip_draw_data(ImDrawData& data, const std::vector<DamageRect>& rects);

}  // namespace ui
