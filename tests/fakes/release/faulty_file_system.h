// The real file system with chosen failures: an operation on a file of a given name fails with a
// given errno, as a full disk, a file held open by another program or a missing right would make
// it fail (the tests run as root, so rights alone cannot). Tests only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "update/file_system.h"

namespace fakes {

class FaultyFileSystem : public update::FileSystem {
 public:
  enum class Op { Open, Write, Sync, Rename, Link, Remove };

  // Calls of `op` whose path (for rename and link: either path) has the file name `name`: after
  // `skip` of them have passed, the next `times` fail with `err` (a negative `times`: all of them).
  void fail(Op op, std::string name, int err, int times = 1, int skip = 0);

  core::Result<core::UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) override;
  core::Status write(int fd, const std::filesystem::path& path, std::string_view bytes) override;
  core::Status sync(int fd, const std::filesystem::path& path) override;
  core::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  core::Status link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  core::Status remove(const std::filesystem::path& path) override;

 private:
  struct Rule {
    Op op;
    std::string name;
    int err;
    int times;
    int skip;
  };
  // The errno of a rule that hits, or 0.
  int hit(Op op, const std::filesystem::path& a, const std::filesystem::path& b = {});

  std::mutex mu_;
  std::vector<Rule> rules_;  // guarded by mu_
};

}  // namespace fakes
