// Who signed a program file. A signed program file ends with a trailer of 102 bytes: the text
// "QMSIG1", the signer's 32-byte Ed25519 public key and the 64-byte signature, by that key, over
// every byte before the trailer. The loader ignores bytes after the program's last section, so a
// signed file runs as it is; its SHA-256 covers the trailer like every other byte.
//
// The signer key is the public key as 64 lower-case hex digits when the signature verifies; a file
// without a trailer, with a signature that does not verify, or that cannot be read has none. The
// server road installs a new program file only when its signer key is the release key the build
// trusts (release_settings.h), whatever the running program carries.
//
// Every build also carries its version in its read-only data, inside the signed bytes, as
// "QUILLMERE-PROGRAM-VERSION:<0.3.10>": what a downloaded program file really is, whatever the
// server says of it. Beside it, the system it was built for, as
// "QUILLMERE-PROGRAM-PLATFORM:<linux-x86_64>" (the Windows build: "windows-x86_64"): a file built
// for another system would never start again once installed.
//
// A program file that ships with other files (the Windows build: its console side quillmere.com
// and the files of debug tables) names each of them, with the SHA-256 of the file that was built
// with it, inside the signed bytes as "QUILLMERE-RELEASE-FILE:<quillmere.com:{64 hex}>": the
// server road installs them with the program, each only when its bytes have that hash.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

inline constexpr std::string_view kSignerTrailerMagic = "QMSIG1";
inline constexpr std::size_t kSignerTrailerSize = 6 + 32 + 64;

// The signer key of a whole file's bytes.
std::optional<std::string> signer_key_of(std::string_view file_bytes);

// The signer key of the file at `path` (mapped, not copied; links followed).
std::optional<std::string> signer_key(const std::filesystem::path& path);

// The version a program file's bytes carry; none when they carry none.
std::optional<std::string> program_version_of(std::string_view file_bytes);

// The system this build is for ("linux-x86_64", "windows-x86_64").
std::string_view this_program_platform();

// The system a program file's bytes were built for; none when they carry no mark, or marks of
// two systems.
std::optional<std::string> program_platform_of(std::string_view file_bytes);

// A file that ships beside a program file: its plain name and the SHA-256 of its bytes (64
// lower-case hex digits).
struct ReleaseFile {
  std::string name;
  std::string sha256;
  bool operator==(const ReleaseFile&) const = default;
};

// The files a program file's bytes name, in their order, each name once (the first mark counts).
// Marks whose name is not a plain file name of letters, digits, ".", "-" and "_" (not "." or
// ".."; at most 64 characters) or whose hash is not 64 lower-case hex digits are not marks.
std::vector<ReleaseFile> release_files_of(std::string_view file_bytes);

// -1, 0 or 1 as dotted decimal version `a` is older than, the same as or newer than `b` ("0.3.9" <
// "0.3.10" < "0.4", "0.4" == "0.4.0"); none when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace update
