#include "update/crash_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <thread>

#include "core/sha256.h"
#include "fakes/release/faulty_file_system.h"
#include "platform/file_util.h"
#include "settings/config_store.h"
#include "support/temp_env.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(StartCounterText, Reading) {
  using Counter = std::optional<StartCounter>;
  const struct {
    std::string text;
    Counter expected;
  } cases[] = {
      {"abc 3", StartCounter{"abc", 3}},
      {"abc\n3", StartCounter{"abc", 3}},
      {"  abc \t\r\n +3  ", StartCounter{"abc", 3}},
      {"abc\xE3\x80\x80" "3", StartCounter{"abc", 3}},  // U+3000 is white space too
      {"abc 3 and more words", StartCounter{"abc", 3}},
      {"abc 4294967295", StartCounter{"abc", 4294967295u}},
      {"abc 4294967296", std::nullopt},
      {"abc -3", std::nullopt},
      {"abc 3.0", std::nullopt},
      {"abc three", std::nullopt},
      {"abc ++3", std::nullopt},
      {"abc +", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_start_counter(c.text), c.expected);
  }
}

// A program file and its folders in a temporary folder; restarts and exits are recorded.
class CrashGuard : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv lad_{"LOCALAPPDATA", (dir_.path() / "lad").string()};
  ScopedEnv ad_{"APPDATA", (dir_.path() / "ad").string()};
  ScopedEnv pd_{"ProgramData", (dir_.path() / "pd").string()};
  fs::path bin_ = dir_.path() / "bin";
  fs::path program_ = bin_ / "quillmere.exe";
  fs::path skel_ = bin_ / "quillmere.exe.skel";
  fs::path counters_ = dir_.path() / "lad" / "Quillmere";
  const std::string bad_ = "new build that crashes";
  const std::string good_ = "older build that ran";
  const std::string bad_hash_ = core::sha256_hex(bad_);
  fakes::FaultyFileSystem files_;
  bool relaunch_ok_ = true;
  std::vector<std::vector<std::string>> relaunches_;
  std::vector<int> exits_;
  GuardPlaces places_{program_, &files_,
                      [this](const std::vector<std::string>& args) {
                        relaunches_.push_back(args);
                        return relaunch_ok_;
                      },
                      [this](int code) { exits_.push_back(code); }};

  void SetUp() override {
    fs::create_directories(bin_);
    put(program_, bad_);
  }
  static void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  static std::optional<std::string> read(const fs::path& file) {
    auto text = platform::read_file(file);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  std::optional<std::string> counter(unsigned slot) { return read(counters_ / ("cc" + std::to_string(slot) + ".txt")); }
  std::string block_hash() {
    return settings::load_config().update_block_hash;
  }
};

TEST_F(CrashGuard, CountsStartsAndRestoresAtTheFourth) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // cc0.txt
    std::optional<std::string> skel;
    std::optional<std::string> after;  // cc0.txt
    bool restored;
  };
  const std::string h = bad_hash_;
  std::string upper = h;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"first start", std::nullopt, good_, h + " 1", false},
      {"another file's counter", "0123 7", good_, h + " 1", false},
      {"hash in capitals", upper + " 3", good_, h + " 1", false},
      {"third start", h + " 2", good_, h + " 3", false},
      {"fourth start", h + " 3", good_, std::nullopt, true},
      {"fourth start, no copy", h + " 3", std::nullopt, h + " 4", false},
      {"fifth start, the copy is this file", h + " 4", bad_, h + " 5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(program_, bad_);
    fs::remove(skel_);
    if (c.skel) put(skel_, *c.skel);
    fs::remove_all(counters_);
    if (c.before) put(counters_ / "cc0.txt", *c.before);
    put(counters_ / "cc1.txt", "other slot");
    put(counters_ / "cc2.txt", "no one's");
    relaunches_.clear();
    exits_.clear();

    crash_guard(0, {"--tray", "x"}, places_);

    EXPECT_EQ(counter(0), c.after);
    EXPECT_EQ(read(program_), c.restored ? good_ : bad_);
    if (c.restored) {
#ifndef _WIN32  // Windows keeps no mode bits
      struct stat st;
      ASSERT_EQ(::stat(program_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
      EXPECT_EQ(block_hash(), bad_hash_);
      // Every slot starts counting afresh; the bad file waits under its retired name.
      EXPECT_EQ(counter(1), std::nullopt);
      EXPECT_EQ(counter(2), std::nullopt);
      EXPECT_EQ(read(bin_ / "quillmere.exe.old"), bad_);
      EXPECT_EQ(relaunches_, (std::vector<std::vector<std::string>>{{"--tray", "x"}}));
      EXPECT_EQ(exits_, std::vector<int>{0});
    } else {
      EXPECT_EQ(counter(1), "other slot");
      EXPECT_TRUE(relaunches_.empty());
      EXPECT_TRUE(exits_.empty());
    }
    EXPECT_FALSE(fs::exists(bin_ / "quillmere.exe.old.restore"));
  }
}

TEST_F(CrashGuard, ProgramLockedAgainstRenamingStaysInPlace) {
  put(skel_, good_);
  put(counters_ / "cc1.txt", bad_hash_ + " 3");
  files_.fail(fakes::FaultyFileSystem::Op::Rename, "quillmere.exe", EACCES, -1);
  files_.fail(fakes::FaultyFileSystem::Op::Link, "quillmere.exe", EACCES, -1);
  crash_guard(1, {"--host-service"}, places_);
  EXPECT_EQ(read(program_), bad_);
  EXPECT_EQ(counter(1), bad_hash_ + " 4");
  EXPECT_EQ(block_hash(), "");
  EXPECT_TRUE(exits_.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bin_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"quillmere.exe", "quillmere.exe.skel"}));
}

