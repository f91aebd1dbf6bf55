// The conformance suite of DriveStorage: the behaviour every storage shows, run on each one.
//
// Use: in exactly one source file of a test program, include this header and instantiate the suite
// with one StorageConformanceParams per storage:
//
//   namespace drive_test {
//   INSTANTIATE_TEST_SUITE_P(Share, StorageConformance,
//                            ::testing::Values(StorageConformanceParams{"Share", make_share_fixture}),
//                            storage_conformance_name);
//   }
//
// The factory gives a fresh storage with a writable, empty folder for every test, together with
// whatever must live as long (temporary folders, stand-in servers). The differences that the
// storages are allowed are the parameters; every other expectation holds for all of them.
#pragma once

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drive/drive_storage.h"

namespace drive_test {

struct StorageFixture {
  std::unique_ptr<drive::DriveStorage> storage;
  // A folder of the storage that the test may fill ("Docs/work"): empty, not the top folder.
  std::string folder;
  // Kept until the test ends, after the storage is gone.
  std::shared_ptr<void> keep_alive;
};

struct StorageConformanceParams {
  std::string name;  // the test-name suffix
  std::function<StorageFixture()> make;
  // The storage copies files itself; otherwise copy fails with Unsupported
  // "이 저장소는 직접 복사하지 못합니다".
  bool copies_files = false;
  // A rename onto an existing file replaces it (a storage that keeps both items says false).
  bool rename_replaces = true;
  // Written files report a modification time; otherwise modified may stay 0.
  bool reports_times = true;
  // What quota gives: a pair, nothing, or either (std::nullopt).
  std::optional<bool> has_quota;
  // Names may hold ':' and '\\' (a local file system that holds them); otherwise they are refused.
  bool takes_colon_and_backslash = false;
};

inline void PrintTo(const StorageConformanceParams& params, std::ostream* os) { *os << params.name; }

inline std::string storage_conformance_name(const ::testing::TestParamInfo<StorageConformanceParams>& info) {
  return info.param.name;
}

class StorageConformance : public ::testing::TestWithParam<StorageConformanceParams> {
 protected:
  void SetUp() override {
    fixture_ = GetParam().make();
    ASSERT_TRUE(fixture_.storage) << "the factory gave no storage";
    storage_ = fixture_.storage.get();
    folder_ = fixture_.folder;
  }
  void TearDown() override {
    fixture_.storage.reset();
    fixture_.keep_alive.reset();
  }

  std::string at(const std::string& name) const { return folder_ + "/" + name; }

  // Writes `bytes` with their length announced.
  void put(const std::string& path, const std::string& bytes) {
    drive::StringReader source(bytes);
    auto written = storage_->write(path, source, bytes.size());
    ASSERT_TRUE(written.ok()) << path << ": " << written.error().message;
  }

  // The bytes a read gives, or "<error: kind>".
  std::string get(const std::string& path, std::uint64_t offset = 0, std::optional<std::uint64_t> length = {}) {
    auto reader = storage_->read(path, offset, length);
    if (!reader) return std::string("<error: ") + core::kind_name(reader.error().kind) + ">";
    auto bytes = drive::read_all(**reader, 1 << 20);
    if (!bytes) return std::string("<error: ") + core::kind_name(bytes.error().kind) + ">";
    return *bytes;
  }

  std::optional<drive::StorageEntry> child(const std::string& folder, const std::string& name) {
    auto entries = storage_->list(folder);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries)
      if (e.name == name) return e;
    return std::nullopt;
  }

  static void expect_error(const core::Status& status, core::ErrorKind kind, const std::string& text = {}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, kind) << status.error().message;
    if (!text.empty()) {
      EXPECT_EQ(status.error().message, text);
    }
  }
  template <typename T>
  static void expect_error(const core::Result<T>& result, core::ErrorKind kind, const std::string& text = {}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, kind) << result.error().message;
    if (!text.empty()) {
      EXPECT_EQ(result.error().message, text);
    }
  }

  StorageFixture fixture_;
  drive::DriveStorage* storage_ = nullptr;
  std::string folder_;
};

TEST_P(StorageConformance, TopFolder) {
  for (const char* top : {"", "/", "/./"}) {
    SCOPED_TRACE(top);
    auto entry = storage_->stat(top);
    ASSERT_TRUE(entry.ok()) << entry.error().message;
    EXPECT_EQ(*entry, (drive::StorageEntry{"", 0, 0, true}));
  }
  const std::string first = folder_.substr(0, folder_.find('/'));
  auto listed = child("/", first);
  ASSERT_TRUE(listed) << first << " is not in the top folder";
  EXPECT_TRUE(listed->is_dir);
  EXPECT_EQ(listed->size, 0u);
}

