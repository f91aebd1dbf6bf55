// The one place that knows the host backends by name, for programs that let the user choose.
#pragma once

#include <string_view>

#include "core/result.h"
#include "host/host_backend.h"

namespace host {

// "model": the stand-in desktop with a moving bar; "model-black": a solid black screen; "x11":
// the X display of DISPLAY (x11_host_backend.h).
// NotFound for any other name.
core::Result<SessionDevicesFactory> make_backend(std::string_view name);

}  // namespace host
