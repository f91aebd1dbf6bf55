#include "drive/share_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drive/share_tree.h"
#include "drive/storage_conformance.h"
#include "platform/file_util.h"

namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using drive::StorageEntry;
using drive_test::ShareTree;

const std::string kOutside = "허용되지 않는 경로입니다";
const std::string kReadOnly = "읽기 전용으로 공유된 폴더입니다";

drive_test::StorageFixture make_share_fixture() {
  auto tree = std::make_shared<ShareTree>();
  fs::create_directory(tree->root() / "docs" / "work");
  return {std::make_unique<drive::ShareStorage>(tree->storage()), "Docs/work", tree};
}

}  // namespace

namespace drive_test {
INSTANTIATE_TEST_SUITE_P(Share, StorageConformance,
                         ::testing::Values(StorageConformanceParams{
                             .name = "Share",
                             .make = make_share_fixture,
#ifndef _WIN32
                             .copies_files = true,
#endif
                             .has_quota = false,
#ifndef _WIN32
                             .takes_colon_and_backslash = true,
#endif
                         }),
                         storage_conformance_name);
}  // namespace drive_test

namespace {

// Gives `good` bytes, then fails.
class FailingReader final : public drive::ByteReader {
 public:
  explicit FailingReader(std::size_t good) : left_(good) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0) return core::timed_out("read timed out");
    const std::size_t n = std::min(buffer.size(), left_);
    std::fill_n(buffer.begin(), n, 'n');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

std::string kind_and_text(const core::Error& e) { return std::string(core::kind_name(e.kind)) + " " + e.message; }

template <typename T>
std::string outcome(const core::Result<T>& r) { return r.ok() ? "ok" : kind_and_text(r.error()); }

class ShareStorageTest : public ::testing::Test {
 protected:
  ShareTree tree;
  drive::ShareStorage storage = tree.storage();
  fs::path docs = tree.root() / "docs";

