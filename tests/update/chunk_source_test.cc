#include "update/chunk_source.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.h"
#include "release_store_fixture.h"
#include "update/release_fetch.h"
#include "update/release_paths.h"

namespace update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class ChunkSourceTest : public update_test::ReleaseStore {
 protected:
  api::HttpAgent agent{release_store_settings()};
  InstalledChunkIndex index;
  ChunkCounters counters;

  // Stores the blob under the chunk's store path and describes it.
  ChunkRef store_blob(const std::string& bytes, const std::string& blob) {
    ChunkRef c{core::sha256_hex(bytes), bytes.size(), blob.size(), core::sha256_hex(blob)};
    fs::create_directories((store / chunk_path(c.sha256)).parent_path());
    std::ofstream(store / chunk_path(c.sha256), std::ios::binary) << blob;
    return c;
  }
  ChunkRef store_chunk(const std::string& bytes) { return store_blob(bytes, fakes::gzip_bytes(bytes)); }

  // The bytes fetch_chunk appends behind a prefix that must stay untouched.
  UpdateResult<std::string> fetch(const ChunkRef& c) {
    ChunkSources sources{agent, std::string(40, 'a'), index, counters, real_file_system(), cache_dir()};
    std::string out = "prefix";
    auto r = fetch_chunk(sources, c, out);
    EXPECT_TRUE(out.starts_with("prefix"));
    if (!r) {
      EXPECT_EQ(out, "prefix");
      return r.error();
    }
    EXPECT_EQ(*r, c.size);
    return out.substr(6);
  }
  std::string tally() const {
    return std::to_string(counters.from_cache) + "/" + std::to_string(counters.from_installed) + "/" +
           std::to_string(counters.downloaded);
  }
};

TEST_F(ChunkSourceTest, SourcesInOrder) {
  const ChunkRef c = store_chunk("chunk bytes");
  // An installed file that holds the chunk at offset 3.
  fs::create_directories(target);
  std::ofstream(target / "f", std::ios::binary) << "xyzchunk bytes";
  index[c.sha256] = {target / "f", 3, c.size};

  EXPECT_EQ(*fetch(c), "chunk bytes");
  EXPECT_EQ(tally(), "0/1/0");
  // A cache file of the right length but another content is passed over, and stays.
  fs::create_directories(cache_dir());
  std::ofstream(cache_dir() / (c.sha256 + ".bin"), std::ios::binary) << "chunk bytez";
  EXPECT_EQ(*fetch(c), "chunk bytes");
  EXPECT_EQ(tally(), "0/2/0");
  // A right cache file is asked first, before the installed file.
  std::ofstream(cache_dir() / (c.sha256 + ".bin"), std::ios::binary | std::ios::trunc) << "chunk bytes";
  EXPECT_EQ(*fetch(c), "chunk bytes");
  EXPECT_EQ(tally(), "1/2/0");
  // A longer cache file and a changed installed file fall through to the download, which
  // rewrites the cache file.
  std::ofstream(cache_dir() / (c.sha256 + ".bin"), std::ios::binary | std::ios::trunc) << "chunk bytes!";
  std::ofstream(target / "f", std::ios::binary | std::ios::trunc) << "xyzchunk bytez";
  EXPECT_EQ(*fetch(c), "chunk bytes");
  EXPECT_EQ(tally(), "1/2/1");
  EXPECT_EQ(counters.downloaded_bytes, c.gz_size);
  EXPECT_EQ(read(cache_dir() / (c.sha256 + ".bin")), "chunk bytes");
  EXPECT_EQ(dist_requests(), 1u);
}