TEST_P(StorageConformance, WriteAndReadBack) {
  put(at("a.bin"), "hello, world");
  auto entry = storage_->stat(at("a.bin"));
  ASSERT_TRUE(entry.ok()) << entry.error().message;
  EXPECT_EQ(entry->name, "a.bin");
  EXPECT_EQ(entry->size, 12u);
  EXPECT_FALSE(entry->is_dir);
  if (GetParam().reports_times) {
    EXPECT_GT(entry->modified, 0);
  }
  EXPECT_EQ(get(at("a.bin")), "hello, world");
  auto listed = child(folder_, "a.bin");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size, 12u);
  EXPECT_FALSE(listed->is_dir);

  // Replaced whole, by a source whose length was not announced.
  drive::StringReader shorter("bye");
  ASSERT_TRUE(storage_->write(at("a.bin"), shorter, std::nullopt).ok());
  EXPECT_EQ(get(at("a.bin")), "bye");
  put(at("empty"), "");
  EXPECT_EQ(get(at("empty")), "");

  expect_error(storage_->stat(at("missing")), core::ErrorKind::NotFound);
  expect_error(storage_->read(at("missing"), 0, std::nullopt), core::ErrorKind::NotFound);
}

TEST_P(StorageConformance, Ranges) {
  put(at("twelve"), "0123456789AB");
  EXPECT_EQ(get(at("twelve"), 10, 5), "AB");
  EXPECT_EQ(get(at("twelve"), 3, std::nullopt), "3456789AB");
  EXPECT_EQ(get(at("twelve"), 2, 3), "234");
  EXPECT_EQ(get(at("twelve"), 12, std::nullopt), "");
  EXPECT_EQ(get(at("twelve"), 40, 5), "");
}

TEST_P(StorageConformance, WriteTakesOnlyTheAnnouncedLength) {
  drive::StringReader source(std::string(100, 'x') + std::string(50, 'y'));
  ASSERT_TRUE(storage_->write(at("cut"), source, 100).ok());
  EXPECT_EQ(get(at("cut")), std::string(100, 'x'));
  EXPECT_EQ(storage_->stat(at("cut")).value_or({}).size, 100u);
}

TEST_P(StorageConformance, MkdirDeleteRename) {
  ASSERT_TRUE(storage_->mkdir(at("sub")).ok());
  EXPECT_TRUE(storage_->stat(at("sub")).value_or({}).is_dir);
  EXPECT_EQ(storage_->stat(at("sub")).value_or({}).size, 0u);
  put(at("sub/inner.txt"), "inner");
  auto listed = child(folder_, "sub");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->is_dir);
  expect_error(storage_->mkdir(at("no/such/parent")), core::ErrorKind::NotFound);

  put(at("one.txt"), "one");
  ASSERT_TRUE(storage_->rename(at("one.txt"), at("sub/two.txt")).ok());
  expect_error(storage_->stat(at("one.txt")), core::ErrorKind::NotFound);
  EXPECT_EQ(get(at("sub/two.txt")), "one");
  if (GetParam().rename_replaces) {
    put(at("three.txt"), "three");
    ASSERT_TRUE(storage_->rename(at("three.txt"), at("sub/two.txt")).ok());
    EXPECT_EQ(get(at("sub/two.txt")), "three");
  }
  ASSERT_TRUE(storage_->rename(at("sub"), at("moved")).ok());
  EXPECT_EQ(get(at("moved/inner.txt")), "inner");

  ASSERT_TRUE(storage_->remove(at("moved/inner.txt")).ok());
  expect_error(storage_->stat(at("moved/inner.txt")), core::ErrorKind::NotFound);
  ASSERT_TRUE(storage_->mkdir(at("moved/deeper")).ok());
  put(at("moved/deeper/file"), "x");
  ASSERT_TRUE(storage_->remove(at("moved")).ok());
  expect_error(storage_->stat(at("moved")), core::ErrorKind::NotFound);
  expect_error(storage_->remove(at("moved")), core::ErrorKind::NotFound);
}

TEST_P(StorageConformance, CopyOrUnsupported) {
  put(at("original"), "content");
  auto copied = storage_->copy(at("original"), at("copy"));
  if (GetParam().copies_files) {
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    EXPECT_EQ(get(at("copy")), "content");
  } else {
    expect_error(copied, core::ErrorKind::Unsupported, "이 저장소는 직접 복사하지 못합니다");
    expect_error(storage_->stat(at("copy")), core::ErrorKind::NotFound);
  }
  EXPECT_EQ(get(at("original")), "content");
}

