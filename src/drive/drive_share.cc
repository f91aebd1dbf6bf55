#include "drive/drive_share.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "core/helpers.h"
#include "core/unicode.h"
#include "drive/share_storage.h"
#include "engine/secure_channel.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/temp_journal.h"
#include "platform/terminal_sessions.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace drive {
namespace {

core::Error no_user_rights(const core::Error& error) {
  return core::permission_denied("사용자 권한으로 바꾸지 못했습니다: " + error.message);
}

// `what` names the file whose name the item held.
std::string displaced_line(const platform::DisplacedItem& item, const std::filesystem::path& name, std::string_view what) {
  return "[drive] " + std::string(what) + " 자리에 " + settings::displaced_item_text(item) + " 이 계정의 파일을 만들었습니다 (" +
         core::path_utf8(name) + ")";
}

std::string journal_news_line(const platform::TempJournalNews& news, const std::filesystem::path& journal) {
  using Kind = platform::TempJournalNews::Kind;
  const std::string where = core::path_utf8(journal) + ": " + news.error.message;
  switch (news.kind) {
    case Kind::AppendFailed:
      return "[drive] 임시 항목 기록을 파일에 쓰지 못했습니다 (" + where + "). 다음 변경 때 파일을 새로 씁니다";
    case Kind::FlushFailed:
      return "[drive] 임시 항목 기록을 디스크에 내리지 못했습니다 (" + where + "). 다음 변경 때 파일을 새로 씁니다";
    case Kind::RewriteFailed:
      return "[drive] 임시 항목 기록 파일을 새로 쓰지 못했습니다 (" + where + "). 변경이 더 쌓이면 다시 해 봅니다";
    case Kind::WrittenWhole:
      break;
  }
  return "[drive] 임시 항목 기록 파일을 새로 써서 모든 기록을 다시 담았습니다 (" + core::path_utf8(journal) + ")";
}

}  // namespace

void load_temp_records(const std::function<void(std::string_view)>& log) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Kept for the journal's news for as long as the process runs.
    const auto say = [log = log](std::string_view line) {
      if (log) log(line);
      else settings::service_log(line);
    };
    const bool service = platform::process_is_privileged();
    const std::optional<std::filesystem::path> dir =
        service ? std::optional(settings::service_state_dir()) : platform::user_data_dir();
    if (!dir) {
      say("[drive] 임시 항목의 기록을 둘 폴더가 없어 이번 실행이 남기는 임시 항목은 다음 실행에서 숨기거나 지우지 못합니다");
      return;
    }
    // Made when missing, as the log and the settings make it: without it no later run would know
    // this run's temporary items, and a killed write's would show in every listing.
    if (auto made = platform::create_dirs(*dir, service ? 0755 : 0700); !made) {
      say("[drive] 임시 항목의 기록을 둘 폴더를 만들지 못해 이번 실행이 남기는 임시 항목은 다음 실행에서 숨기거나 지우지 "
          "못합니다 (" + core::path_utf8(*dir) + ": " + made.error().message + ")");
      return;
    }
    const std::filesystem::path file = *dir / "drive-names.key";
    // A folder under its name would keep the key from ever being kept there.
    if (auto cleared = platform::clear_for_file(file); cleared && *cleared)
      say(displaced_line(**cleared, file, "임시 항목의 이름 열쇠 파일"));
    platform::ReadOptions trusted;
    trusted.follow_link = false;
    trusted.trusted_owner_only = true;
    auto key = platform::read_file(file, trusted);
    if (!key || key->size() < 32) {
      auto written = platform::write_file_atomic(file, core::random_id(43), 0600);
      if (written) key = platform::read_file(file, trusted);
      if (!written || !key || key->size() < 32) {
        say("[drive] 임시 항목의 이름 열쇠를 보관하지 못해 이번 실행이 남기는 임시 항목은 다음 실행에서 숨기거나 지우지 "
            "못합니다 (" + core::path_utf8(file) + ": " + (written ? std::string("읽을 수 없음") : written.error().message) + ")");
        return;
      }
    }
    platform::set_temp_name_key(*key);
    const std::filesystem::path journal = *dir / "drive-temps.journal";
    auto opened = platform::open_temp_journal(
        journal, [say, journal](const platform::TempJournalNews& news) { say(journal_news_line(news, journal)); });
    if (!opened && opened.error().kind == core::ErrorKind::AlreadyExists) {
      // Another run of this account keeps it (no other account can hold its lock): no fault, this
      // run keeps its records in memory.
    } else if (!opened) {
      // Left as it is: the leftovers it names are removed by a later run that can read it.
      say("[drive] 임시 항목의 기록 파일을 읽지 못해 그대로 두고, 이번 실행이 남기는 임시 항목은 다음 실행에서 지우지 "
          "못합니다 (" + core::path_utf8(journal) + ": " + opened.error().message + ")");
    } else {
      if (opened->lock_displaced)
        say(displaced_line(*opened->lock_displaced, std::filesystem::path(journal) += ".lock", "임시 항목 기록의 잠금 파일"));
      if (opened->journal_displaced) say(displaced_line(*opened->journal_displaced, journal, "임시 항목 기록 파일"));
      if (opened->distrusted)
        say("[drive] 임시 항목의 기록 파일을 믿을 수 없어 읽지 않고 새로 만들었습니다 (" + core::path_utf8(journal) +
            ": " + *opened->distrusted + ")");
    }
  });
}