TEST_F(CrashGuard, FailedRestartKeepsTheRestoredFileAndCountsTheBadOne) {
  put(skel_, good_);
  put(counters_ / "cc0.txt", bad_hash_ + " 3");
  relaunch_ok_ = false;
  crash_guard(0, {}, places_);
  EXPECT_EQ(read(program_), good_);
  EXPECT_EQ(block_hash(), bad_hash_);
  EXPECT_EQ(counter(0), bad_hash_ + " 4");
  EXPECT_TRUE(exits_.empty());
}

TEST_F(CrashGuard, CleanPointRefreshesTheLastKnownGoodCopy) {
  const fs::path part = bin_ / "quillmere.exe.skel.part";
  // A first clean point makes the copy.
  put(counters_ / "cc0.txt", bad_hash_ + " 2");
  mark_clean_exit(0, places_);
  EXPECT_EQ(counter(0), std::nullopt);
  EXPECT_EQ(read(skel_), bad_);
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st;
  ASSERT_EQ(::stat(skel_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  EXPECT_FALSE(fs::exists(part));

  // The copy already equals the program: only the counter goes.
  const auto copied_at = fs::last_write_time(skel_);
  put(counters_ / "cc0.txt", bad_hash_ + " 1");
  mark_clean_exit(0, places_);
  EXPECT_EQ(counter(0), std::nullopt);
  EXPECT_EQ(fs::last_write_time(skel_), copied_at);

  // An unreadable program file: only the counter goes.
  put(skel_, good_);
  fs::remove(program_);
  put(counters_ / "cc0.txt", bad_hash_ + " 1");
  mark_clean_exit(0, places_);
  EXPECT_EQ(counter(0), std::nullopt);
  EXPECT_EQ(read(skel_), good_);
  EXPECT_FALSE(fs::exists(part));
}

// An update put a new file at the program path after this process started: that file has never
// run, so it must not become the last-known-good copy.
TEST_F(CrashGuard, CleanPointAfterAnUpdateKeepsTheCopy) {
  put(skel_, good_);
  crash_guard(0, {}, places_);
  ASSERT_EQ(counter(0), bad_hash_ + " 1");
  put(program_, "the update, not started yet");
  mark_clean_exit(0, places_);
  EXPECT_EQ(counter(0), std::nullopt);
  EXPECT_EQ(read(skel_), good_);
}

// The node service's clean point on a timer, whether or not it ever reaches the server.
TEST_F(CrashGuard, CleanPointTimer) {
  crash_guard(1, {}, places_);
  ASSERT_EQ(counter(1), bad_hash_ + " 1");
  GuardPlaces real_files = places_;
  real_files.files = nullptr;  // the thread may outlive this test's fake
  spawn_clean_exit_timer(1, std::chrono::milliseconds(10), real_files);
  for (int i = 0; i < 3000 && read(skel_) != bad_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(skel_), bad_);
  EXPECT_EQ(counter(1), std::nullopt);
}

// Without LOCALAPPDATA the counters lie in the user's private folder of the temporary folder, and a
// link at a counter's name is never written through.
#ifndef _WIN32  // TMPDIR, POSIX modes and links: the Linux side
TEST_F(CrashGuard, CountersWithoutLocalAppData) {
  ScopedEnv no_local("LOCALAPPDATA", std::string());
  ScopedEnv tmp("TMPDIR", dir_.path().string());
  crash_guard(0, {}, places_);
  const fs::path own = dir_.path() / "Quillmere";
  EXPECT_EQ(read(own / "cc0.txt"), bad_hash_ + " 1");
  struct stat st;
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  put(dir_.path() / "victim", "keep me");
  fs::remove(own / "cc1.txt");
  fs::create_symlink(dir_.path() / "victim", own / "cc1.txt");
  crash_guard(1, {}, places_);
  EXPECT_EQ(read(dir_.path() / "victim"), "keep me");
}
#endif

}  // namespace
}  // namespace update
