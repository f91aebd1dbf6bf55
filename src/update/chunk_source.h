// Where the installer finds a release file's chunks: the per-user chunk cache of earlier
// downloads, the files already installed in the target folder (through an index built from the
// installed manifest), and last the release store. Every source is checked against the chunk's
// length and SHA-256; local sources that fail are skipped, never reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/http_client.h"
#include "update/file_system.h"
#include "update/installed_state.h"
#include "update/release_documents.h"
#include "update/update_error.h"

namespace update {

// An uncompressed chunk is at most 1 MiB; decompression keeps one byte more to see a longer one.
inline constexpr std::uint64_t kMaxChunkSize = 1u << 20;
// The chunk cache is trimmed to this many bytes at the end of an install.
inline constexpr std::uint64_t kChunkCacheLimit = 2ull << 30;

struct ChunkLocation {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
// Chunk SHA-256 text -> its first location among the installed files.
using InstalledChunkIndex = std::unordered_map<std::string, ChunkLocation>;

// Where the chunks of one install came from.
struct ChunkCounters {
  std::uint64_t from_cache = 0;
  std::uint64_t from_installed = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t downloaded_bytes = 0;  // compressed
};

// What fetch_chunk needs of its install; all borrowed for the install's life.
struct ChunkSources {
  api::HttpAgent& agent;
  std::string revision;  // the channel's commit
  const InstalledChunkIndex& index;
  ChunkCounters& counters;
  FileSystem& files;
  // The chunk cache folder; none: no cache is read or written.
  std::optional<std::filesystem::path> cache_dir;
};

// Appends exactly `chunk.size` bytes whose SHA-256 is `chunk.sha256` to `out`, taken from the cache,
// the installed files or the store (in that order), and gives their count; a download is stored in
// the cache. -1201 when no mirror delivers the blob or it does not unpack; -1204 when it unpacks
// to other bytes. On failure `out` is as it was. The chunk is unpacked straight into `out`, so a
// caller that reserves kMaxChunkSize + 1 bytes beyond what it expects never reallocates.
UpdateResult<std::uint64_t> fetch_chunk(ChunkSources& sources, const ChunkRef& chunk, std::string& out);

// Unpacks the first member of a gzip stream, reading it in 32 KiB steps and appending at most
// `max_out` bytes to `out`. An error carries the decoder's text; `out` may then hold a part.
core::Status gunzip_append(std::string_view blob, std::uint64_t max_out, std::string& out);
core::Result<std::string> gunzip_first_member(std::string_view blob, std::uint64_t max_out = kMaxChunkSize + 1);

InstalledChunkIndex index_installed_chunks(const std::filesystem::path& folder, const std::optional<InstalledState>& state);

// True when `path` names a file (not a folder) of the entry's size whose SHA-256 is the entry's.
// The file is hashed as it is read, never held whole.
bool file_matches_entry(const std::filesystem::path& path, const FileEntry& entry);

// dist-cache in the per-user data folder: %LOCALAPPDATA%\Quillmere (on Linux without LOCALAPPDATA
// the user's data folder), else the folder of the temporary folder that belongs to this user alone
// (platform::private_temp_dir, which is created; the LOCALAPPDATA one is not). Nothing when there
// is no such folder: then nothing is cached.
std::optional<std::filesystem::path> usable_dist_cache_dir();

// Deletes the cache files with the oldest write times (then the smallest, then by path) until at
// most `limit` bytes remain. A folder that cannot be listed is left alone; never fails.
void prune_chunk_cache(const std::filesystem::path& cache_dir, std::uint64_t limit = kChunkCacheLimit);
void prune_chunk_cache();

}  // namespace update
