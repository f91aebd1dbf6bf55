// ShareStorage: the folders this computer shares with the account's other computers, as one
// DriveStorage. Its top folder holds one folder per share, named by the share's name (matched
// without regard to ASCII letter case); below lies the content of the share's local folder, whose
// names keep their letter case. A read-only share refuses every change.
//
// Every change it makes on disk goes through platform/share_places.h, which holds the places each
// change touches (a change of a folder keeps every change below it out until its step is done) and
// makes, renames and removes the temporary items of a write, copy or move through the folders they
// lie in, recorded in the temporaries' journal: what a run killed midway left is removed by
// remove_leftover_temps when a share starts serving, and nothing else.
//
// Links: every link that a path follows (for stat, list, read and write also one at its end) must
// lead to a place inside the share's folder, else PermissionDenied "허용되지 않는 경로입니다";
// delete and rename act on a link at the path's end, never on what it names.
//
// write replaces a file through a temporary file in the same folder, renamed over the file only
// when the whole content is there: a failed write leaves the old file whole. A file that could not
// be written in place is not replaced either (PermissionDenied). A replaced file keeps its
// permission; a link at the path keeps being a link, and the file it names is replaced; a
// folder is never replaced. Unfinished temporary files never show in a listing.
//
// A conditional write compares the file with the version its conditions saw and replaces it while
// it holds the name's place, so that no other change of the program comes between. A writer
// outside the program holds no place; write_if_unchanged catches its change by the file's identity
// (device, inode, size, modification time), asked before the replacement and again of the file the
// replacement took away, see platform::TempFile::commit_if.
//
// A ShareStorage never changes after it is built; a drive-share connection builds one from the
// settings when it starts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "drive/drive_storage.h"
#include "settings/config.h"

namespace drive {

struct SharedFolder {
  std::string name;               // the top-level folder name, as recorded
  std::filesystem::path folder;   // the local folder
  bool read_only = false;
};

class ShareStorage final : public DriveStorage {
 public:
  explicit ShareStorage(std::vector<SharedFolder> shares) : shares_(std::move(shares)) {}
  const std::vector<SharedFolder>& shares() const { return shares_; }

  core::Result<StorageEntry> stat(std::string_view path) override;
  core::Result<std::vector<StorageEntry>> list(std::string_view path) override;
  core::Result<std::unique_ptr<ByteReader>> read(std::string_view path, std::uint64_t offset,
                                                 std::optional<std::uint64_t> length) override;
  core::Status write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) override;
  core::Status mkdir(std::string_view path) override;
  core::Status remove(std::string_view path) override;
  // Across two shares: PermissionDenied when either is read-only, else Unsupported (copy instead).
  core::Status rename(std::string_view from, std::string_view to) override;
  std::optional<Quota> quota() override { return std::nullopt; }
  // A folder with everything in it, a file or a link (which stays a link), also into another share;
  // see platform::copy_tree. What a failed copy made is removed.
  core::Status copy(std::string_view from, std::string_view to) override;
  // Across two shares: CrossesDevices, like a move to another file system. An exchange holds the
  // places of `from`, `to` and `aside` until the old item is gone, from `aside` (or `from` without
  // one); what cannot go stays there for the caller.
  core::Status rename_in_one_step(std::string_view from, std::string_view to, OverExisting over,
                                  std::string_view aside) override;
  // Refused for a read-only share and a share's top folder; then probed on disk
  // (platform::check_removable).
  core::Status removable(std::string_view path) override;
  // Compares the places on disk (links followed; a missing last name in its real folder), and device
  // and inode where both exist: two share names that differ only in letter case, shares that
  // overlap, and hard links all come out Same or Nested. Errors of either path are the result.
  core::Result<PathRelation> relation(std::string_view a, std::string_view b) override;
  core::Result<OpenedFile> open_file(std::string_view path, const ChooseSpan& choose) override;
  // Compares the file with `expected` before the body is read (Changed at once, nothing read), and
  // again at the replacement, under the name's lock.
  core::Result<WriteOutcome> write_if_unchanged(std::string_view path, ByteReader& source,
                                                std::optional<std::uint64_t> length,
                                                const std::optional<StorageEntry>& expected) override;

  // Points inside a change: a conditional write's body is in its temporary file, or the file at
  // the name has just been found unchanged and is about to be replaced; an exchange of a move has
  // traded the two items and the old one is still at the source's name.
  enum class Step { BodyWritten, Compared, Exchanged };
  // Tests let another request in at these points; called on the changing thread, which holds the
  // change's places at Compared and Exchanged.
  void set_step_hook(std::function<void(Step)> hook) { step_hook_ = std::move(hook); }

 private:
  core::Result<WriteOutcome> write_file(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length,
                                        const std::optional<StorageEntry>* expected);

  std::vector<SharedFolder> shares_;
  std::function<void(Step)> step_hook_;
};

// The served shares of the settings' list (an absolute path to an existing folder), in list order.
ShareStorage shared_folder_list(const std::vector<settings::ShareConf>& shares);

// The share a path lies in and the rest of the path (segments joined with '/'; empty for the share
// itself). The top folder fails with PermissionDenied "공유 목록에는 파일을 둘 수 없습니다", an
// unknown share name with NotFound "없는 파일입니다".
struct ShareLocation {
  const SharedFolder* share = nullptr;  // points into the storage, which must outlive it
  std::string rest;
};
core::Result<ShareLocation> resolve_share_path(const ShareStorage& storage, std::string_view path);

// The local path of `rest` inside the share with every link followed, each checked to stay inside.
core::Result<std::filesystem::path> share_local_path(const SharedFolder& share, std::string_view rest);

// The entries of a local folder, unsorted, every value from the folder enumeration (no entry is
// opened). A link lists as its target when that lies inside the share (is_link set), else not at
// all, as a GET of it would answer. Names keep the bytes the file system holds.
core::Result<std::vector<StorageEntry>> list_local_dir(const SharedFolder& share, std::string_view rest);

// Removes what writes, copies and moves killed midway left in the shares' folders (temporary items
// no running request holds), once per folder and process: called when a share starts serving.
// Works on its own thread with `run_as` wrapped around it, which enters the serving user's rights.
void remove_leftover_temps(const ShareStorage& storage, std::function<void(const std::function<void()>&)> run_as);

}  // namespace drive