core::Result<std::optional<platform::FsIdentity>> serving_identity() {
  if (!platform::process_is_privileged()) return std::optional<platform::FsIdentity>();
  const std::uint32_t session =
      platform::wts::current_session_id().value_or(platform::wts::active_console_session_id());
  const auto user = platform::wts::session_user_name(session);
  if (!user || user->empty()) return core::permission_denied("공유 폴더를 쓸 사용자가 화면에 없습니다");
  auto identity = platform::user_fs_identity(*user, session);
  if (!identity) return core::permission_denied(identity.error().message);
  // Root at the console: the machine's own files (its keys, its password file) are never served,
  // whoever proved the owner key (a member of the access group can read it).
  if (identity->superuser) return core::permission_denied("화면의 사용자가 root라 공유 폴더를 root 권한으로 내보내지 않습니다");
  return std::optional<platform::FsIdentity>(std::move(*identity));
}

template <typename F>
auto UserStorage::as_user(F&& operation) -> decltype(operation()) {
  auto entered = platform::ThreadFsIdentity::enter(user_);
  if (!entered) return no_user_rights(entered.error());
  return operation();
}

core::Result<StorageEntry> UserStorage::stat(std::string_view path) {
  return as_user([&] { return inner_.stat(path); });
}
core::Result<std::vector<StorageEntry>> UserStorage::list(std::string_view path) {
  return as_user([&] { return inner_.list(path); });
}
core::Result<std::unique_ptr<ByteReader>> UserStorage::read(std::string_view path, std::uint64_t offset,
                                                            std::optional<std::uint64_t> length) {
  return as_user([&] { return inner_.read(path, offset, length); });
}
core::Status UserStorage::write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) {
  return as_user([&] { return inner_.write(path, source, length); });
}
core::Status UserStorage::mkdir(std::string_view path) {
  return as_user([&] { return inner_.mkdir(path); });
}
core::Status UserStorage::remove(std::string_view path) {
  return as_user([&] { return inner_.remove(path); });
}
core::Status UserStorage::rename(std::string_view from, std::string_view to) {
  return as_user([&] { return inner_.rename(from, to); });
}
std::optional<Quota> UserStorage::quota() {
  auto entered = platform::ThreadFsIdentity::enter(user_);
  if (!entered) return std::nullopt;
  return inner_.quota();
}
core::Status UserStorage::copy(std::string_view from, std::string_view to) {
  return as_user([&] { return inner_.copy(from, to); });
}
core::Result<PathRelation> UserStorage::relation(std::string_view a, std::string_view b) {
  return as_user([&] { return inner_.relation(a, b); });
}