TEST_F(ChunkSourceTest, DownloadFailures) {
  struct Case {
    const char* name;
    ChunkRef chunk;
    std::int32_t code;
    std::string message;
  };
  std::string big(kMaxChunkSize + 1, 'b');
  ChunkRef not_gzip = store_blob("abc", "this is not gzip");
  ChunkRef too_long = store_chunk(big);
  ChunkRef longer = store_chunk(big + "c");
  ChunkRef other_bytes = store_chunk("real");
  other_bytes.sha256 = core::sha256_hex("fake");  // stored where "real" lies
  fs::create_directories((store / chunk_path(other_bytes.sha256)).parent_path());
  fs::copy_file(store / chunk_path(core::sha256_hex("real")), store / chunk_path(other_bytes.sha256));
  ChunkRef missing{core::sha256_hex("gone"), 4, 10, core::sha256_hex("x")};
  const Case cases[] = {
      {"not gzip", not_gzip, kDownloadFailed, "corrupt gzip stream"},
      {"one byte too long", too_long, kIntegrity, "조각 " + too_long.sha256 + " 의 내용이 맞지 않습니다"},
      {"two bytes too long", longer, kIntegrity, "조각 " + longer.sha256 + " 의 내용이 맞지 않습니다"},
      {"other bytes", other_bytes, kIntegrity, "조각 " + other_bytes.sha256 + " 의 내용이 맞지 않습니다"},
      {"missing", missing, kDownloadFailed, server.url() + "/dist/" + chunk_path(missing.sha256) + ": HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(c.chunk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_THAT(r.error().message, StartsWith(c.message));
  }
  EXPECT_EQ(counters.downloaded, 0u);
  EXPECT_FALSE(fs::exists(cache_dir() / (too_long.sha256 + ".bin")));
}

TEST(Gunzip, FirstMemberInSteps) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 10007);
  const std::string one = fakes::gzip_bytes(data);
  ASSERT_GT(one.size(), 3u * 32 * 1024);  // takes several input steps
  EXPECT_EQ(*gunzip_first_member(one, UINT64_MAX), data);
  EXPECT_EQ(*gunzip_first_member(one + fakes::gzip_bytes("second"), UINT64_MAX), data);
  EXPECT_EQ(gunzip_first_member(one, 1000)->size(), 1000u);
  EXPECT_EQ(*gunzip_first_member(fakes::gzip_bytes("")), "");
  EXPECT_THAT(gunzip_first_member(one.substr(0, one.size() - 9), UINT64_MAX).error().message,
              HasSubstr("ends early"));
  EXPECT_FALSE(gunzip_first_member("").ok());
}

TEST_F(ChunkSourceTest, IndexKeepsTheFirstLocation) {
  InstalledState s;
  s.manifest.files = {{"a", 5, "", {{"c1", 2, 0, ""}, {"c2", 3, 0, ""}}}, {"sub/b", 4, "", {{"c2", 3, 0, ""}, {"c3", 1, 0, ""}}}};
  auto idx = index_installed_chunks(target, s);
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx["c2"].file, target / "a");
  EXPECT_EQ(idx["c2"].offset, 2u);
  EXPECT_EQ(idx["c3"].file, target / "sub/b");
  EXPECT_EQ(idx["c3"].offset, 3u);
  EXPECT_TRUE(index_installed_chunks(target, std::nullopt).empty());
}

TEST_F(ChunkSourceTest, FileMatchesEntry) {
  fs::create_directories(target / "dir");
  std::ofstream(target / "f") << "abc";
  const FileEntry entry{"f", 3, core::sha256_hex("abc"), {}};
  EXPECT_TRUE(file_matches_entry(target / "f", entry));
  EXPECT_FALSE(file_matches_entry(target / "f", FileEntry{"f", 4, entry.sha256, {}}));
  EXPECT_FALSE(file_matches_entry(target / "f", FileEntry{"f", 3, core::sha256_hex("abd"), {}}));
  EXPECT_FALSE(file_matches_entry(target / "missing", entry));
  EXPECT_FALSE(file_matches_entry(target / "dir", FileEntry{"dir", 0, core::sha256_hex(""), {}}));
}

TEST_F(ChunkSourceTest, PruneDropsTheOldestFirst) {
  prune_chunk_cache(cache_dir(), 0);  // a missing folder: nothing happens
  fs::create_directories(cache_dir());
  struct File {
    const char* name;
    std::size_t size;
    std::time_t mtime;
  };
  // Total 4000 bytes; the limit keeps 2000.
  const File files[] = {{"new", 1000, 4000}, {"old-big", 1000, 1000}, {"old-small", 500, 1000},
                        {"mid", 1000, 2000}, {"newest", 500, 5000}};
  for (const auto& f : files) {
    std::ofstream(cache_dir() / f.name) << std::string(f.size, 'x');
    fs::last_write_time(cache_dir() / f.name,
                        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(f.mtime)));
  }
  prune_chunk_cache(cache_dir(), 2000);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // old-small (same time, smaller) went before old-big, then mid: 1500 bytes are left.
  EXPECT_EQ(left, (std::vector<std::string>{"new", "newest"}));
}

#ifndef _WIN32  // TMPDIR, user ids and POSIX modes: the Linux side
TEST(DistCacheDir, PrivateFolderWithoutLocalAppData) {
  test_support::TempDir dir;
  test_support::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  // Without a home folder either: otherwise the Linux data folder stands in for LOCALAPPDATA.
  test_support::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test_support::ScopedEnv home("HOME", std::nullopt);
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path own = dir.path() / "Quillmere";
  ASSERT_EQ(usable_dist_cache_dir(), own / "dist-cache");
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Folders others can open, or links in their place, are never used.
  const fs::path by_uid = dir.path() / ("Quillmere-" + std::to_string(::geteuid()));
  ::chmod(own.c_str(), 0777);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", by_uid);
  EXPECT_FALSE(usable_dist_cache_dir());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "dist-cache"));
}
#endif

}  // namespace
}  // namespace update
