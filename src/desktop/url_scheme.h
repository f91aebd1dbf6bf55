// The quillmere:// link scheme's registration for the current user.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace desktop {

// Registers quillmere:// for this user: the registry values, and on Linux a desktop entry that
// handles x-scheme-handler/quillmere. Gives "링크 등록에 실패했습니다" on any failure.
core::Status register_url_scheme(const std::filesystem::path& program);
core::Status register_own_url_scheme();

}  // namespace desktop