TEST_P(StorageConformance, QuotaNeverFails) {
  auto quota = storage_->quota();
  if (GetParam().has_quota) {
    EXPECT_EQ(quota.has_value(), *GetParam().has_quota);
  }
}

TEST_P(StorageConformance, DotDotAndBadSegmentsAreRefusedBeforeAnything) {
  put(at("kept"), "kept");
  const std::string refused = "허용되지 않는 경로입니다";
  std::vector<std::string> bads{at("../x"), at("sub/../../x"), folder_ + "/..", at(std::string("nul\0x", 5))};
  if (!GetParam().takes_colon_and_backslash) {
    bads.push_back(at("a\\b"));
    bads.push_back(at("c:d"));
  }
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    drive::StringReader source("x");
    expect_error(storage_->stat(bad), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->list(bad), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->read(bad, 0, std::nullopt), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->write(bad, source, 1), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->mkdir(bad), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->remove(bad), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->rename(at("kept"), bad), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->rename(bad, at("kept")), core::ErrorKind::PermissionDenied, refused);
    expect_error(storage_->relation(bad, at("kept")), core::ErrorKind::PermissionDenied, refused);
  }
  EXPECT_EQ(get(at("kept")), "kept");
  EXPECT_EQ(storage_->list(folder_).value_or({}).size(), 1u);
}

// Where the file system holds them, names with ':' and '\\' work like any other.
TEST_P(StorageConformance, ColonAndBackslashNamesWhereTheSystemHoldsThem) {
  if (!GetParam().takes_colon_and_backslash) GTEST_SKIP() << "this storage refuses such names";
  for (const std::string name : {"a:b.txt", "back\\slash.txt"}) {
    SCOPED_TRACE(name);
    put(at(name), "bytes of " + name);
    EXPECT_EQ(get(at(name)), "bytes of " + name);
    auto listed = storage_->list(folder_);
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& e) { return e.name == name; }));
    ASSERT_TRUE(storage_->rename(at(name), at(name + ".moved")).ok());
    EXPECT_TRUE(storage_->remove(at(name + ".moved")).ok());
  }
  ASSERT_TRUE(storage_->mkdir(at("c:\\d")).ok());
  EXPECT_TRUE(storage_->stat(at("c:\\d"))->is_dir);
}

TEST_P(StorageConformance, TopFolderRefusesChanges) {
  put(at("kept"), "kept");
  for (const char* top : {"", "/"}) {
    SCOPED_TRACE(top);
    drive::StringReader source("x");
    expect_error(storage_->write(top, source, 1), core::ErrorKind::PermissionDenied);
    expect_error(storage_->mkdir(top), core::ErrorKind::PermissionDenied);
    expect_error(storage_->remove(top), core::ErrorKind::PermissionDenied);
    expect_error(storage_->rename(top, at("x")), core::ErrorKind::PermissionDenied);
    expect_error(storage_->rename(at("kept"), top), core::ErrorKind::PermissionDenied);
  }
  EXPECT_EQ(get(at("kept")), "kept");
  EXPECT_TRUE(storage_->stat("").ok());
}

TEST_P(StorageConformance, Relations) {
  ASSERT_TRUE(storage_->mkdir(at("a")).ok());
  put(at("a/file"), "x");
  const std::pair<std::string, std::string> same[] = {{at("a"), at("a")}, {at("a/file"), at("./a//file")}};
  const std::pair<std::string, std::string> nested[] = {{at("a"), at("a/file")}, {at("a/file"), at("a")},
                                                         {at("a"), at("a/new/deeper")}, {"", at("a")}};
  const std::pair<std::string, std::string> apart[] = {{at("a/file"), at("b")}, {at("a"), at("ab")}};
  for (const auto& [x, y] : same) EXPECT_EQ(storage_->relation(x, y).value_or(drive::PathRelation::Apart), drive::PathRelation::Same) << x << " " << y;
  for (const auto& [x, y] : nested) EXPECT_EQ(storage_->relation(x, y).value_or(drive::PathRelation::Apart), drive::PathRelation::Nested) << x << " " << y;
  for (const auto& [x, y] : apart) EXPECT_EQ(storage_->relation(x, y).value_or(drive::PathRelation::Same), drive::PathRelation::Apart) << x << " " << y;
}

}  // namespace drive_test
