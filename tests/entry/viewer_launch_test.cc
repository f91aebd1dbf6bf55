// launch_viewer starts the quillmere.exe beside the running program (here a stand-in that sleeps)
// with the viewer command line; running_viewers finds it by that command line. The session token
// and the access key are in the viewer's environment, which only its user can read, and nowhere in
// its command line, which every local user can read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "viewer/links.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/local_user.h"

namespace {

TEST(ViewerLaunch, CommandLineEnvironmentAndRunningViewers) {
  auto exe = viewer::viewer_exe_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->parent_path(), platform::program_path().parent_path());
  viewer::ReceiveSettings r;
  ASSERT_TRUE(viewer::launch_viewer("http://s:1", "tok-SECRET-1", "NODE42", "key-SECRET-2", r, "me", 1).ok());

  std::vector<std::string> argv;
  pid_t pid = 0;
  for (int i = 0; i < 1000 && argv.empty(); ++i) {
    for (const auto& p : platform::list_processes().value())
      if (p.exe == *exe && p.argv.size() > 2 && p.argv[2] == "NODE42") {
        argv = p.argv;
        pid = p.pid;
      }
    if (argv.empty()) ::usleep(10000);
  }
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            viewer::viewer_arguments("http://s:1", "NODE42", r, "me", 1));
  for (const auto& arg : argv) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << arg;

  auto environ = platform::read_file("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_TRUE(environ.ok()) << environ.error().message;
  const std::string env = std::string(1, '\0') + *environ;
  EXPECT_NE(env.find(std::string("\0QUILLMERE_SESSION=tok-SECRET-1\0", 32)), std::string::npos);
  EXPECT_NE(env.find(std::string("\0QUILLMERE_SECRET=key-SECRET-2\0", 31)), std::string::npos);

  auto viewers = viewer::running_viewers();
  ASSERT_TRUE(viewers.has_value());
  EXPECT_EQ(viewers->count("NODE42"), 1u);
  ::kill(pid, SIGTERM);
}

// Another user's viewer of a node is not this user's control session.
TEST(ViewerLaunch, AnotherUsersViewerIsNotCounted) {
  auto other = test_support::LocalUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd";
  const std::string exe = viewer::viewer_exe_path().value().string();
  const pid_t pid = other->start([&] {
    ::execl(exe.c_str(), exe.c_str(), "--view", "OTHERS7", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(pid, 0);
  bool listed = false;
  for (int i = 0; i < 1000 && !listed; ++i) {
    for (const auto& p : platform::list_processes().value())
      listed = listed || (p.pid == pid && p.argv.size() > 2 && p.argv[2] == "OTHERS7");
    if (!listed) ::usleep(10000);
  }
  EXPECT_TRUE(listed);
  auto viewers = viewer::running_viewers();
  ASSERT_TRUE(viewers.has_value());
  EXPECT_EQ(viewers->count("OTHERS7"), 0u);
  ::kill(pid, SIGTERM);
  (void)platform::wait_process(pid);
}

}  // namespace
