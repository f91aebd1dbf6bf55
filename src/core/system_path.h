// The name under which the system takes a path of any length. Windows stops ordinary names at 260
// characters, and a new folder's at 248 (room for an 8.3 name inside it); the long-name prefix
// (\\?\ before a drive, \\?\UNC\ before a network share) lifts that limit but also turns off the
// system's own clean-up of the name. So from 248 characters on, the name is first made full as the
// system would make it (the current folder, ".", "..", "/"), then given the prefix. Shorter paths,
// device and prefixed names, and every path on other systems stay as they are.
//
// Every path handed to the system goes through this, the calls of the standard library that open
// files included (the C library's status calls refuse a "?" in any name: long names go to the
// platform layer's status calls instead).
#pragma once

#include <cstddef>
#include <filesystem>

namespace core {

inline constexpr std::size_t kLongPathFrom = 248;

std::filesystem::path system_path(const std::filesystem::path& path);

}  // namespace core
