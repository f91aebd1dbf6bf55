// The host backend of this computer's desktop through the platform's devices: on Linux an X11
// desktop (capture by XShm with XGetImage as the fallback, input by XTest, the CLIPBOARD selection,
// the pointer by XFixes, display modes by XRandR), on Windows the input desktop (DXGI with GDI as
// the fallback, SendInput, the clipboard, the cursor, the display settings); the virtual display
// of the platform layer on both.
//
// The display belongs to the whole computer, so all sessions made by one factory share its
// display state: the first mode change made while no session holds one remembers the size to go
// back to, and the last session that changed it restores it; the virtual display is closed when
// the last session that brought it up lets go.
#pragma once

#include <memory>
#include <string>

#include "host/host_backend.h"
#include "platform/display_modes.h"

namespace host {

struct X11BackendOptions {
  std::string display;  // empty: DISPLAY
  // false: capture by XGetImage only (the XShm open fails with "MIT-SHM switched off").
  bool use_shm = true;
  // The display's modes. Empty: XRandR when the server offers more than one mode, else a model
  // of the primary monitor's size and the usual smaller sizes (Xvfb has a single mode); with a
  // model, pictures and the pointer cover its current mode from the monitor's top-left corner.
  std::shared_ptr<platform::DisplayModes> modes;
  bool modes_are_model = false;  // set with `modes` when they are a model
};

// A factory for the sessions of one X display. Each session opens its own connections; an error
// when the display cannot be opened.
SessionDevicesFactory x11_devices(X11BackendOptions options);

}  // namespace host
