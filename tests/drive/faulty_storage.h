// A storage in front of another that records every call and fails the operations a test names.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drive/drive_storage.h"

namespace drive_test {

class FaultyStorage final : public drive::DriveStorage {
 public:
  // `inner` must outlive this storage.
  explicit FaultyStorage(drive::DriveStorage& inner) : inner_(inner) {}

  // Every later call of `operation` ("stat", "write", ...) fails with `error`; with `only_for`, only
  // the calls whose path text ("from to" for rename and copy) begins with it.
  void fail(const std::string& operation, core::Error error, std::string only_for = {}) {
    failures_[operation] = {{std::move(error), std::move(only_for)}};
  }
  // Adds a failure of `operation` for other paths, beside the one fail() set: the first whose
  // `only_for` begins the path text is given.
  void fail_also(const std::string& operation, core::Error error, std::string only_for) {
    failures_[operation].emplace_back(std::move(error), std::move(only_for));
  }
  // Every operation works again.
  void heal() { failures_.clear(); }
  // Runs before every stat (a test moves its clock there), and after every stat with its path.
  std::function<void()> before_stat;
  std::function<void(std::string_view)> after_stat;
  // "operation path[ path]" for every call, in order.
  std::vector<std::string> calls;

  core::Result<drive::StorageEntry> stat(std::string_view path) override {
    if (before_stat) before_stat();
    if (auto e = failure("stat", path)) return *e;
    auto entry = inner_.stat(path);
    if (after_stat) after_stat(path);
    return entry;
  }
  core::Result<std::vector<drive::StorageEntry>> list(std::string_view path) override {
    if (auto e = failure("list", path)) return *e;
    return inner_.list(path);
  }
  core::Result<std::unique_ptr<drive::ByteReader>> read(std::string_view path, std::uint64_t offset,
                                                        std::optional<std::uint64_t> length) override {
    if (auto e = failure("read", path)) return *e;
    return inner_.read(path, offset, length);
  }
  core::Status write(std::string_view path, drive::ByteReader& source, std::optional<std::uint64_t> length) override {
    if (auto e = failure("write", path)) return *e;
    return inner_.write(path, source, length);
  }
  core::Result<drive::WriteOutcome> write_if_unchanged(std::string_view path, drive::ByteReader& source,
                                                       std::optional<std::uint64_t> length,
                                                       const std::optional<drive::StorageEntry>& expected) override {
    if (auto e = failure("write", path)) return *e;
    return inner_.write_if_unchanged(path, source, length, expected);
  }
  core::Status mkdir(std::string_view path) override {
    if (auto e = failure("mkdir", path)) return *e;
    return inner_.mkdir(path);
  }
  core::Status remove(std::string_view path) override {
    if (before_remove) before_remove(path);
    if (auto e = failure("delete", path)) return *e;
    auto removed = inner_.remove(path);
    if (after_change) after_change();
    return removed;
  }
  core::Status rename(std::string_view from, std::string_view to) override {
    if (before_change) before_change();
    if (auto e = failure("rename", std::string(from) + " " + std::string(to))) return *e;
    auto renamed = inner_.rename(from, to);
    if (after_change) after_change();
    return renamed;
  }
  std::optional<drive::Quota> quota() override {
    calls.push_back("quota");
    return inner_.quota();
  }
  core::Status copy(std::string_view from, std::string_view to) override {
    if (auto e = failure("copy", std::string(from) + " " + std::string(to))) return *e;
    auto copied = inner_.copy(from, to);
    if (after_change) after_change();
    return copied;
  }
  core::Result<drive::OpenedFile> open_file(std::string_view path, const drive::ChooseSpan& choose) override {
    if (auto e = failure("read", path)) return *e;
    return inner_.open_file(path, choose);
  }
  core::Result<drive::PathRelation> relation(std::string_view a, std::string_view b) override {
    if (auto e = failure("relation", std::string(a) + " " + std::string(b))) return *e;
    return inner_.relation(a, b);
  }
  // Counted as a rename: a failing "rename" fails both.
  core::Status rename_in_one_step(std::string_view from, std::string_view to, drive::OverExisting over,
                                  std::string_view aside) override {
    if (before_change) before_change();
    if (auto e = failure("rename", std::string(from) + " " + std::string(to))) return *e;
    auto renamed = inner_.rename_in_one_step(from, to, over, aside);
    if (after_change) after_change();
    return renamed;
  }
  core::Status removable(std::string_view path) override {
    if (auto e = failure("removable", path)) return *e;
    return inner_.removable(path);
  }
  // Runs after every rename, copy and removal that reached the inner storage.
  std::function<void()> after_change;
  // Runs before every rename (another request that comes first).
  std::function<void()> before_change;
  // Runs before every removal, with its path (a test removes a part there, as a kill midway would).
  std::function<void(std::string_view)> before_remove;

 private:
  std::optional<core::Error> failure(const std::string& operation, std::string_view path) {
    calls.push_back(operation + " " + std::string(path));
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    for (const auto& [error, only_for] : it->second)
      if (path.starts_with(only_for)) return error;
    return std::nullopt;
  }

  drive::DriveStorage& inner_;
  std::map<std::string, std::vector<std::pair<core::Error, std::string>>> failures_;
};

}  // namespace drive_test
