// Which parts of the remote frame go to the GPU texture in this frame, decided free of the GUI
// toolkit: everything when the texture is new, its size changed or the session asked for it;
// otherwise the rectangles that changed since the last upload.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/remote_screen.h"
#include "viewer/viewer_state.h"

namespace ui {

struct UploadPlan {
  enum class Kind {
    Nothing,  // no whole picture to send (its buffer does not hold width x height pixels)
    Whole,    // create or replace the whole texture from `pixels`
    Rects,    // write each rectangle of `rects` in order
  };
  Kind kind = Kind::Nothing;
  std::vector<engine::TileRect> rects;
};

// Takes what changed out of the screen (clears full_upload, empties dirty); the caller holds the
// screen's lock, and keeps the pixels as they are until it has uploaded from them. `texture` is the
// size of the texture that exists, if any. Call it only for a known size and a frame counter that
// moved.
UploadPlan take_upload(engine::RemoteScreen& screen, std::optional<viewer::Resolution> texture);

}  // namespace ui
