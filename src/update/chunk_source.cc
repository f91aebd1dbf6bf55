#include "update/chunk_source.h"

#include <zlib.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/sha256.h"
#include "core/unicode.h"
#include "core/unique_fd.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "platform/known_folders.h"
#include "update/release_fetch.h"
#include "update/release_paths.h"

namespace update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGzipStep = 32 * 1024;

// Appends exactly `size` bytes read at `offset` to `out`; false, with `out` as it was, on any
// failure or a short file, and with `whole` also for a file of another length.
bool append_exact(const fs::path& path, std::uint64_t offset, std::uint64_t size, std::string& out, bool whole = false) {
  // Never through a link (a cached chunk or an installed file is a file of its own), never blocking
  // on a FIFO planted under the name.
  auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  auto status = platform::descriptor_status(fd->get());
  if (!status || !status->is_regular) return false;
  const std::uint64_t file_size = status->size;
  // Checked before anything is set aside: a stale index or a planted file cannot ask for more.
  if (offset > file_size || size > file_size - offset) return false;
  if (whole && (offset != 0 || size != file_size)) return false;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(size));
  for (std::size_t done = 0; done < size;) {
    auto n = platform::read_at(fd->get(), offset + done,
                               std::span(out.data() + start + done, static_cast<std::size_t>(size) - done));
    if (!n || *n == 0) {
      out.resize(start);
      return false;
    }
    done += *n;
  }
  return true;
}

fs::path cache_file(const fs::path& dir, const ChunkRef& chunk) { return dir / (chunk.sha256 + ".bin"); }

// Only a name that some bytes can hash to is looked up or stored: nothing else could match, and a
// name holding "/" or ".." would reach outside the cache folder.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

core::Status gunzip_append(std::string_view blob, std::uint64_t max_out, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return core::io_error("gzip: cannot start the decoder");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  char buf[kGzipStep];
  std::size_t pos = 0;
  std::uint64_t produced = 0;
  for (;;) {
    if (produced >= max_out) return {};
    if (z.avail_in == 0) {
      std::size_t step = std::min(kGzipStep, blob.size() - pos);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.data() + pos));
      z.avail_in = static_cast<uInt>(step);
      pos += step;
    }
    const bool input_left = z.avail_in > 0;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(sizeof buf, max_out - produced));
    int rc = inflate(&z, Z_NO_FLUSH);
    const auto n = static_cast<std::size_t>(z.next_out - reinterpret_cast<Bytef*>(buf));
    out.append(buf, n);
    produced += n;
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
      return core::invalid_data(std::string("corrupt gzip stream: ") + (z.msg ? z.msg : "invalid data"));
    if (rc == Z_MEM_ERROR) return core::io_error("gzip: out of memory");
    if (rc == Z_BUF_ERROR && !input_left && pos >= blob.size()) return core::unexpected_eof("gzip stream ends early");
  }
}

core::Result<std::string> gunzip_first_member(std::string_view blob, std::uint64_t max_out) {
  std::string out;
  QM_TRY(gunzip_append(blob, max_out, out));
  return out;
}

UpdateResult<std::uint64_t> fetch_chunk(ChunkSources& s, const ChunkRef& chunk, std::string& out) {
  const std::size_t start = out.size();
  auto appended_matches = [&] {
    if (core::sha256_hex(std::string_view(out).substr(start)) == chunk.sha256) return true;
    out.resize(start);
    return false;
  };
  // 1. The cache. A wrong file is left where it is; the download below overwrites it.
  const bool cacheable = s.cache_dir && is_sha256_text(chunk.sha256);
  if (cacheable && append_exact(cache_file(*s.cache_dir, chunk), 0, chunk.size, out, /*whole=*/true) &&
      appended_matches()) {
    ++s.counters.from_cache;
    return chunk.size;
  }
  // 2. The installed files.
  if (auto it = s.index.find(chunk.sha256); it != s.index.end()) {
    const ChunkLocation& at = it->second;
    if (append_exact(at.file, at.offset, at.size, out) && appended_matches()) {
      ++s.counters.from_installed;
      return chunk.size;
    }
  }
  // 3. The store.
  auto blob = fetch_verified(s.agent, s.revision, chunk_path(chunk.sha256), chunk.gz_size, chunk.gz_sha256);
  if (!blob) return blob.error();
  if (auto unpacked = gunzip_append(*blob, kMaxChunkSize + 1, out); !unpacked) {
    out.resize(start);
    return UpdateError{kDownloadFailed, unpacked.error().message};
  }
  const std::string_view bytes = std::string_view(out).substr(start);
  // The extra byte shows a chunk longer than any chunk may be, even one that claims that length.
  if (bytes.size() > kMaxChunkSize || bytes.size() != chunk.size || !appended_matches()) {
    out.resize(start);
    return UpdateError{kIntegrity, "조각 " + chunk.sha256 + " 의 내용이 맞지 않습니다"};
  }
  ++s.counters.downloaded;
  s.counters.downloaded_bytes += chunk.gz_size;
  // A cache file lost in a crash is only fetched again; it needs no flush.
  if (cacheable && platform::create_dirs(*s.cache_dir, 0700))
    (void)write_whole_file(s.files, cache_file(*s.cache_dir, chunk), std::string_view(out).substr(start), 0600,
                           Durability::Cached);
  return chunk.size;
}

InstalledChunkIndex index_installed_chunks(const fs::path& folder, const std::optional<InstalledState>& state) {
  InstalledChunkIndex index;
  if (!state) return index;
  for (const FileEntry& entry : state->manifest.files) {
    std::uint64_t offset = 0;
    for (const ChunkRef& chunk : entry.chunks) {
      index.try_emplace(chunk.sha256, ChunkLocation{folder / core::utf8_path(entry.path), offset, chunk.size});
      offset += chunk.size;
    }
  }
  return index;
}

bool file_matches_entry(const fs::path& path, const FileEntry& entry) {
  // A link never matches, whatever it points to: an installed or staged file is a file of its own.
  auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  auto status = platform::descriptor_status(fd->get());
  if (!status || !status->is_regular || status->size != entry.size) return false;
  core::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto n = platform::read_some(fd->get(), std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!n) return false;
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
  }
  const auto digest = hash.finish();
  return core::hex_lower(std::span<const std::uint8_t>(digest)) == entry.sha256;
}

std::optional<fs::path> usable_dist_cache_dir() {
  auto dir = platform::user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "dist-cache";
}

void prune_chunk_cache(const fs::path& cache_dir, std::uint64_t limit) {
  struct Entry {
    std::int64_t mtime_ns;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return;
  std::uint64_t total = 0;
  for (const auto& e : it) {
    auto status = platform::file_status(e.path(), false);
    if (!status) continue;
    entries.push_back({status->modified_ns, status->size, e.path()});
    total += status->size;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.mtime_ns, a.size, a.path) < std::tie(b.mtime_ns, b.size, b.path);
  });
  for (const Entry& e : entries) {
    if (total <= limit) return;
    if (platform::remove_file(e.path)) total -= e.size;
  }
}

void prune_chunk_cache() {
  if (auto dir = usable_dist_cache_dir()) prune_chunk_cache(*dir);
}

}  // namespace update
