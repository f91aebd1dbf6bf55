// Path and address rules of the release code: the comparison form of folder paths and the class of
// the folder the program is installed in, the test that a manifest path stays inside the install
// folder, the store path of a chunk blob, and the two public mirror address forms. Pure functions
// over text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace update {

// The release repository the public mirrors serve, and the channel document inside it.
inline constexpr std::string_view kReleaseRepository = "quill-tools/quillmere-releases";
inline constexpr std::string_view kChannelDocumentPath = "channels/windows-stable.json";
// The revision the channel document is always taken from; the manifest and the chunks come from
// the channel's own commit.
inline constexpr std::string_view kChannelRevision = "main";

enum class InstallScope { Unknown, Portable, PerUser, PerComputer };
// "unknown", "portable", "per-user", "per-computer".
std::string_view install_scope_text(InstallScope scope);

// Comparison form of a folder path: White_Space trimmed at both ends, every trailing "\" and "/"
// removed, "/" turned into "\", then lower-cased by the Unicode mapping. Runs of separators and
// "."/".." segments stay as written.
std::string normalize_path_separators(std::string_view path);

// True when `path` (already in comparison form) equals `base` joined with `name` by one "\",
// brought into comparison form. An empty or blank base never matches.
bool path_equals_joined(std::string_view path, std::string_view base, std::string_view name);

// The class of the running program's folder, given the values of ProgramFiles and LOCALAPPDATA
// (empty texts when unset): per-computer in {ProgramFiles}\Quillmere, per-user in
// {LOCALAPPDATA}\Quillmere\app, unknown for an empty folder text, portable anywhere else.
InstallScope classify_install_path(std::string_view program_dir, std::string_view program_files,
                                   std::string_view local_app_data);

// True when a manifest path can only name something inside the install folder: not empty, no
// leading "/", no "\", ":" or NUL byte, and no empty, "." or ".." segment between the "/"s.
bool is_safe_relative_path(std::string_view path);

// "chunks/sha256/{first two bytes}/{hash}.bin".
std::string chunk_path(std::string_view sha256);

// https://{CDN host}/gh/{repository}@{revision}/{path} and https://{raw host}/{repository}/{revision}/{path};
// the three parts are inserted as they are. The hosts are build settings.
std::string cdn_mirror_url(std::string_view repository, std::string_view revision, std::string_view path);
std::string raw_mirror_url(std::string_view repository, std::string_view revision, std::string_view path);

}  // namespace update