  std::string read(std::string_view path) {
    auto reader = storage.read(path, 0, std::nullopt);
    if (!reader) return kind_and_text(reader.error());
    return drive::read_all(**reader, 1 << 20).value_or("?");
  }
  core::Status write(std::string_view path, const std::string& bytes) {
    drive::StringReader source(bytes);
    return storage.write(path, source, bytes.size());
  }
  std::vector<std::string> names(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& e : storage.list(path).value_or({})) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(SplitStoragePath, Segments) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> ok[] = {
      {"", {}}, {"/", {}}, {"//./", {}}, {"/Docs//a/./b/", {"Docs", "a", "b"}}, {"a b/..c/c..", {"a b", "..c", "c.."}},
  };
  for (const auto& [path, segments] : ok) EXPECT_EQ(drive::split_storage_path(path).value_or({"?"}), segments) << path;
#ifndef _WIN32
  // This computer's own file system holds ':' and '\\'.
  EXPECT_EQ(drive::split_storage_path("/C:/a\\b", drive::NameRule::ThisSystem).value_or({"?"}), (V{"C:", "a\\b"}));
#endif
  for (const std::string& bad : {std::string(".."), std::string("/a/../b"), std::string("a\\b"), std::string("/C:/x"),
                                 std::string("a\0b", 3)}) {
    auto r = drive::split_storage_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(kind_and_text(r.error()), "PermissionDenied " + kOutside);
  }
}

TEST_F(ShareStorageTest, ResolveSharePath) {
  struct Case {
    const char* path;
    std::string result;  // "share|rest" or the error
  };
  const Case cases[] = {
      {"/docs/a.txt", "Docs|a.txt"},
      {"DOCS", "Docs|"},
      {"/Docs/sub//f.txt/", "Docs|sub/f.txt"},
      {"/MEDIA/x", "Media|x"},  // names equal but for case: the first share wins
      {"/sub/f.txt", "Sub|f.txt"},
      {"", "PermissionDenied 공유 목록에는 파일을 둘 수 없습니다"},
      {"/./", "PermissionDenied 공유 목록에는 파일을 둘 수 없습니다"},
      {"/Nope/a", "NotFound 없는 파일입니다"},
      {"/Gone/a", "NotFound 없는 파일입니다"},
      {"/Rel/a", "NotFound 없는 파일입니다"},
      {"/Nope/../a", "PermissionDenied " + kOutside},
  };
  for (const auto& c : cases) {
    auto r = drive::resolve_share_path(storage, c.path);
    EXPECT_EQ(r ? r->share->name + "|" + r->rest : kind_and_text(r.error()), c.result) << c.path;
  }
}

TEST_F(ShareStorageTest, TopFolderAndNames) {
  std::vector<StorageEntry> expected;
  for (const char* name : {"Docs", "Archive", "Media", "MEDIA", "Sub"}) expected.push_back({name, 0, 0, true});
  EXPECT_EQ(storage.list("/").value_or({}), expected);

  // The request's spelling names the entry; names below a share keep their letter case.
  const StorageEntry share = storage.stat("/docs").value_or({});
  EXPECT_EQ(share.name, "docs");
  EXPECT_TRUE(share.is_dir);
  EXPECT_EQ(share.size, 0u);
  EXPECT_EQ(storage.stat("/DOCS/a.txt").value_or({}).name, "a.txt");
  EXPECT_EQ(storage.stat("/Docs/a.txt").value_or({}).size, 5u);
  EXPECT_EQ(outcome(storage.stat("/Docs/A.TXT")), "NotFound No such file or directory");

  // Before 1970: no time.
  EXPECT_EQ(storage.stat("/Docs/old.txt").value_or({}).modified, 0);
  for (const auto& e : storage.list("/Docs").value_or({}))
    if (e.name == "old.txt") {
      EXPECT_EQ(e.modified, 0);
    }
}

TEST_F(ShareStorageTest, LinksInsideWorkAndLinksOutsideAreRefused) {
  // A link inside lists as what stat and GET give: its target (a folder here; a file with the
  // file's size). Links outside are left out of the listing as every use of them is refused.
  ShareTree::write(docs / "six.txt", "sixsix");
  fs::create_symlink("six.txt", docs / "alias");
  const auto listed = storage.list("/Docs").value_or({});
  const auto find = [&](std::string_view name) {
    return std::find_if(listed.begin(), listed.end(), [&](const StorageEntry& e) { return e.name == name; });
  };
  ASSERT_NE(find("inside"), listed.end());
  EXPECT_TRUE(find("inside")->is_dir);
  EXPECT_TRUE(find("inside")->is_link);
  EXPECT_EQ(find("inside")->size, 0u);
  ASSERT_NE(find("alias"), listed.end());
  EXPECT_EQ(find("alias")->size, 6u);
  EXPECT_FALSE(find("alias")->is_dir);
  EXPECT_EQ(find("outside"), listed.end());
  EXPECT_EQ(find("secret"), listed.end());
  EXPECT_TRUE(storage.stat("/Docs/inside").value_or({}).is_dir);
  EXPECT_EQ(names("/Docs/inside"), (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(read("/Docs/inside/f.txt"), "in sub");

  for (const char* path : {"/Docs/outside", "/Docs/outside/secret.txt", "/Docs/secret"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(storage.stat(path)), "PermissionDenied " + kOutside);
    EXPECT_EQ(outcome(storage.list(path)), "PermissionDenied " + kOutside);
    EXPECT_EQ(read(path), "PermissionDenied " + kOutside);
    EXPECT_EQ(outcome(write(path, "overwritten")), "PermissionDenied " + kOutside);
  }
  EXPECT_EQ(outcome(storage.mkdir("/Docs/outside/new")), "PermissionDenied " + kOutside);
  EXPECT_EQ(outcome(write("/Docs/outside/new.txt", "x")), "PermissionDenied " + kOutside);
  EXPECT_EQ(outcome(storage.remove("/Docs/outside/secret.txt")), "PermissionDenied " + kOutside);
  EXPECT_EQ(ShareTree::read(tree.root() / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root() / "outside"), {}), 1);

  // delete and rename act on the link itself.
  ASSERT_TRUE(storage.rename("/Docs/secret", "/Docs/moved-link").ok());
  EXPECT_TRUE(fs::is_symlink(docs / "moved-link"));
  ASSERT_TRUE(storage.remove("/Docs/moved-link").ok());
  ASSERT_TRUE(storage.remove("/Docs/outside").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs / "outside")));
  EXPECT_EQ(ShareTree::read(tree.root() / "outside" / "secret.txt"), "secret");
}

