// The drive-share connection: how a computer of the same account reaches this computer's shared
// folders. After the four bytes "QMRV" (seen by the host's probe), the peer runs the session
// handshake with this computer's owner key and names the purpose "quillvault-v1" in its first
// sealed record; from then on the secure stream carries HTTP/1.1 with WebDAV over the shared
// folders of the settings.
//
// A process with root's rights serves with the file rights of the user of the session it serves
// (its own session, else the one on the console): the shared folders are machine-wide settings
// that every local user may change, so the server must never reach more than that user may.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "drive/drive_storage.h"
#include "drive/webdav_handler.h"
#include "engine/secure_channel.h"
#include "engine/stream.h"
#include "platform/fs_identity.h"
#include "settings/config.h"

namespace drive {

inline constexpr std::string_view kDriveSharePurpose = "quillvault-v1";
inline constexpr std::string_view kDriveShareRefusedLine =
    "[drive] 공유 폴더 연결을 거절했습니다 (이 계정의 컴퓨터가 아님)";

// Once a request is under way, the longest time without a byte either way: a request body or an
// answer that stops moving (a peer that stops sending, or stops reading) ends the connection. As
// long as Debian's Apache waits (its Timeout, 300 s): a download through a relay moves in bursts
// as far apart as the relay's buffers are large and its client slow, minutes at a few KiB a second.
// A stalled connection that holds a place someone needs goes sooner: the host cuts the one idle
// longest for a newcomer.
inline constexpr std::chrono::seconds kDriveProgressTimeout{300};

struct DriveShareOptions {
  // Reads the settings afresh for the connection; empty: settings::load_config.
  std::function<settings::Config()> load_config;
  // Writes the refusal line (a peer can cause it at will: the host limits its rate); empty:
  // settings::service_log.
  std::function<void(std::string_view)> refusal_log;
  // The handshake's read time-out.
  std::chrono::milliseconds handshake_timeout{20'000};
  // Once a request is under way, the longest time without a byte either way.
  std::chrono::milliseconds progress_timeout = kDriveProgressTimeout;
  // The longest wait for the next request on a kept-alive connection: an idle one gives its place
  // back.
  std::chrono::milliseconds keep_alive_timeout{60'000};
  // Who to serve as; empty: serving_identity.
  std::function<core::Result<std::optional<platform::FsIdentity>>()> identity;
  WebdavContext webdav;
};

// Serves one connection whose first four bytes (not yet read) are "QMRV", until it ends; always
// closes the socket. Refuses without a word when the settings hold no owner key or no shared
// folder; logs the refusal line when the handshake fails; closes silently on a wrong purpose.
void serve_drive_share(std::unique_ptr<engine::Stream> socket, const DriveShareOptions& options = {});

// Loads the key of the temporary items' names (platform::set_temp_name_key) and the journal of
// the items themselves (platform::open_temp_journal), so that a later run of the program knows
// what an earlier one left and nothing else passes for it: kept readable and writable by this
// account alone in its own folder (the service's for root, the user's data folder otherwise),
// which is made when missing. Once per process, as the process itself: serving a share calls it
// before the share is first cleaned. What cannot be kept is said through `log` (empty:
// settings::service_log); this run then hides and removes its own temporary items as it goes, and
// a later run leaves what it left. So is what another account put under the journal's names, put
// out of the way, and every write of the journal that fails later on, and its mend: `log` is kept
// for the rest of the process.
void load_temp_records(const std::function<void(std::string_view)>& log = {});

// Whether the first record of a handshake the owner key opened names the drive share's purpose.
bool is_drive_share_purpose(std::span<const std::uint8_t> first_plaintext);

// Serves a connection whose peer has proved the owner key (`config` is the one its handshake
// used) and named the purpose, until it ends; `watch`, when given, hears of its progress.
void serve_proven_drive_share(std::unique_ptr<engine::Stream> socket, engine::HandshakeResult handshake,
                              const settings::Config& config, const DriveShareOptions& options,
                              HttpWatch* watch = nullptr);

// Answers a proven connection that finds every place taken by working ones: 503 with
// Retry-After, then the connection closes. Never blocks for long: the answer is a few bytes into
// a fresh socket's empty buffer, bounded by a one-second send time-out.
void refuse_drive_share_busy(std::unique_ptr<engine::Stream> socket, engine::HandshakeResult handshake,
                             std::chrono::seconds retry_after);

// The identity the shares are served with: none for a process without root's rights (its own);
// for root, the user of this process's session (else of the console session). PermissionDenied
// when that session has no user, the user has no local account, or the user is root (root's own
// files are never served).
core::Result<std::optional<platform::FsIdentity>> serving_identity();

// A storage whose every operation runs with a user's file rights on the calling thread. Readers it
// hands out are open files, which need no rights to read.
class UserStorage final : public DriveStorage {
 public:
  // `inner` must outlive this storage.
  UserStorage(DriveStorage& inner, platform::FsIdentity user) : inner_(inner), user_(std::move(user)) {}

  core::Result<StorageEntry> stat(std::string_view path) override;
  core::Result<std::vector<StorageEntry>> list(std::string_view path) override;
  core::Result<std::unique_ptr<ByteReader>> read(std::string_view path, std::uint64_t offset,
                                                 std::optional<std::uint64_t> length) override;
  core::Status write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) override;
  core::Status mkdir(std::string_view path) override;
  core::Status remove(std::string_view path) override;
  core::Status rename(std::string_view from, std::string_view to) override;
  std::optional<Quota> quota() override;
  core::Status copy(std::string_view from, std::string_view to) override;
  core::Result<PathRelation> relation(std::string_view a, std::string_view b) override;
  core::Result<OpenedFile> open_file(std::string_view path, const ChooseSpan& choose) override;
  core::Status rename_in_one_step(std::string_view from, std::string_view to, OverExisting over,
                                  std::string_view aside) override;
  core::Status removable(std::string_view path) override;
  core::Result<WriteOutcome> write_if_unchanged(std::string_view path, ByteReader& source,
                                                std::optional<std::uint64_t> length,
                                                const std::optional<StorageEntry>& expected) override;

 private:
  template <typename F>
  auto as_user(F&& operation) -> decltype(operation());

  DriveStorage& inner_;
  platform::FsIdentity user_;
};

}  // namespace drive
