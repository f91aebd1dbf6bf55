// The remote picture's one owner in the viewer window: it has the session's tiles decoded into the
// picture, takes what changed for the texture, puts the changed parts that nothing covers straight
// onto the window (scaled on the CPU, platform/window_picture.h) and leaves the rest to OpenGL,
// brings the texture up to date where OpenGL draws from it, and keeps the host pointer's dot on
// the window between frames. Free of the GUI toolkit: the window says where the picture showed and
// what it drew over it; the texture is an interface (RemoteTexture on OpenGL, a fake in tests).
//
// Threads and locks. Every method runs on the GUI thread. The picture's pixels, width and height
// belong to the screen's decoder (viewer::PictureDecoder): they change only under its hold, which a
// decoding pass takes for itself and the session takes (with the screen's lock) to give the
// picture another size. So this class reads the pixels under the decoder's hold alone, never the
// screen's lock, and the session goes on with its messages meanwhile; it takes the screen's lock
// only to take the changed parts (dirty rectangles, whole-upload flag) for the texture, with the
// hold already held, and never the other way round. The decoder's workers only decode: nothing of
// the window runs on them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/remote_screen.h"
#include "platform/window_picture.h"
#include "ui/draw_damage.h"
#include "ui/picture_road.h"
#include "ui/picture_scale.h"
#include "viewer/viewer_state.h"

namespace ui {

class RemotePicture {
 public:
  // The texture OpenGL draws the picture from (see RemoteTexture, whose contract this is).
  class Texture {
   public:
    virtual ~Texture() = default;
    // Whether the frame counter moved since the last pass.
    virtual bool stale(std::uint64_t frames) const = 0;
    // Takes what changed out of `screen` (under its lock) for `frames`.
    virtual void take(engine::RemoteScreen& screen, std::uint64_t frames) = 0;
    // Makes the texture whole when take() found it missing or of another size.
    virtual void write_whole(const engine::RemoteScreen& screen) = 0;
    // Writes the parts take() left; with `only`, just what meets one of its rectangles.
    virtual void upload_waiting(const engine::RemoteScreen& screen,
                                const std::optional<std::vector<engine::TileRect>>& only) = 0;
    // The parts of the picture taken since the last call.
    virtual std::vector<engine::TileRect> take_changed() = 0;
    // 0 before the first whole picture.
    virtual unsigned id() const = 0;
  };

  // `window`: the road past OpenGL, or null where there is none. `give_up` is called (with the
  // reason) when that road fails: from then on OpenGL draws everything, and the window should draw
  // itself whole once. `shared` must outlive this.
  RemotePicture(viewer::SharedScreen& shared, std::unique_ptr<Texture> texture,
                std::unique_ptr<platform::WindowPicture> window, std::function<void(const std::string&)> give_up);

  // What a frame's take left for it: framebuffer pixels OpenGL draws again, and those put past it.
  struct Taken {
    std::vector<DamageRect> drawn;
    std::vector<DamageRect> repainted;
    bool first = false;  // the first picture made the texture: the next frame shows it
  };

  // Once a frame, before the frame is built, for the `width` x `height` picture at `frames`:
  // decodes what came, takes the changes for the texture, and puts those that the last frame showed
  // uncovered straight onto the window. `draws_whole(w, h)` says the window's painter draws a
  // `w` x `h` framebuffer whole this frame (then nothing goes past it).
  Taken take(std::uint32_t width, std::uint32_t height, std::uint64_t frames,
             const std::function<bool(int, int)>& draws_whole);

  // Once the frame is built: where it shows the picture (`place`, in a `fb_width` x `fb_height`
  // framebuffer, none when it does not) and what it draws over it (`over`, asked only when
  // wants_over()). A picture taken before there was a place for it is added to `taken.drawn`.
  void placed(std::optional<PicturePlace> place, int fb_width, int fb_height, std::vector<DamageRect> over,
              std::uint32_t width, std::uint32_t height, Taken& taken);
  bool wants_over() const { return window_ != nullptr; }

  // While OpenGL draws the framebuffer `parts`: the texture brought up to date under them.
  void bring_texture_up_to_date(const std::vector<DamageRect>& parts, std::uint32_t width, std::uint32_t height);

  // After the frame is shown: the dot where it is wanted (`dot`, none for no dot; framebuffer
  // pixels), given the parts the frame wrote; and the window's buffer made for the next change.
  void finish(std::optional<PointerDot> dot, const std::vector<DamageRect>& repainted, std::uint32_t width,
              std::uint32_t height);
  // The dot moved without a frame.
  void move_dot(std::optional<PointerDot> dot, std::uint32_t width, std::uint32_t height) { show_dot(dot, {}, width, height); }
  // Whether the dot goes onto the window past OpenGL (where the picture does); else the frame draws it.
  bool dot_direct() const { return window_ != nullptr && road_ && road_->direct_open; }

  unsigned texture_id() const { return texture_->id(); }

 private:
  // Parts of the window filled with one colour (B, G, R, X).
  using Fills = std::vector<std::pair<DamageRect, std::uint32_t>>;
  bool scale_tiles(std::vector<DamageRect>& parts, std::uint32_t width, std::uint32_t height, const RoadFrame& road,
                   Fills& fills);
  void put_tiles(const std::vector<DamageRect>& parts, const Fills& fills);
  void show_dot(std::optional<PointerDot> want, const std::vector<DamageRect>& repainted, std::uint32_t width,
                std::uint32_t height);
  void give_up(const std::string& why);

  viewer::SharedScreen& shared_;
  std::unique_ptr<Texture> texture_;
  std::unique_ptr<platform::WindowPicture> window_;
  std::function<void(const std::string&)> give_up_;
  std::optional<RoadFrame> road_;        // where, and under what, the last frame showed the picture
  std::vector<engine::TileRect> unplaced_;  // taken before there was a place for them
  std::optional<PointerDot> dot_shown_;  // where the dot went past OpenGL
};

}  // namespace ui
