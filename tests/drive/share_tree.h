// One temporary tree of shared folders for the ShareStorage tests, and the storage over it:
//
//   docs/            share "Docs" (writable): a.txt, old.txt (dated 1960), sub/f.txt,
//                    inside -> sub, outside -> ../outside, secret -> ../outside/secret.txt
//   archive/         share "Archive" (read-only): r.txt
//   media1/, media2/ shares "Media" and "MEDIA", whose names differ only in letter case
//   docs/sub         share "Sub", inside Docs
//   outside/         no share: secret.txt
// and two records that are never served: "Gone" (no folder) and "Rel" (a relative path).
#pragma once

#include <chrono>
#include <fstream>
#include <string>

#include "drive/share_storage.h"
#include "support/temp_env.h"

namespace drive_test {

class ShareTree {
 public:
  ShareTree() {
    namespace fs = std::filesystem;
    const fs::path& r = dir_.path();
    for (const char* d : {"docs/sub", "archive", "media1", "media2", "outside"}) fs::create_directories(r / d);
    write(r / "docs" / "a.txt", "hello");
    write(r / "docs" / "old.txt", "old");
    write(r / "docs" / "sub" / "f.txt", "in sub");
    write(r / "archive" / "r.txt", "read me");
    write(r / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink("sub", r / "docs" / "inside");
    fs::create_directory_symlink("../outside", r / "docs" / "outside");
    fs::create_symlink("../outside/secret.txt", r / "docs" / "secret");
    // 1960-01-01T00:00:00Z
    std::filesystem::last_write_time(
        r / "docs" / "old.txt",
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-315619200))));
    shares_ = {{"Docs", (r / "docs").string(), false},   {"Archive", (r / "archive").string(), true},
               {"Gone", (r / "gone").string(), false},   {"Media", (r / "media1").string(), false},
               {"MEDIA", (r / "media2").string(), false}, {"Rel", "docs", false},
               {"Sub", (r / "docs" / "sub").string(), false}};
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::vector<settings::ShareConf>& shares() const { return shares_; }
  drive::ShareStorage storage() const { return drive::shared_folder_list(shares_); }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  test_support::TempDir dir_;
  std::vector<settings::ShareConf> shares_;
};

}  // namespace drive_test
