#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_util.h"
#include "service/state_files.h"
#include "service_env.h"
#include "support/local_user.h"

namespace {

namespace fs = std::filesystem;
using service::ServiceStatus;

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    service::set_helper_slot(0, "");
    service::set_helper_slot(1, "");
  }
  std::uint64_t now() const { return service::now_stamp(clock_); }
  void write(const char* name, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(machine_.file(name), text).ok());
  }

  service_test::MachineFolders machine_;
  core::FakeClock clock_;
};

TEST_F(StateFiles, ReadServiceStatus) {
  const std::string stamp = std::to_string(now() - 42'500);
  struct Case {
    const char* name;
    std::string text;
    std::optional<ServiceStatus> expected;
  } cases[] = {
      {"three lines", stamp + "\n콘솔 세션 1 · 화면 도우미 없음\n호스팅 꺼짐", ServiceStatus{42, "콘솔 세션 1 · 화면 도우미 없음", "호스팅 꺼짐"}},
      {"blanks around the number", " \t" + stamp + " \nh\ns", ServiceStatus{42, "h", "s"}},
      {"one plus sign", "+" + stamp + "\nh\ns", ServiceStatus{42, "h", "s"}},
      {"one line only", stamp, ServiceStatus{42, "", ""}},
      {"CR LF endings", stamp + "\r\nh\r\ns\r\nmore", ServiceStatus{42, "h", "s"}},
      {"a future stamp is 0 s old", std::to_string(now() + 10'000) + "\nh\ns", ServiceStatus{0, "h", "s"}},
      {"minus sign", "-" + stamp + "\nh\ns", std::nullopt},
      {"two plus signs", "++" + stamp, std::nullopt},
      {"letter among the digits", "17a5\nh\ns", std::nullopt},
      {"above 64 bits", "18446744073709551616\nh\ns", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not UTF-8", stamp + "\n\xff\xfe\ns", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("service.status", c.text);
    EXPECT_EQ(service::read_service_status(clock_), c.expected);
  }
  EXPECT_EQ(service::parse_stamp("18446744073709551615").value(), UINT64_MAX);
  fs::remove(machine_.file("service.status"));
  EXPECT_FALSE(service::read_service_status(clock_).has_value());
}

// A stamp in the future (a member of the access group may write one) is stale, never alive.
TEST_F(StateFiles, HelperAliveForFifteenSeconds) {
  struct Case {
    std::string text;
    bool alive;
  } cases[] = {{std::to_string(now() - 14'999), true},  {std::to_string(now() - 15'000), false},
               {std::to_string(now() + 10'000), false}, {std::to_string(now() + 1), false},
               {" +" + std::to_string(now()) + "\n", true},
               {"-" + std::to_string(now()), false},    {"abc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("host-session.alive", c.text);
    EXPECT_EQ(service::screen_helper_alive(clock_), c.alive);
  }
  fs::remove(machine_.file("host-session.alive"));
  EXPECT_FALSE(service::screen_helper_alive(clock_));
}

TEST_F(StateFiles, WrittenStatusCarriesTheHelperLine) {
  EXPECT_EQ(service::screen_helper_line(clock_), "화면 도우미 없음");
  service::write_host_session_alive(clock_);
  service::set_helper_slot(1, "도우미 시작함 (pid 7)");
  EXPECT_EQ(service::screen_helper_line(clock_), "도우미 시작함 (pid 7) · 화면 도우미 실행 중");
  service::set_helper_slot(0, "콘솔 세션 1 · 로그인 화면");
  service::write_service_status("서버 연결 정상", clock_);
  EXPECT_EQ(platform::read_file(machine_.file("service.status")).value(),
            std::to_string(now()) + "\n콘솔 세션 1 · 로그인 화면 · 도우미 시작함 (pid 7) · 화면 도우미 실행 중\n서버 연결 정상");
  clock_.advance(std::chrono::seconds(20));
  EXPECT_EQ(service::read_service_status(clock_)->age_secs, 20u);
  EXPECT_EQ(service::screen_helper_line(clock_), "콘솔 세션 1 · 로그인 화면 · 도우미 시작함 (pid 7) · 화면 도우미 없음");
}

TEST_F(StateFiles, LinksPlantedUnderTheNamesAreReplacedNotFollowed) {
  auto target = machine_.root() / "system-file";
  ASSERT_TRUE(platform::write_file_atomic(target, "precious", 0600).ok());
  for (const char* name : {"service.status", "host-session.alive", "install.result", "setup.json"})
    fs::create_symlink(target, machine_.file(name));
  service::write_service_status("x", clock_);
  service::write_host_session_alive(clock_);
  ASSERT_TRUE(service::write_state_file(machine_.file("install.result"), "OK").ok());
  ASSERT_TRUE(service::write_state_file(machine_.file("setup.json"), "{}").ok());
  EXPECT_EQ(platform::read_file(target).value(), "precious");
  for (const char* name : {"service.status", "host-session.alive", "install.result", "setup.json"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::lstat(machine_.file(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(service::read_service_status(clock_)->status_text, "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(machine_.data_dir()), fs::directory_iterator()), 4);
}

// The privileged readers refuse a link planted under a state file's name: what it points to is
// never read as the file.
TEST_F(StateFiles, LinksPlantedUnderTheNamesAreNotRead) {
  auto fresh = machine_.root() / "fresh";
  ASSERT_TRUE(platform::write_file_atomic(fresh, std::to_string(now()) + "\nh\ns", 0644).ok());
  for (const char* name : {"service.status", "host-session.alive", "install.result"})
    fs::create_symlink(fresh, machine_.file(name));
  EXPECT_FALSE(service::screen_helper_alive(clock_));
  EXPECT_FALSE(service::read_service_status(clock_).has_value());
  EXPECT_FALSE(service::read_state_file(machine_.file("install.result")).ok());
}

// Root's own file says nothing either where another account may change it: one the group may
// write, or one linked under a second name (by anyone, where the kernel allows linking files one
// cannot write).
TEST_F(StateFiles, RootFilesOthersMayChangeAreNotRead) {
  const std::string text = std::to_string(now()) + "\nh\ns";
  ASSERT_TRUE(platform::write_file_atomic(machine_.file("service.status"), text, 0664).ok());
  ASSERT_TRUE(platform::write_file_atomic(machine_.file("host-session.alive"), std::to_string(now()), 0644).ok());
  fs::create_hard_link(machine_.file("host-session.alive"), machine_.root() / "elsewhere");
  EXPECT_FALSE(service::read_service_status(clock_).has_value());
  EXPECT_FALSE(service::screen_helper_alive(clock_));
  fs::remove(machine_.root() / "elsewhere");
  ASSERT_EQ(::chmod(machine_.file("service.status").c_str(), 0644), 0);
  EXPECT_TRUE(service::read_service_status(clock_).has_value());
  EXPECT_TRUE(service::screen_helper_alive(clock_));
}

// A member of the access group may write into the data folder: a fresh stamp of its own there is
// no screen helper, and a status of its own no report of the service.
TEST_F(StateFiles, FilesOfAnotherAccountAreNotTheService) {
  auto member = test_support::LocalUser::create();
  if (!member) GTEST_SKIP() << "needs root and useradd to write as another account";
  for (fs::path p = machine_.data_dir(); p != machine_.root().parent_path(); p = p.parent_path())
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chown(machine_.data_dir().c_str(), 0, member->gid()), 0);
  ASSERT_EQ(::chmod(machine_.data_dir().c_str(), 02770), 0);
  const std::string stamp = std::to_string(now());
  for (const char* name : {"host-session.alive", "service.status"}) {
    const std::string path = machine_.file(name).string();
    ASSERT_EQ(member->run([&] {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      const std::string text = stamp + "\nh\ns";
      return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }), 0) << name;
  }
  EXPECT_FALSE(service::screen_helper_alive(clock_));
  EXPECT_FALSE(service::read_service_status(clock_).has_value());
}

}  // namespace
