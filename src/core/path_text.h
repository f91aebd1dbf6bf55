// Whether two path texts name one file or folder, by the rules of the system's names alone (the
// file system is not asked: the folder may not exist, or be on another computer's disk).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Windows' rule on every system: the text as Windows resolves it before it asks the volume, in
// one form. "/" and "\" are one separator and runs of them one (but the two of a UNC path's
// start); the "\\?\" and "\\.\" prefixes go ("\\?\UNC\" becomes "\\"); "." segments go and ".."
// takes the segment before it (never a drive's or share's root); a name on the way that ends in one
// "." loses it, and the last name, unless a separator follows it, loses every trailing "." and
// space (a path in the "\\?\" form keeps its names as written, as Windows hands them to the volume
// unchanged); a trailing separator goes (but a root's); and the whole text is raised to upper case one UTF-16 unit at a time, as the volumes'
// case table does (so "ß" stays, unlike a full case mapping). Text that is not UTF-8 is raised in
// ASCII only.
std::string windows_path_key(std::string_view path);

// A Windows path without the "\\?\" or "\\.\" prefix ("\\?\UNC\server\share" becomes
// "\\server\share"), in the form the C++ library and the user read; the text unchanged without one.
std::string windows_path_without_prefix(std::string_view path);

// The rule of the system the program runs on: Windows' above; elsewhere the same text, the
// separators at its end and "." segments aside (letter case makes another name here).
bool same_path_text(std::string_view a, std::string_view b);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace core
