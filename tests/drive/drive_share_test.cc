#include "drive/drive_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "drive/faulty_storage.h"
#include "drive/http_peer.h"
#include "drive/share_tree.h"
#include "drive/webdav_handler.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "platform/local_groups.h"
#include "platform/temp_journal.h"
#include "support/eventually.h"
#include "support/held_flushes.h"
#include "support/local_user.h"
#include "support/refused_calls.h"
#include "support/serving_user.h"
#include "support/slow_reader.h"
#include "support/syscall_kill.h"

namespace drive_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// serve_drive_share with the given shares and the owner key "owner-key"; the lines it logs are
// collected.
struct Server {
  std::vector<settings::ShareConf> shares;
  std::vector<std::string> lines;
  std::mutex mu;
  // How long the server waits for a byte, within a request and between requests.
  std::chrono::milliseconds idle{60'000};

  std::function<void(std::unique_ptr<engine::Stream>)> serve() {
    return [this](std::unique_ptr<engine::Stream> socket) {
      drive::DriveShareOptions options;
      options.load_config = [this] {
        settings::Config config;
        config.owner_key = "owner-key";
        config.drive_shares = shares;
        return config;
      };
      options.refusal_log = [this](std::string_view line) { record(line); };
      options.webdav.log = [this](std::string_view line) { record(line); };
      options.progress_timeout = idle;
      options.keep_alive_timeout = idle;
      drive::serve_drive_share(std::move(socket), options);
    };
  }
  void record(std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string copy_request(const std::string& from, const std::string& to) {
  return "COPY " + from + " HTTP/1.1\r\nDestination: " + to + "\r\nContent-Length: 0\r\n\r\n";
}

// Also: what a write or copy of an earlier run, killed midway, left in a share is removed when the
// share starts serving, and nothing else: the user's own items named like the program's stay.
TEST(DriveShareTest, ServesTheSharesAndEndsAfterSilence) {
  ShareTree tree;
  test_support::ServingUser user(tree.root());
  test_support::ScopedProgramFolders folders(tree.root() / "folders");
  drive::load_temp_records();  // the key an earlier run would have used
  const std::string upload = platform::temp_name_of_another_run(), copy = platform::temp_name_of_another_run();
  ShareTree::write(tree.root() / "docs" / upload, "half an upload");
  std::filesystem::create_directories(tree.root() / "docs" / "sub" / copy / "inner");
  // As the earlier run recorded them when it made them.
  for (const auto& made : {tree.root() / "docs" / upload, tree.root() / "docs" / "sub" / copy})
    platform::record_temp(made.filename().string(), platform::item_identity(made).value());
  ShareTree::write(tree.root() / "docs" / ".quillmere-AAAAAAAAAAAA.tmp", "the user's own");
  std::filesystem::create_directories(tree.root() / "docs" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner");
  ShareTree::write(tree.root() / "docs" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner" / "data.txt", "the user's own");
  user.give(tree.root() / "docs", tree.root());
  Server server;
  server.shares = tree.shares();
  server.idle = std::chrono::milliseconds(300);
  HttpPeer peer(server.serve(), "owner-key");
  ASSERT_FALSE(peer.handshake_error());
  peer.send(request("GET", "/Docs/a.txt"));
  auto reply = peer.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  // Nothing more, and the end after the idle time (a hundredfold margin for a loaded machine).
  EXPECT_TRUE(peer.ends(100 * server.idle));
  EXPECT_TRUE(test_support::eventually([&] {
    return !std::filesystem::exists(tree.root() / "docs" / upload) &&
           !std::filesystem::exists(tree.root() / "docs" / "sub" / copy);
  }));
  EXPECT_TRUE(std::filesystem::exists(tree.root() / "docs" / "sub"));
  EXPECT_EQ(ShareTree::read(tree.root() / "docs" / ".quillmere-AAAAAAAAAAAA.tmp"), "the user's own");
  EXPECT_EQ(ShareTree::read(tree.root() / "docs" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner" / "data.txt"), "the user's own");
}

// Through the whole road (preface, handshake, purpose, HTTP in sealed records of up to 512 KiB):
// a download read at 40 KiB a second keeps its connection through many time-outs, although the
// server's writes wait for room far longer than one; once its reader stops, the connection ends
// after one time-out without a byte moving. (The test reads the sealed bytes as they come, without
// opening them.)
TEST(DriveShareTest, ASlowDownloadKeepsItsConnectionUntilItsReaderStops) {
  ShareTree tree;
  test_support::ScopedProgramFolders folders(tree.root() / "folders");
  ShareTree::write(tree.root() / "docs" / "big.bin", std::string(2 << 20, 'x'));
  test_support::ServingUser user(tree.root());
  user.give(tree.root() / "docs", tree.root());
  auto [server_socket, client_socket] = test_support::slow_link(256 * 1024);
  ASSERT_TRUE(server_socket && client_socket);
  Server server;
  server.shares = tree.shares();
  server.idle = std::chrono::milliseconds(1000);
  // Ends once the server gives the connection up (or, should the test stop early, once the
  // client's end closes).
  auto serving = std::async(std::launch::async, [&server, socket = std::move(server_socket)]() mutable {
    server.serve()(std::move(socket));
  });
  auto slow = std::make_unique<test_support::SlowReader>(std::move(client_socket), 2048, std::chrono::milliseconds(50));
  test_support::SlowReader& link = *slow;
  const std::uint8_t magic[] = {'Q', 'M', 'R', 'V'};
  ASSERT_TRUE(slow->write_all(magic).ok());
  auto keys = engine::viewer_handshake(*slow, "owner-key");
  ASSERT_TRUE(keys.ok());
  const std::string_view purpose = drive::kDriveSharePurpose;
  ASSERT_TRUE(engine::write_record(keys->viewer_to_host, *slow,
                                   std::span(reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()))
                  .ok());
  engine::SecureStream stream(std::move(slow), std::move(keys->viewer_to_host), std::move(keys->host_to_viewer));
  ReplyReader replies(stream);
  const std::string get = request("GET", "/Docs/big.bin");
  ASSERT_TRUE(stream.write(std::span(reinterpret_cast<const std::uint8_t*>(get.data()), get.size())).ok());
  ASSERT_TRUE(stream.flush().ok());
  auto head = replies.reply_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The first record came with the head; four time-outs of reading the rest as the link allows
  // (more than the server's buffer holds).
  link.pace(true);
  std::uint8_t piece[4096];
  std::size_t got = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       std::chrono::steady_clock::now() < until;) {
    auto n = link.read(piece);
    ASSERT_TRUE(n.ok() && *n > 0) << "the connection ended after " << got << " bytes";
    got += *n;
  }
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Stops reading: the server gives up.
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_THAT(server.log(), ::testing::IsEmpty());
}

TEST(DriveShareTest, RefusalsBeforeServing) {
  ShareTree tree;
  struct Case {
    std::string name;
    std::vector<settings::ShareConf> shares;
    std::string key, purpose;
    bool handshake;  // the peer gets the host's preface
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"no shares", {}, "owner-key", "quillvault-v1", false, {}},
      {"wrong key", tree.shares(), "stranger", "quillvault-v1", true, {std::string(drive::kDriveShareRefusedLine)}},
      {"purpose with a line feed", tree.shares(), "owner-key", "quillvault-v1\n", true, {}},
      {"purpose one character off", tree.shares(), "owner-key", "quillvault-v2", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.shares = c.shares;
    {
      HttpPeer peer(server.serve(), c.key, c.purpose);
      EXPECT_EQ(!peer.handshake_error(), c.handshake);
      peer.send(request("GET", "/Docs/a.txt"));
      EXPECT_FALSE(peer.reply());
    }
    EXPECT_EQ(server.log(), c.log);
  }
}

// A privileged server reaches only what the session's user may reach.
TEST(DriveShareTest, RootServesWithTheSessionUsersRights) {
  if (!test_support::ServingUser::privileged()) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  const fs::path pub = dir.path() / "pub";
  fs::create_directories(pub / "locked");
  ShareTree::write(pub / "open.txt", "open");
  ShareTree::write(pub / "private.txt", "private");
  ShareTree::write(pub / "locked" / "inner.txt", "inner");
  test_support::ServingUser user(dir.path());
  user.give(pub, dir.path());
  // Root's own files in the shared folder stay root's.
  ::chown((pub / "private.txt").c_str(), 0, 0);
  ::chmod((pub / "private.txt").c_str(), 0600);
  ::chown((pub / "locked").c_str(), 0, 0);
  ::chmod((pub / "locked").c_str(), 0700);
  // A write-protected file of root's in the user's writable folder: replacing it needs only the
  // folder's permission, but the file's own decides.
  ShareTree::write(pub / "protected.txt", "root's");
  ::chown((pub / "protected.txt").c_str(), 0, 0);
  ::chmod((pub / "protected.txt").c_str(), 0444);
  // A share of a folder only root may enter.
  fs::create_directories(dir.path() / "root-only");
  ::chmod((dir.path() / "root-only").c_str(), 0700);
  ShareTree::write(dir.path() / "root-only" / "shadow", "root's");

  Server server;
  server.shares = {{"Pub", pub.string(), false}, {"Root", (dir.path() / "root-only").string(), false}};
  HttpPeer peer(server.serve(), "owner-key");
  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/Pub/open.txt", "", 200},      {"GET", "/Pub/private.txt", "", 403},
      {"GET", "/Pub/locked/inner.txt", "", 403}, {"PROPFIND", "/Pub/locked", "", 403},
      {"GET", "/Root/shadow", "", 403},       {"PUT", "/Root/planted", "x", 403},
      {"PUT", "/Pub/new.txt", "new", 201},   {"PUT", "/Pub/protected.txt", "mine", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    peer.send(request(c.method, c.target, c.body));
    auto reply = peer.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  struct stat made {};
  ASSERT_EQ(::stat((pub / "new.txt").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, user.file_owner());
  EXPECT_EQ(ShareTree::read(dir.path() / "root-only" / "shadow"), "root's");
  EXPECT_EQ(ShareTree::read(pub / "protected.txt"), "root's");
  ASSERT_EQ(::stat((pub / "protected.txt").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "root-only" / "planted"));
  // The failures were logged (the log is written with the server's own rights).
  EXPECT_THAT(server.log(), ::testing::Contains(HasSubstr("[drive] GET 실패 (403): ")));
}

// Root serves shares only with a console user's rights other than its own: with nobody on the
// screen, or root there (whose files include the machine's secrets), every connection is refused
// and the log says why.
TEST(DriveShareTest, RootWithoutASessionUserOrWithRootOnTheScreenRefuses) {
  if (!test_support::ServingUser::privileged()) GTEST_SKIP() << "needs root";
  for (const std::string user : {"", "root"}) {
    SCOPED_TRACE(user.empty() ? "nobody on the screen" : user);
    ShareTree tree;
    test_support::ServingUser on_screen(tree.root(), user);
    Server server;
    server.shares = tree.shares();
    HttpPeer peer(server.serve(), "owner-key");
    ASSERT_FALSE(peer.handshake_error());
    peer.send(request("GET", "/Docs/a.txt"));
    EXPECT_FALSE(peer.reply());
    ASSERT_EQ(server.log().size(), 1u);
    EXPECT_THAT(server.log()[0], ::testing::StartsWith(std::string(drive::kDriveShareRefusedLine)));
    if (!user.empty()) {
      EXPECT_THAT(server.log()[0], HasSubstr("root 권한으로 내보내지 않습니다"));
    }
  }
}

// A request body fed by the test through a pipe, as a slow upload's; it ends when the pipe closes.
class PipeBody final : public drive::ByteReader {
 public:
  explicit PipeBody(int fd) : fd_(fd) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return core::errno_error(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

std::set<std::string> temp_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".quillmere-")) names.insert(entry.path().filename().string());
  return names;
}

// One run of the program that uploads a file into a share, in a process of its own (as `user`, when
// given): the test sees its temporary file appear, then lets it finish, or kills the process as a
// crash would.
// Whether a temporaries' journal under `top` names `temp`. A run records an item just after making
// it: killed in between, it leaves an item that no record names, which the next run rightly keeps.
// Tests that kill a run to leave a leftover wait for its record first.
bool journal_names(const fs::path& top, const std::string& temp) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error))
    if (it->path().filename() == "drive-temps.journal" && it->is_regular_file(error)) {
      std::ifstream in(it->path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(temp) != std::string::npos) return true;
    }
  return false;
}

class Upload {
 public:
  Upload(const std::vector<settings::ShareConf>& shares, const std::string& path, const fs::path& folder,
         const test_support::LocalUser* user = nullptr) {
    const std::set<std::string> before = temp_names(folder);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const auto body = [&] {
      ::close(fds[1]);
      drive::load_temp_records([](std::string_view) {});
      drive::ShareStorage storage = drive::shared_folder_list(shares);
      PipeBody reader(fds[0]);
      return storage.write(path, reader, std::nullopt) ? 0 : 1;
    };
    pid_ = test_support::start_as(user, body);
    ::close(fds[0]);
    to_run_ = fds[1];
    send("the first half, ");
    EXPECT_TRUE(test_support::eventually([&] {
      for (const auto& name : temp_names(folder))
        if (!before.contains(name)) temp_ = name;
      return !temp_.empty();
    }));
  }
  ~Upload() {
    if (pid_ > 0) kill();
  }

  // The temporary file's name, as anyone who lists the folder sees it.
  const std::string& temp() const { return temp_; }
  // The rest of the body; the run's exit code.
  int finish() {
    send("the second half");
    ::close(to_run_);
    return wait();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::close(to_run_);
    (void)wait();
  }

 private:
  void send(std::string_view bytes) { EXPECT_EQ(::write(to_run_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int to_run_ = -1;
  std::string temp_;
};

void write_tree(const fs::path& top, uid_t owner, gid_t group) {
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(top / "src" / std::to_string(i % 4));
    ShareTree::write(top / "src" / std::to_string(i % 4) / (std::to_string(i) + ".c"), "file " + std::to_string(i));
  }
  (void)::lchown(top.c_str(), owner, group);
  for (const auto& entry : fs::recursive_directory_iterator(top)) (void)::lchown(entry.path().c_str(), owner, group);
}

int files_left(const fs::path& top) {
  int whole = 0;
  for (int i = 0; i < 20; ++i)
    whole += ShareTree::read(top / "src" / std::to_string(i % 4) / (std::to_string(i) + ".c")) == "file " + std::to_string(i);
  return whole;
}

// The attack on the start-up clean-up: in a team folder that every account may write (0777,
// without the sticky bit), another account lists the folder during the user's upload and renames
// the user's own project tree to the temporary name it saw, or moves a killed run's leftover aside
// and takes its name. The user's next start leaves both trees whole, and still removes its own
// leftover of a killed run.
TEST(DriveShareTest, TheStartUpCleanUpRemovesOnlyWhatTheProgramRecorded) {
  auto victim = test_support::LocalUser::create();
  auto attacker = test_support::LocalUser::create();
  if (!victim || !attacker) GTEST_SKIP() << "needs root to make accounts";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path team = dir.path() / "team", data = dir.path() / "victim-data";
  fs::create_directories(team);
  fs::permissions(team, fs::perms(0777));
  // The victim's data folder, as the program made it on an earlier start.
  fs::create_directories(data / "Quillmere");
  for (const fs::path& folder : {data, data / "Quillmere"}) {
    ASSERT_EQ(::chown(folder.c_str(), victim->uid(), victim->gid()), 0);
    fs::permissions(folder, fs::perms(0700));
  }
  test_support::ScopedEnv victims_folder("LOCALAPPDATA", data.string());
  const std::vector<settings::ShareConf> shares = {{"Team", team.string(), false}};
  write_tree(team / "project", victim->uid(), victim->gid());
  write_tree(team / "thesis", victim->uid(), victim->gid());

  // The victim's first run: one upload that ends well, two killed midway.
  std::string seen;
  {
    Upload upload(shares, "/Team/report.txt", team, victim.get());
    seen = upload.temp();
    EXPECT_EQ(upload.finish(), 0);
  }
  std::string killed[2];
  for (std::string& leftover : killed) {
    Upload upload(shares, "/Team/notes-" + std::to_string(&leftover - killed) + ".txt", team, victim.get());
    leftover = upload.temp();
    EXPECT_TRUE(test_support::eventually([&] { return journal_names(data, leftover); }));
    upload.kill();
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(fs::exists(team / killed[0]) && fs::exists(team / killed[1]));
  EXPECT_EQ(ShareTree::read(team / "report.txt"), "the first half, the second half");

  EXPECT_EQ(attacker->run([&] {
    const bool done = ::rename((team / "project").c_str(), (team / seen).c_str()) == 0 &&
                      ::rename((team / killed[0]).c_str(), (team / "aside").c_str()) == 0 &&
                      ::rename((team / "thesis").c_str(), (team / killed[0]).c_str()) == 0;
    return done ? 0 : 1;
  }), 0);

  // The victim's next start.
  EXPECT_EQ(victim->run([&] {
    drive::load_temp_records([](std::string_view) {});
    return static_cast<int>(platform::remove_unheld_temps(team));
  }), 1);
  EXPECT_EQ(files_left(team / seen), 20);
  EXPECT_EQ(files_left(team / killed[0]), 20);
  EXPECT_TRUE(fs::exists(team / "aside"));
  EXPECT_FALSE(fs::exists(team / killed[1]));
}

// When the service's folder is missing, the key of the temporary names is kept all the same (the
// folder is made): an upload killed in one run is hidden from the next run's listings and removed
// when a share starts serving. A key that cannot be kept is said in the log.
TEST(DriveShareTest, AKilledUploadIsHiddenAndRemovedByTheNextRun) {
  ShareTree tree;
  test_support::ScopedProgramFolders folders(tree.root() / "not-made-yet");
  std::string leftover;
  {
    Upload upload(tree.shares(), "/Docs/upload.bin", tree.root() / "docs");
    leftover = upload.temp();
    EXPECT_TRUE(test_support::eventually([&] { return journal_names(tree.root() / "not-made-yet", leftover); }));
    upload.kill();
  }
  ASSERT_TRUE(fs::exists(tree.root() / "docs" / leftover));

  std::vector<std::string> lines;
  drive::load_temp_records([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_THAT(lines, ElementsAre());
  drive::ShareStorage storage = tree.storage();
  auto listed = storage.list("/Docs");
  ASSERT_TRUE(listed.ok());
  for (const auto& entry : *listed) EXPECT_NE(entry.name, leftover);
  drive::remove_leftover_temps(storage, [](const std::function<void()>& work) { work(); });
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(tree.root() / "docs" / leftover); }));
}

// The next start of the program in a process of its own: its journal read, the share's folder
// cleaned up as a share's start does. The number of items removed.
int next_start_removes(const fs::path& folder) {
  return test_support::run_as(nullptr, [&] {
    drive::load_temp_records([](std::string_view) {});
    return static_cast<int>(platform::remove_unheld_temps(folder));
  });
}

bool is_temp_path(const std::string& path) { return fs::path(path).filename().string().starts_with(".quillmere-"); }

// A run killed at each step of an upload, a copy and a move across file systems, right where an
// item is made under a hidden name, takes its final name or a hidden one, or while a copy's items
// are flushed: the next start leaves no hidden item behind, and the content is where the step left
// it.
TEST(DriveShareTest, ARunKilledAtAnyStepLeavesNothingHidden) {
  ShareTree tree;
  test_support::ScopedProgramFolders folders(tree.root() / "program");
  const fs::path docs = tree.root() / "docs";
  enum class Work { Upload, Copy, MoveAcross };
  enum class Step { Made, Flushed, TakesItsName, StepsAside };
  struct Case {
    std::string name;
    Work work;
    Step step;
    test_support::KillWhen when;
  };
  using test_support::KillWhen;
  const Case cases[] = {
      {"an upload, once its hidden file is made", Work::Upload, Step::Made, KillWhen::After},
      {"an upload, as its file takes the name", Work::Upload, Step::TakesItsName, KillWhen::Before},
      {"an upload, once its file has the name", Work::Upload, Step::TakesItsName, KillWhen::After},
      {"a copy, once its hidden folder is made", Work::Copy, Step::Made, KillWhen::After},
      {"a copy, while its items are flushed", Work::Copy, Step::Flushed, KillWhen::Before},
      {"a copy, as it takes the name", Work::Copy, Step::TakesItsName, KillWhen::Before},
      {"a copy, once it has the name", Work::Copy, Step::TakesItsName, KillWhen::After},
      {"a move, as its source steps aside", Work::MoveAcross, Step::StepsAside, KillWhen::Before},
      {"a move, once its source has stepped aside", Work::MoveAcross, Step::StepsAside, KillWhen::After},
  };
  const std::string final_name[] = {"report.txt", "copy", "moved"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareTree::write(docs / "report.txt", "old report");
    fs::remove_all(docs / "moved");
    fs::remove_all(docs / "copy");
    fs::create_directories(docs / "photos");
    for (int i = 0; i < 5; ++i) ShareTree::write(docs / "photos" / std::to_string(i), "photo " + std::to_string(i));
    const fs::path destination = docs / final_name[static_cast<int>(c.work)];
    const int run = test_support::run_killed_at(
        [&] {
          drive::load_temp_records([](std::string_view) {});
          drive::ShareStorage shares = tree.storage();
          if (c.work == Work::Upload) {
            drive::StringReader body("new report");
            return shares.write("/Docs/report.txt", body, std::nullopt) ? 0 : 1;
          }
          FaultyStorage storage(shares);
          if (c.work == Work::MoveAcross) storage.fail("rename", core::errno_error(EXDEV), "/Docs/photos /Docs/moved");
          drive::StringReader none("");
          const drive::DavRequest request{c.work == Work::Copy ? "COPY" : "MOVE", "/Docs/photos",
                                          {{"Destination", "/Docs/" + destination.filename().string()}}};
          return drive::handle_webdav(request, none, storage, "", {[](std::string_view) {}}).status == 201 ? 0 : 1;
        },
        [&](const test_support::Syscall& call) {
          // The copy's flushes run on threads of their own.
          if (c.step == Step::Flushed) return call.number == SYS_fsync && call.thread != call.process;
          if (c.step == Step::Made) {
            const auto made = call.made();
            return made && is_temp_path(*made) && fs::path(*made).parent_path() == docs;
          }
          const auto renamed = call.renamed();
          if (!renamed) return false;
          if (c.step == Step::TakesItsName) return is_temp_path(renamed->first) && renamed->second == destination.string();
          return renamed->first == (docs / "photos").string() && is_temp_path(renamed->second);
        },
        c.when);
    EXPECT_EQ(run, -1) << "the step never came";
    (void)next_start_removes(docs);
    for (const auto& entry : fs::recursive_directory_iterator(docs))
      if (is_temp_path(entry.path().string())) {
        ADD_FAILURE() << "hidden for good: " << entry.path();
        fs::remove_all(entry.path());
        break;
      }
    const bool done = (c.step == Step::TakesItsName || c.step == Step::StepsAside) && c.when == KillWhen::After;
    switch (c.work) {
      case Work::Upload:
        EXPECT_EQ(ShareTree::read(docs / "report.txt"), done ? "new report" : "old report");
        break;
      case Work::Copy:
        EXPECT_EQ(fs::exists(destination), done);
        for (int i = 0; i < 5 && done; ++i) EXPECT_EQ(ShareTree::read(destination / std::to_string(i)), "photo " + std::to_string(i));
        break;
      case Work::MoveAcross:
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ShareTree::read(destination / std::to_string(i)), "photo " + std::to_string(i));
        EXPECT_EQ(fs::exists(docs / "photos"), !done);
        break;
    }
    for (int i = 0; i < 5 && c.work != Work::MoveAcross; ++i)
      EXPECT_EQ(ShareTree::read(docs / "photos" / std::to_string(i)), "photo " + std::to_string(i));
  }
}

// A member of the access group, who may write in the service's data folder (group-writable and
// sticky, as an install makes it), makes the journal's lock file there before the service's first
// share and holds it locked. The service takes its journal all the same, says so in the log, and
// the records reach the file.
TEST(DriveShareTest, AnotherAccountCannotKeepTheServiceFromItsJournal) {
  auto member = test_support::LocalUser::create();
  if (!member) GTEST_SKIP() << "needs root to make an account";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  test_support::ScopedProgramFolders folders(dir.path());
  const fs::path data = dir.path() / "ProgramData" / "Quillmere";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 0, member->gid()), 0);
  fs::permissions(data, static_cast<fs::perms>(01770));
  const fs::path lock_file = data / "drive-temps.journal.lock";

  const pid_t holder = member->hold_lock(lock_file, O_RDWR | O_CREAT, 0666);
  ASSERT_GT(holder, 0) << "the member could not take the lock";

  std::vector<std::string> lines;
  drive::load_temp_records([&](std::string_view line) { lines.emplace_back(line); });
  platform::record_temp(".quillmere-x.tmp", platform::ItemIdentity{1, 2, 3});
  test_support::LocalUser::end(holder);

  EXPECT_TRUE(journal_names(data, ".quillmere-x.tmp")) << "the member kept the service from its journal";
  EXPECT_THAT(lines, ElementsAre(HasSubstr("uid " + std::to_string(member->uid()))));
  struct stat st {};
  ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The service's folder as an install makes it: root's, the access group's to write, sticky.
fs::path installed_data_folder(const fs::path& program_folders) {
  const fs::path data = program_folders / "ProgramData" / "Quillmere";
  fs::create_directories(data);
  EXPECT_EQ(::chown(data.c_str(), 0, *platform::local_group_id(platform::kAccessGroup)), 0);
  EXPECT_EQ(::chmod(data.c_str(), 03770), 0);
  return data;
}

// Before the service's first start, a member of the access group plants a folder, a link to a file
// of root's or a FIFO under the name of the journal, of its lock or of the temporary names' key, in
// the service's folder. The service puts it out of the way (the folder moved aside whole, anything
// else removed, the link never followed), says so, and keeps its journal: an upload killed in the
// next run is removed at the start after it.
TEST(DriveShareTest, WhatAMemberPlantsAtTheJournalsNamesIsPutOutOfTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  ASSERT_TRUE(platform::create_local_group(platform::kAccessGroup).ok());
  auto member = test_support::LocalUser::create({std::string(platform::kAccessGroup)});
  ASSERT_TRUE(member);
  struct Kind {
    std::string name;
    std::function<bool(const fs::path& at, const fs::path& roots)> plant;
  };
  const Kind kinds[] = {
      {"a folder", [](const fs::path& at, const fs::path&) {
         return ::mkdir(at.c_str(), 0777) == 0 && (std::ofstream(at / "kept") << "the member's").good();
       }},
      {"a link", [](const fs::path& at, const fs::path& roots) { return ::symlink(roots.c_str(), at.c_str()) == 0; }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0666) == 0; }},
  };
  for (const std::string at : {"drive-temps.journal.lock", "drive-temps.journal", "drive-names.key"}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name + " at " + at);
      test_support::TempDir dir;
      fs::permissions(dir.path(), fs::perms(0755));
      test_support::ScopedProgramFolders folders(dir.path());
      const fs::path data = installed_data_folder(dir.path());
      const fs::path roots = dir.path() / "roots", docs = dir.path() / "docs";
      ShareTree::write(roots, "root's");
      fs::permissions(roots, fs::perms(0600));
      fs::create_directories(docs);
      ASSERT_EQ(member->run([&] { return kind.plant(data / at, roots) ? 0 : 1; }), 0);

      EXPECT_EQ(test_support::run_as(nullptr, [&] {
                  std::vector<std::string> lines;
                  drive::load_temp_records([&](std::string_view line) { lines.emplace_back(line); });
                  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
                  return lines.size() == 1 && lines[0].find("uid " + std::to_string(member->uid())) != std::string::npos ? 0 : 1;
                }),
                0)
          << "the service did not say (alone) what it put out of the way";
      std::string leftover;
      {
        Upload upload({{"Docs", docs.string(), false}}, "/Docs/upload.bin", docs);
        leftover = upload.temp();
        EXPECT_TRUE(test_support::eventually([&] { return journal_names(data, leftover); }));
        upload.kill();
      }
      EXPECT_EQ(next_start_removes(docs), 1);
      EXPECT_FALSE(fs::exists(docs / leftover)) << "hidden for good";
      EXPECT_EQ(ShareTree::read(roots), "root's");
      if (kind.name == "a folder") {
        int moved = 0;
        for (const auto& entry : fs::directory_iterator(data))
          moved += entry.path().filename().string().starts_with(at + ".aside-") &&
                   ShareTree::read(entry.path() / "kept") == "the member's";
        EXPECT_EQ(moved, 1) << "the member's folder was not kept aside";
      }
    }
  }
}

