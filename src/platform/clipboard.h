// The desktop's clipboard as text, with a sequence number that changes with every change of its
// owner (any program's copy), for telling whether the clipboard changed since the last look.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace platform {

// Thread-safe: every operation may be called from any thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Raised by one for every change of the clipboard, this program's own included.
  virtual std::uint32_t sequence() = 0;
  // The clipboard's text as valid UTF-8 (each ill-formed part replaced with U+FFFD), or none when
  // it holds no text or cannot be read within a second.
  virtual std::optional<std::string> read_text() = 0;
  // Puts UTF-8 text on the clipboard and answers the sequence number of this change; the
  // sequence does not move again for it.
  virtual std::uint32_t write_text(const std::string& text) = 0;
};

// The CLIPBOARD selection of `display` (empty: DISPLAY) as UTF8_STRING. A thread of its own owns
// the selection while this program's text is on it and serves other programs' requests; XFixes
// selection notifications raise the sequence. The thread ends when the object is dropped.
core::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display = {});
// Windows' clipboard as CF_UNICODETEXT; the system's clipboard sequence number.
core::Result<std::unique_ptr<Clipboard>> open_win_clipboard();

// The process-wide clipboard of DISPLAY, opened at the first call and kept for the life of the
// process; nullptr when it cannot be opened (it is tried again at the next call).
Clipboard* system_clipboard();

}  // namespace platform