core::Result<OpenedFile> UserStorage::open_file(std::string_view path, const ChooseSpan& choose) {
  return as_user([&] { return inner_.open_file(path, choose); });
}
core::Status UserStorage::rename_in_one_step(std::string_view from, std::string_view to, OverExisting over,
                                             std::string_view aside) {
  return as_user([&] { return inner_.rename_in_one_step(from, to, over, aside); });
}
core::Status UserStorage::removable(std::string_view path) {
  return as_user([&] { return inner_.removable(path); });
}
core::Result<WriteOutcome> UserStorage::write_if_unchanged(std::string_view path, ByteReader& source,
                                                           std::optional<std::uint64_t> length,
                                                           const std::optional<StorageEntry>& expected) {
  return as_user([&] { return inner_.write_if_unchanged(path, source, length, expected); });
}

namespace {

void write_refusal(const DriveShareOptions& options, std::string_view line) {
  if (options.refusal_log) options.refusal_log(line);
  else settings::service_log(line);
}

}  // namespace

bool is_drive_share_purpose(std::span<const std::uint8_t> first_plaintext) {
  return std::equal(first_plaintext.begin(), first_plaintext.end(), kDriveSharePurpose.begin(),
                    kDriveSharePurpose.end());
}

void serve_drive_share(std::unique_ptr<engine::Stream> socket, const DriveShareOptions& options) {
  const settings::Config config = options.load_config ? options.load_config() : settings::load_config();
  if (config.owner_key.empty() || config.drive_shares.empty()) return;  // the socket closes with it

  std::array<std::uint8_t, 4> preface;
  if (!engine::read_exact(*socket, preface).ok()) return;
  (void)socket->set_read_timeout(options.handshake_timeout);
  const std::string keys[] = {config.owner_key};
  auto handshake = engine::host_handshake(*socket, keys);
  if (!handshake) {
    write_refusal(options, kDriveShareRefusedLine);
    return;
  }
  if (!is_drive_share_purpose(handshake->first_plaintext)) return;  // the handshake's keys are wiped as it goes
  serve_proven_drive_share(std::move(socket), std::move(*handshake), config, options);
}

void serve_proven_drive_share(std::unique_ptr<engine::Stream> socket, engine::HandshakeResult handshake,
                              const settings::Config& config, const DriveShareOptions& options, HttpWatch* watch) {
  load_temp_records(options.webdav.log);
  auto identity = options.identity ? options.identity() : serving_identity();
  std::optional<platform::ThreadFsIdentity> entered;
  if (identity && *identity) {
    if (auto as_user = platform::ThreadFsIdentity::enter(**identity)) entered.emplace(std::move(*as_user));
    else identity = no_user_rights(as_user.error());
  }
  if (!identity) {
    write_refusal(options, std::string(kDriveShareRefusedLine) + ": " + identity.error().message);
    return;
  }
  (void)socket->set_read_timeout(options.progress_timeout);
  (void)socket->set_send_timeout(options.progress_timeout);
  (void)socket->set_no_delay();
  // Which shares exist is seen with the same rights as everything after.
  ShareStorage shares = shared_folder_list(config.drive_shares);
  entered.reset();
  remove_leftover_temps(shares, [user = *identity](const std::function<void()>& work) {
    std::optional<platform::ThreadFsIdentity> as_user;
    if (user) {
      auto entered_there = platform::ThreadFsIdentity::enter(*user);
      if (!entered_there) return;
      as_user.emplace(std::move(*entered_there));
    }
    work();
  });

  engine::SecureStream stream(std::move(socket), std::move(handshake.send), std::move(handshake.receive));
  const HttpTimeouts timeouts{options.keep_alive_timeout, options.progress_timeout};
  if (*identity) {
    UserStorage storage(shares, **identity);
    serve_http(std::move(stream), storage, "", options.webdav, timeouts, watch);
  } else {
    serve_http(std::move(stream), shares, "", options.webdav, timeouts, watch);
  }
}

void refuse_drive_share_busy(std::unique_ptr<engine::Stream> socket, engine::HandshakeResult handshake,
                             std::chrono::seconds retry_after) {
  (void)socket->set_send_timeout(std::chrono::seconds(1));
  engine::SecureStream stream(std::move(socket), std::move(handshake.send), std::move(handshake.receive));
  const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " +
                             std::to_string(retry_after.count()) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (stream.write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())).ok())
    (void)stream.flush();
}

}  // namespace drive
