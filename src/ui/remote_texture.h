// The texture "remote": the remote frame on the GPU, brought up to date at most once per change of
// the screen's frame counter. Runs on the GUI thread with the window's GL context current; the
// texture goes with that context.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/remote_screen.h"
#include "ui/remote_picture.h"
#include "ui/viewer_upload.h"
#include "viewer/viewer_state.h"

namespace ui {

class RemoteTexture : public RemotePicture::Texture {
 public:
  RemoteTexture() = default;
  RemoteTexture(const RemoteTexture&) = delete;
  RemoteTexture& operator=(const RemoteTexture&) = delete;

  // Whether the frame counter moved since the last pass.
  bool stale(std::uint64_t frames) const override { return frames != uploaded_frames_; }
  // One upload pass for `frames`: takes what changed out of `screen` (the caller holds its lock,
  // for the whole pass) and writes it into the texture. Recorded even when nothing could be
  // uploaded, so the next pass waits for the next change.
  void update(engine::RemoteScreen& screen, std::uint64_t frames);
  // The same pass with the writing left for later (the caller holds the screen's lock only for
  // this): write_whole makes the texture when it is the first or of a new size, upload_waiting
  // writes the changed parts, so that the window can put the new tiles on the screen first and
  // bring the texture up to date only when OpenGL draws from it.
  void take(engine::RemoteScreen& screen, std::uint64_t frames) override;
  // Writes the whole picture when take() found the texture missing or of another size (before any
  // upload_waiting). Both read `screen`'s pixels: the caller keeps them as they are meanwhile (the
  // decoder's hold; the screen's lock is not needed).
  void write_whole(const engine::RemoteScreen& screen) override;
  // Writes the parts take() left; with `only` (rectangles of picture pixels), just what of each
  // lies in them, the rest staying for a later call.
  void upload_waiting(const engine::RemoteScreen& screen,
                      const std::optional<std::vector<engine::TileRect>>& only = std::nullopt) override;
  // Writes what `plan` names out of `screen`'s pixels.
  void upload(const UploadPlan& plan, const engine::RemoteScreen& screen);

  // The GL texture name; 0 before the first whole upload.
  unsigned id() const override { return texture_; }
  // The parts of the picture written since the last call, in the remote screen's pixels.
  std::vector<engine::TileRect> take_changed() override { return std::exchange(changed_, {}); }
  std::uint64_t passes() const { return passes_; }

 private:
  void write_rects(const std::vector<engine::TileRect>& rects, const engine::RemoteScreen& screen);

  unsigned texture_ = 0;
  viewer::Resolution size_;
  std::uint64_t uploaded_frames_ = 0;
  std::uint64_t passes_ = 0;
  std::vector<engine::TileRect> changed_;
  std::vector<engine::TileRect> waiting_;  // taken, not yet written
  bool whole_waiting_ = false;             // taken, to be made whole by write_whole
};

}  // namespace ui