// A write of the journal that fails (a full disk, or a flush the disk refuses) is said in the log
// and not counted as done: the next change writes the file whole, the failed one's record in it.
TEST(DriveShareTest, AJournalWriteThatFailsIsSaidAndMendedAtTheNextChange) {
  struct Case {
    std::string name;
    std::vector<long> calls;
    int error;
    std::string said;
  };
  const Case cases[] = {
      {"a record that cannot be written", {__NR_write}, ENOSPC, "파일에 쓰지 못했습니다"},
      {"a flush that fails", {__NR_fsync, __NR_fdatasync}, EIO, "디스크에 내리지 못했습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::ScopedProgramFolders folders(dir.path());
    EXPECT_EQ(test_support::run_as(nullptr, [&] {
                std::mutex mu;
                std::vector<std::string> lines;
                drive::load_temp_records([&](std::string_view line) {
                  std::lock_guard lock(mu);
                  lines.emplace_back(line);
                });
                bool refused = false;
                std::thread([&] {
                  if (!test_support::refuse_calls_on_this_thread(c.calls, c.error)) return;
                  refused = true;
                  platform::record_temp(".quillmere-failed.tmp", platform::ItemIdentity{1, 2, 3});
                }).join();
                if (!refused) return 2;
                platform::record_temp(".quillmere-next.tmp", platform::ItemIdentity{1, 4, 5});
                std::lock_guard lock(mu);
                for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
                const bool said = lines.size() == 2 && lines[0].find(c.said) != std::string::npos &&
                                  lines[1].find("모든 기록을 다시 담았습니다") != std::string::npos;
                return said ? 0 : 1;
              }),
              0)
        << "1: the failure and its mend were not said; 2: no calls could be refused";
    EXPECT_TRUE(journal_names(dir.path(), ".quillmere-failed.tmp")) << "the failed record never reached the file";
    EXPECT_TRUE(journal_names(dir.path(), ".quillmere-next.tmp"));
  }
}

// A journal that cannot be written anew (its rename refused, as by a folder that does not let the
// writer replace the file) keeps taking records, and the rewrite is not tried at every change but
// more and more changes apart, each try said.
TEST(DriveShareTest, ARewriteThatFailsIsTriedAgainSeldom) {
  test_support::TempDir dir;
  test_support::ScopedProgramFolders folders(dir.path());
  const std::string padding(200, 'p');
  EXPECT_EQ(test_support::run_as(nullptr, [&] {
              std::mutex mu;
              int tries = 0;
              drive::load_temp_records([&](std::string_view line) {
                std::lock_guard lock(mu);
                tries += line.find("새로 쓰지 못했습니다") != std::string_view::npos;
              });
              bool refused = false;
              // Some 450 bytes a change: the file is due for a rewrite from about the 150th on.
              std::thread([&] {
                if (!test_support::refuse_calls_on_this_thread({__NR_rename, __NR_renameat, __NR_renameat2}, EPERM)) return;
                refused = true;
                for (std::uint64_t i = 0; i < 600; ++i) {
                  const std::string name = ".quillmere-" + padding + "-" + std::to_string(i) + ".tmp";
                  platform::record_temp(name, platform::ItemIdentity{1, 100 + i, 1});
                  platform::forget_temp(name);
                }
              }).join();
              std::lock_guard lock(mu);
              std::fprintf(stderr, "rewrites tried: %d\n", tries);
              return !refused ? 2 : tries >= 1 && tries <= 12 ? 0 : 1;
            }),
            0)
      << "1: the failed rewrite was not said, or was tried at (nearly) every change; 2: no calls could be refused";
  EXPECT_TRUE(journal_names(dir.path(), padding + "-599.tmp")) << "the journal stopped taking records";
}

// The descriptors open in this process, counted through `fds` (its /proc/self/fd, held open).
std::size_t open_descriptors(DIR* fds) {
  ::rewinddir(fds);
  std::size_t n = 0;
  while (::readdir(fds)) ++n;
  return n;
}

// Six COPYs of a tree of many small files at once, in a process whose hard limit is 4,096
// descriptors, on a disk slow to flush: the copies hold the files they made open until each is
// flushed, and they share one bound on them, so none fails for want of descriptors that the others
// hold. (The disk takes no flush of the copies until they have made what they may hold.)
TEST(DriveShareTest, CopiesAtOnceShareOneBoundOnTheDescriptorsTheyHold) {
  constexpr int kCopies = 6, kFiles = 1100;
  ShareTree tree;
  test_support::ScopedProgramFolders folders(tree.root() / "program");
  const fs::path docs = tree.root() / "docs";
  for (int i = 0; i < kFiles; ++i) {
    if (i < 10) fs::create_directories(docs / "many" / std::to_string(i));
    ShareTree::write(docs / "many" / std::to_string(i % 10) / std::to_string(i), "file " + std::to_string(i));
  }
  test_support::ServingUser user(tree.root());
  user.give(docs, tree.root());
  EXPECT_EQ(test_support::run_as(nullptr, [&] {
              const rlimit limit{4096, 4096};
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
              DIR* fds = ::opendir("/proc/self/fd");
              test_support::HeldFlushes disk(docs);
              if (!fds || !disk.hold_on_this_thread()) return 101;
              Server server;
              server.shares = tree.shares();
              std::atomic<int> failed{0};
              std::vector<std::thread> copies;
              for (int c = 0; c < kCopies; ++c)
                copies.emplace_back([&, c] {
                  HttpPeer peer(server.serve(), "owner-key");
                  peer.send(copy_request("/Docs/many", "/Docs/copy-" + std::to_string(c)));
                  const auto reply = peer.reply();
                  if (reply && reply->status == 201) return;
                  std::fprintf(stderr, "COPY %d: %d\n", c, reply ? reply->status : 0);
                  ++failed;
                });
              // The copies have made all they may hold once the count stays the same for a while.
              for (std::size_t same = 0, last = 0; same < 10;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const std::size_t now = open_descriptors(fds);
                same = now == last ? same + 1 : 0;
                last = now;
              }
              disk.let_go();
              for (auto& copy : copies) copy.join();
              for (const auto& line : server.log()) std::fprintf(stderr, "%s\n", line.c_str());
              return failed.load();
            }),
            0)
      << "the number of COPYs that failed";
  for (int c = 0; c < kCopies; ++c) {
    std::size_t copied = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(docs / ("copy-" + std::to_string(c)), error), end; !error && it != end;
         it.increment(error))
      copied += it->is_regular_file();
    EXPECT_EQ(copied, static_cast<std::size_t>(kFiles));
  }
}

TEST(DriveShareTest, AKeyThatCannotBeKeptIsSaid) {
  test_support::TempDir dir;
  ShareTree::write(dir.path() / "a-file", "");
  test_support::ScopedProgramFolders nowhere(dir.path() / "a-file");
  std::vector<std::string> lines;
  drive::load_temp_records([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_THAT(lines, ElementsAre(::testing::StartsWith("[drive] 임시 항목의 기록을 둘 폴더를 만들지 못해")));
}

}  // namespace
}  // namespace drive_test