TEST_F(ShareStorageTest, ReadOnlyShareAndShareFolders) {
  EXPECT_EQ(read("/Archive/r.txt"), "read me");
  drive::StringReader source("x");
  EXPECT_EQ(outcome(storage.write("/Archive/r.txt", source, 1)), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(outcome(storage.mkdir("/Archive/new")), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(outcome(storage.remove("/Archive/r.txt")), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(outcome(storage.rename("/Archive/r.txt", "/Archive/s.txt")), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(outcome(storage.remove("/Archive")), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(outcome(storage.remove("/docs")), "PermissionDenied 맨 위 폴더는 지울 수 없습니다");
  EXPECT_EQ(names("/Archive"), (std::vector<std::string>{"r.txt"}));

  // A folder is read as a file nowhere.
  EXPECT_EQ(read("/Docs"), "IsFolder Is a directory");
  EXPECT_EQ(read("/Docs/sub"), "IsFolder Is a directory");
}

TEST_F(ShareStorageTest, RenameAcrossSharesIsRefusedBeforeAnyCopy) {
  EXPECT_EQ(outcome(storage.rename("/Docs/a.txt", "/Media/a.txt")), "Unsupported 다른 공유 폴더로는 옮기기 대신 복사하세요");
  EXPECT_EQ(outcome(storage.rename("/Docs/a.txt", "/Archive/a.txt")), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(outcome(storage.rename("/Archive/r.txt", "/Docs/r.txt")), "PermissionDenied " + kReadOnly);
  EXPECT_EQ(read("/Docs/a.txt"), "hello");
  EXPECT_EQ(read("/Archive/r.txt"), "read me");
  // Within one share an existing file is replaced.
  ASSERT_TRUE(write("/Docs/b.txt", "bee").ok());
  ASSERT_TRUE(storage.rename("/Docs/b.txt", "/DOCS/a.txt").ok());
  EXPECT_EQ(read("/Docs/a.txt"), "bee");
}

TEST_F(ShareStorageTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old(20000, 'o');
  ShareTree::write(docs / "big.bin", old);
  FailingReader source(12000);
  auto written = storage.write("/Docs/big.bin", source, 50000);
  EXPECT_EQ(outcome(written), "TimedOut read timed out");
  EXPECT_EQ(ShareTree::read(docs / "big.bin"), old);
  // No temporary file stays behind.
  std::vector<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(docs)) on_disk.push_back(e.path().filename().string());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, (std::vector<std::string>{"a.txt", "big.bin", "inside", "old.txt", "outside", "secret", "sub"}));
}

TEST_F(ShareStorageTest, ReplacedFilesKeepModeLinksAndFolders) {
  ::chmod((docs / "a.txt").c_str(), 0640);
  const bool root = ::geteuid() == 0;  // only root can give a file to another user
  if (root) {
    ASSERT_EQ(::chown((docs / "a.txt").c_str(), 4321, 4321), 0);
  }
  ASSERT_TRUE(write("/Docs/a.txt", "new").ok());
  struct stat st;
  ASSERT_EQ(::stat((docs / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }

  // A link inside stays a link; the file it names gets the content. One to a name not made yet makes it.
  fs::create_symlink("sub/f.txt", docs / "f-link");
  fs::create_symlink("sub/later.txt", docs / "later-link");
  ASSERT_TRUE(write("/Docs/f-link", "through the link").ok());
  ASSERT_TRUE(write("/Docs/later-link", "made").ok());
  EXPECT_TRUE(fs::is_symlink(docs / "f-link"));
  EXPECT_TRUE(fs::is_symlink(docs / "later-link"));
  EXPECT_EQ(ShareTree::read(docs / "sub" / "f.txt"), "through the link");
  EXPECT_EQ(ShareTree::read(docs / "sub" / "later.txt"), "made");

  // A folder is never replaced, also through a link.
  EXPECT_EQ(outcome(write("/Docs/sub", "x")), "IsFolder Is a directory");
  EXPECT_EQ(outcome(write("/Docs/inside", "x")), "IsFolder Is a directory");
  EXPECT_TRUE(fs::is_directory(docs / "sub"));

  // A short source is no error.
  drive::StringReader sixty(std::string(60, 's'));
  ASSERT_TRUE(storage.write("/Docs/short", sixty, 100).ok());
  EXPECT_EQ(ShareTree::read(docs / "short"), std::string(60, 's'));
}

TEST_F(ShareStorageTest, UnfinishedWritesAreNeverListed) {
  auto pending = platform::FileReplacement::begin(docs / "a.txt", 0644);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->write("partial").ok());
  EXPECT_EQ(names("/Docs"), (std::vector<std::string>{"a.txt", "inside", "old.txt", "sub"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(docs), {}), 7);
}

TEST_F(ShareStorageTest, DeleteRemovesTheTreeButNothingBehindItsLinks) {
  fs::create_directories(docs / "tree" / "deep" / "er");
  ShareTree::write(docs / "tree" / "deep" / "er" / "x", "x");
  fs::create_directory_symlink(tree.root() / "outside", docs / "tree" / "deep" / "out");
  ASSERT_TRUE(storage.remove("/Docs/tree").ok());
  EXPECT_FALSE(fs::exists(docs / "tree"));
  EXPECT_EQ(ShareTree::read(tree.root() / "outside" / "secret.txt"), "secret");
}

TEST_F(ShareStorageTest, RelationsFollowThePlaceOnDisk) {
  fs::create_hard_link(docs / "a.txt", docs / "hard");
  using drive::PathRelation;
  struct Case {
    const char* a;
    const char* b;
    PathRelation relation;
  };
  const Case cases[] = {
      {"/Docs/sub/f.txt", "/Sub/f.txt", PathRelation::Same},    // overlapping shares
      {"/Docs/inside/f.txt", "/sub/f.txt", PathRelation::Same},  // a link inside
      {"/MEDIA/x", "/Media/x", PathRelation::Same},
      {"/Docs/a.txt", "/Docs/hard", PathRelation::Same},
      {"/Docs", "/Sub/new/deeper", PathRelation::Nested},
      {"/Sub", "/Docs/inside", PathRelation::Same},
      {"/Docs/inside/x", "/Docs/sub", PathRelation::Nested},
      {"/Docs/a.txt", "/Sub/a.txt", PathRelation::Apart},
      {"/Docs/sub", "/Docs/subway", PathRelation::Apart},
  };
  for (const auto& c : cases) {
    auto r = storage.relation(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a << " " << c.b << ": " << r.error().message;
    EXPECT_EQ(*r, c.relation) << c.a << " " << c.b;
  }
  EXPECT_EQ(outcome(storage.relation("/Docs/a.txt", "/Docs/outside/x")), "PermissionDenied " + kOutside);
}

}  // namespace
