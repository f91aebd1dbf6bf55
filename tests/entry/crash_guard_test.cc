// The crash guard end to end: a copy of the program whose node-service starts have crashed three
// times, with an older build as its last-known-good copy beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "core/sha256.h"
#include "core/unique_fd.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "settings/config.h"
#include "support/run_program.h"
#include "support/temp_env.h"
#include "update/release_settings.h"

namespace {

namespace fs = std::filesystem;

class CrashGuardRun : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path program_ = bin_ / "quillmere.exe";
  fs::path counters_ = dir_.path() / "lad" / "Quillmere";
  std::string new_bytes_;
  std::string old_bytes_;

  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(counters_);
    new_bytes_ = platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX}).value();
    // An older build: the same program with other bytes at its end still runs.
    old_bytes_ = new_bytes_ + std::string(4096, '\0') + "older build";
    ASSERT_TRUE(platform::write_file_atomic(program_, new_bytes_, 0755).ok());
    ASSERT_TRUE(platform::write_file_atomic(bin_ / "quillmere.exe.skel", old_bytes_, 0644).ok());
    write_counter(1, core::sha256_hex(new_bytes_) + " 3");
  }

  void write_counter(int slot, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(counters_ / ("cc" + std::to_string(slot) + ".txt"), text).ok());
  }
  std::optional<std::string> counter(int slot) {
    auto text = platform::read_file(counters_ / ("cc" + std::to_string(slot) + ".txt"));
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  platform::SpawnOptions env() {
    platform::SpawnOptions o;
    o.env["LOCALAPPDATA"] = (dir_.path() / "lad").string();
    o.env["APPDATA"] = (dir_.path() / "ad").string();
    o.env["ProgramData"] = (dir_.path() / "pd").string();
    o.env["ProgramFiles"] = (dir_.path() / "pf").string();
    o.env["TMPDIR"] = dir_.path().string();
    o.env["QUILLMERE_SCM_CHANNEL"] = std::nullopt;
    o.env["QUILLMERE_TEST_KILL_AT"] = std::nullopt;
    o.env["QUILLMERE_RELAUNCH"] = std::nullopt;
    o.env["DISPLAY"] = std::nullopt;
    return o;
  }
  test_support::RunResult run(const std::vector<std::string>& args, platform::SpawnOptions o) {
    return test_support::run_program(program_, args, std::move(o), dir_.path() / "err.txt");
  }
  std::string service_log() const {
    return platform::read_file(dir_.path() / "pd" / "Quillmere" / "quillmere.log").value_or("");
  }
  // A node-service start from a shell whose restore starts the restored program in its place:
  // that one runs the node service in the foreground, so it is ended once its loop has begun.
  // Gives the first process's exit code.
  int run_restoring_start() {
    auto first = platform::spawn_process(program_, {"--host-service"}, env());
    if (!first) return -1;
    const int code = platform::wait_process(*first).value_or(-1);
    EXPECT_TRUE(test_support::eventually([&] {
      return service_log().find("[host-service] 시작 (하트비트 30초마다") != std::string::npos &&
             counter(1) == core::sha256_hex(old_bytes_) + " 1";
    })) << service_log();
    if (auto processes = platform::list_processes())
      for (const auto& p : *processes)
        if (p.exe == program_ && p.pid != ::getpid()) {
          ::kill(p.pid, SIGKILL);
          (void)platform::wait_process(p.pid);
        }
    return code;
  }
  std::string block_hash() {
    auto text = platform::read_file(dir_.path() / "ad" / "Quillmere" / "config.json");
    if (!text) return "<no settings>";
    auto config = settings::read_config_json(*text);
    return config ? config->update_block_hash : "<unreadable>";
  }
  void expect_restored() {
    EXPECT_EQ(platform::read_file(program_, {.max_bytes = UINT64_MAX}).value_or(""), old_bytes_);
    struct stat st;
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(block_hash(), core::sha256_hex(new_bytes_));
  }
};

TEST_F(CrashGuardRun, FourthStartFromAShellRestoresAndStartsTheRestoredProgram) {
  EXPECT_EQ(run_restoring_start(), 0);
  expect_restored();
  // The restored program started in its place and counted its own first start; no counter names
  // the replaced file any more.
  EXPECT_EQ(counter(1), core::sha256_hex(old_bytes_) + " 1");
  EXPECT_EQ(counter(0), std::nullopt);
}

TEST_F(CrashGuardRun, UnderTheServiceManagerTheRestoreEndsWithStatusOne) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  core::UniqueFd ours(pair[0]), channel(pair[1]);
  auto o = env();
  o.env["QUILLMERE_SCM_CHANNEL"] = std::to_string(channel.get());
  o.keep_fds = {channel.get()};
  auto r = run({"--host-service"}, o);
  EXPECT_EQ(r.code, 1);
  expect_restored();
  // Nothing was started: the service manager restarts the service itself.
  EXPECT_EQ(counter(1), std::nullopt);
  EXPECT_EQ(r.err, "");
}

TEST_F(CrashGuardRun, KilledInTheMiddleOfARestoreLeavesAProgramThatStarts) {
  if (!QM_TEST_HOOKS) GTEST_SKIP() << "a release build has no kill points";
  auto o = env();
  o.env["QUILLMERE_TEST_KILL_AT"] = "guard-restore";
  auto killed = run({"--host-service"}, o);
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_EQ(platform::read_file(program_, {.max_bytes = UINT64_MAX}).value_or(""), new_bytes_);

  // The program still starts; its clean-up removes what the restore left.
  auto started = run({"--provision"}, env());
  EXPECT_EQ(started.code, 1);
  EXPECT_THAT(started.err, ::testing::HasSubstr("사용법: quillmere --provision"));
  EXPECT_FALSE(fs::exists(bin_ / "quillmere.exe.old.restore"));

  // The count was not touched, so the next service start restores.
  EXPECT_EQ(run_restoring_start(), 0);
  expect_restored();
}

}  // namespace
