#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "support/local_user.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;

// The Windows names win when set; set but empty or not text gives nothing; unset gives the Linux
// equivalent, and the home-based ones nothing without HOME.
TEST(KnownFolders, WindowsNamesFirstThenLinuxDefaults) {
  using Dir = std::optional<fs::path>;
  struct Case {
    const char* home;
    const char* variable;  // the value of the Windows variable, nullptr for unset
    Dir program_data, app_data, local_app_data;
  };
  const Case cases[] = {
      {"/home/u", "/x/y", fs::path("/x/y"), fs::path("/x/y"), fs::path("/x/y")},
      {"/home/u", nullptr, fs::path("/var/lib"), fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
      {nullptr, nullptr, fs::path("/var/lib"), std::nullopt, std::nullopt},
      {"/home/u", "\xFF\xFE", std::nullopt, std::nullopt, std::nullopt},
      {"/home/u", "", std::nullopt, std::nullopt, std::nullopt},
  };
  test_support::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  test_support::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(no home)") + " " + (c.variable ? c.variable : "(unset)"));
    auto value = c.variable ? std::optional<std::string>(c.variable) : std::nullopt;
    test_support::ScopedEnv home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    test_support::ScopedEnv pd("ProgramData", value);
    test_support::ScopedEnv ad("APPDATA", value);
    test_support::ScopedEnv lad("LOCALAPPDATA", value);
    EXPECT_EQ(platform::program_data_dir(), c.program_data);
    EXPECT_EQ(platform::app_data_dir(), c.app_data);
    EXPECT_EQ(platform::local_app_data_dir(), c.local_app_data);
  }
  {
    test_support::ScopedEnv config("XDG_CONFIG_HOME", std::string("/xdg/config"));
    test_support::ScopedEnv ad("APPDATA", std::nullopt);
    EXPECT_EQ(platform::app_data_dir(), fs::path("/xdg/config"));
  }
  test_support::ScopedEnv pf("ProgramFiles", std::nullopt);
  EXPECT_EQ(platform::program_files_dir(), fs::path("/opt"));
  test_support::ScopedEnv computer("COMPUTERNAME", std::nullopt);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(platform::computer_name(), std::string(host));
  EXPECT_FALSE(platform::program_path().empty());
}

// The per-user folder in the shared temporary folder: "Quillmere" when it is ours alone, else the
// uid-named one; a folder others can open, one of another owner or a link is never used.
TEST(KnownFolders, PrivateTemporaryFolder) {
  const std::string by_uid = "Quillmere-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp)> plant;
    std::optional<std::string> expected;
  };
  const auto link_to_elsewhere = [](const fs::path& at) {
    fs::create_directories(at.parent_path() / "elsewhere");
    fs::create_directory_symlink(at.parent_path() / "elsewhere", at);
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, "Quillmere"},
      {"ours already", [](const fs::path& t) { ::mkdir((t / "Quillmere").c_str(), 0700); }, "Quillmere"},
      {"open to others", [](const fs::path& t) { fs::create_directory(t / "Quillmere"); ::chmod((t / "Quillmere").c_str(), 0755); },
       by_uid},
      {"another owner", [](const fs::path& t) {
         ::mkdir((t / "Quillmere").c_str(), 0700);
         if (::chown((t / "Quillmere").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) ::chmod((t / "Quillmere").c_str(), 0750);
       }, by_uid},
      {"a link", [&](const fs::path& t) { link_to_elsewhere(t / "Quillmere"); }, by_uid},
      {"a file", [](const fs::path& t) { std::ofstream(t / "Quillmere") << "x"; }, by_uid},
      {"both taken", [&](const fs::path& t) { link_to_elsewhere(t / "Quillmere"); std::ofstream(t / by_uid) << "x"; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
    c.plant(dir.path());
    auto got = platform::private_temp_dir();
    EXPECT_EQ(got, c.expected ? std::optional<fs::path>(dir.path() / *c.expected) : std::nullopt);
    if (!got) continue;
    struct stat st;
    ASSERT_EQ(::lstat(got->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The data folder comes first; the temporary one only without it.
  test_support::TempDir dir;
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  {
    test_support::ScopedEnv lad("LOCALAPPDATA", (dir.path() / "lad").string());
    EXPECT_EQ(platform::user_data_dir(), dir.path() / "lad" / "Quillmere");
    EXPECT_FALSE(fs::exists(dir.path() / "lad"));
  }
  test_support::ScopedEnv lad("LOCALAPPDATA", std::string());
  EXPECT_EQ(platform::user_data_dir(), dir.path() / "Quillmere");
}

TEST(FileUtil, AtomicWriteReplacesAndKeepsNoTemporaries) {
  test_support::TempDir dir;
  auto file = dir.path() / "a" / "b.json";
  ASSERT_TRUE(platform::create_dirs(file.parent_path(), 0700).ok());
  struct stat st;
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(platform::write_file_atomic(file, "one", 0600).ok());
  ASSERT_TRUE(platform::write_file_atomic(file, "two!", 0600).ok());
  EXPECT_EQ(platform::read_file(file).value(), "two!");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::read_file(dir.path() / "missing").error().kind, core::ErrorKind::NotFound);
  EXPECT_FALSE(platform::read_file(dir.path()).ok());
}

// Small records are read whole: a FIFO, a device or an endless file planted under the name must
// neither hang nor exhaust memory.
TEST(FileUtil, ReadsOnlyBoundedRegularFiles) {
  test_support::TempDir dir;
  const fs::path fifo = dir.path() / "fifo", zero = dir.path() / "zero", big = dir.path() / "big";
  const fs::path file = dir.path() / "file", link = dir.path() / "link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  std::ofstream(big) << std::string(11, 'b');
  std::ofstream(file) << "text";
  fs::create_symlink(file, link);
  struct Case {
    fs::path path;
    platform::ReadOptions options;
    const char* error;  // nullptr: read
  } cases[] = {
      {fifo, {}, "not a regular file"},
      {zero, {}, "not a regular file"},
      {big, {.max_bytes = 10}, "larger than 10 bytes"},
      {big, {.max_bytes = 11}, nullptr},
      {link, {}, nullptr},
      {link, {.follow_link = false}, "is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    auto read = platform::read_file(c.path, c.options);
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.path.string() + ": " + c.error);
    } else {
      EXPECT_TRUE(read.ok());
    }
  }
}

// A new or replaced file gets exactly the given permission (and group), whatever file was there.
TEST(FileUtil, ReplacedFilePermissions) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "f";
  auto stat_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st;
  };
  std::ofstream(file) << "planted";
  fs::permissions(file, static_cast<fs::perms>(0666));
  ASSERT_TRUE(platform::write_file_atomic(file, "secret", 0600).ok());
  EXPECT_EQ(stat_of().st_mode & 07777, 0600u);
  ASSERT_TRUE(platform::write_file_atomic(file, "shared", 0640, platform::ReplacedMode::Given, ::getegid()).ok());
  EXPECT_EQ(stat_of().st_mode & 07777, 0640u);
  EXPECT_EQ(stat_of().st_gid, ::getegid());
  // A folder that cannot be made: the system's text alone.
  EXPECT_EQ(platform::create_dirs(file / "sub").error().message, "Not a directory");
}

// flock needs only read access: another account that could open a lock file could hold it. A lock
// file left with wider rights, even one that account holds already, keeps no writer waiting: it
// is replaced by a fresh one that only its owner can open.
TEST(FileUtil, LockFileOthersCouldOpenIsReplaced) {
  auto other = test_support::LocalUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd to hold the lock as another account";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string lock_file = (dir.path() / "sessions.json.lock").string();
  {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0644);
    ::close(fd);
  }
  const pid_t holder = other->hold_lock(lock_file, O_RDONLY);
  EXPECT_GT(holder, 0) << "the other account could not take the lock";
  {
    platform::FileLock lock(lock_file, 0600, std::chrono::milliseconds(2000));
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(lock.timed_out());
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(other->run([&] { return ::open(lock_file.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
  test_support::LocalUser::end(holder);
}

// A lock for its owner alone is never taken on a file another account made first under its name
// and holds: root, who may replace any name in the folder, replaces it, and the old file keeps it
// waiting no more; an account that may not replace it (in a sticky folder of someone else's, as
// /tmp) takes no lock, and does not wait for one either.
TEST(FileUtil, AnOwnersLockIsNeverTakenOnAnotherAccountsFile) {
  auto planter = test_support::LocalUser::create();
  auto other = test_support::LocalUser::create();
  if (!planter || !other) GTEST_SKIP() << "needs root and useradd to make the lock file as another account";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string lock_file = (dir.path() / "journal.lock").string();
  const pid_t holder = planter->hold_lock(lock_file, O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GT(holder, 0) << "the other account could not make and lock the file";
  EXPECT_EQ(other->run([&] {
    platform::FileLock lock(lock_file, 0600, std::chrono::milliseconds(2000));
    return !lock.held() && !lock.timed_out() ? 0 : 1;
  }), 0);
  {
    platform::FileLock lock(lock_file, 0600, std::chrono::milliseconds(2000));
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(lock.timed_out());
  }
  struct stat st {};
  EXPECT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(planter->run([&] { return ::open(lock_file.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
  test_support::LocalUser::end(holder);
}

// Another holder (here a shared lock on its own open file) makes the lock give up after its wait;
// a lock file that is not a regular file is never waited on: a lock that others share is not taken
// there, and one for this account alone takes the name from it.
TEST(FileUtil, LockWaitIsBounded) {
  test_support::TempDir dir;
  const fs::path lock_file = dir.path() / "x.lock";
  {
    platform::FileLock first(lock_file, 0600);
    ASSERT_TRUE(first.held());
    struct stat st;
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  int other = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  {
    platform::FileLock blocked(lock_file, 0600, std::chrono::milliseconds(200));
    EXPECT_FALSE(blocked.held());
    EXPECT_TRUE(blocked.timed_out());
  }
  ::close(other);
  EXPECT_TRUE(platform::FileLock(lock_file, 0600, std::chrono::milliseconds(200)).held());

  const fs::path fifo = dir.path() / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    platform::FileLock shared(fifo, 0660, platform::kLockWait, ::getegid());
    EXPECT_FALSE(shared.held());
    EXPECT_FALSE(shared.timed_out());
  }
  platform::FileLock own(fifo);
  EXPECT_TRUE(own.held());
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FileUtil, LockSerialisesReadModifyWrite) {
  test_support::TempDir dir;
  auto file = dir.path() / "count";
  ASSERT_TRUE(platform::write_file_atomic(file, "0").ok());
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          platform::FileLock lock(dir.path() / "count.lock");
          ASSERT_TRUE(lock.held());
          int n = std::stoi(platform::read_file(file).value());
          ASSERT_TRUE(platform::write_file_atomic(file, std::to_string(n + 1)).ok());
        }
      });
  }
  EXPECT_EQ(platform::read_file(file).value(), "200");
}

TEST(Registry, ValuesKeysAndCase) {
  test_support::TempDir dir;
  test_support::ScopedEnv env("QUILLMERE_REGISTRY_DIR", dir.path().string());
  const char* vdd = "SOFTWARE\\Quillmere\\vdd";
  ASSERT_TRUE(Registry::set(Hive::LocalMachine, std::string(vdd) + "\\2", "width", std::uint32_t{1920}).ok());
  ASSERT_TRUE(Registry::set(Hive::LocalMachine, std::string(vdd) + "\\3", "width", std::uint32_t{800}).ok());
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "", std::string("URL:x")).ok());

  auto w = Registry::get(Hive::LocalMachine, "software\\QUILLMERE\\vdd\\2", "WIDTH");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::get<std::uint32_t>(w->value()), 1920u);
  EXPECT_EQ(std::get<std::string>(Registry::get(Hive::CurrentUser, "Software\\Classes\\quillmere", "")->value()),
            "URL:x");
  EXPECT_FALSE(Registry::get(Hive::CurrentUser, vdd, "width")->has_value());
  EXPECT_EQ(Registry::subkeys(Hive::LocalMachine, vdd).value(), (std::vector<std::string>{"2", "3"}));

  ASSERT_TRUE(Registry::delete_key(Hive::LocalMachine, std::string(vdd) + "\\3").ok());
  EXPECT_FALSE(Registry::key_exists(Hive::LocalMachine, std::string(vdd) + "\\3").value());
  EXPECT_TRUE(Registry::key_exists(Hive::LocalMachine, vdd).value());
  ASSERT_TRUE(Registry::delete_value(Hive::LocalMachine, std::string(vdd) + "\\2", "Width").ok());
  EXPECT_FALSE(Registry::get(Hive::LocalMachine, std::string(vdd) + "\\2", "width")->has_value());
  EXPECT_TRUE(Registry::delete_key(Hive::LocalMachine, "SOFTWARE\\Nothing").ok());
}

// The address is one of this machine's own (a socket binds to it). In the tests' private network
// the machine has a LAN address of its own (tests/support/private_network), and it is that one.
TEST(Net, LocalAddressIsThisMachinesLanAddress) {
  const auto ip = platform::local_ip_address();
  if (const char* lan = std::getenv("QM_TEST_LAN_ADDRESS"); lan != nullptr) {
    EXPECT_EQ(ip, lan);
  }
  if (ip.empty()) return;  // a machine without a LAN
  EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &own.sin_addr), 1) << ip;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << ip << " is not this machine's";
  ::close(fd);
}

}  // namespace

// The short turns reach the threads started afterwards, and leave the niceness as it was.
TEST(Process, ShortTimeSlicesReachLaterThreads) {
  struct Attr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  };
  auto read = [] {
    Attr a{};
    (void)::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0U);
    return a;
  };
  std::thread([&] {
    ASSERT_EQ(::nice(3), 3);
    platform::ask_for_short_time_slices();
    std::uint64_t in_thread = 0;
    std::thread([&] { in_thread = read().runtime; }).join();
    const Attr now = read();
    EXPECT_EQ(now.nice, 3);
    EXPECT_EQ(now.policy, static_cast<std::uint32_t>(SCHED_OTHER));
    // A kernel without custom slices for the fair scheduler reports its own (or none).
    if (now.runtime != 500'000) GTEST_SKIP() << "this kernel takes no custom slice: " << now.runtime;
    EXPECT_EQ(in_thread, 500'000u);
  }).join();
}

// The host network raises the soft descriptor limit to the hard one; the programs this process
// starts afterwards get the limit it started with, whichever way they start (one that ends with
// its parent is forked), and a program that cannot start still fails to start.
TEST(Process, StartedProgramsGetTheDescriptorLimitTheProcessStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2048) GTEST_SKIP() << "the hard descriptor limit is below 2,048";
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(platform::sock::raise_descriptor_limit(), 1024u);
  test_support::TempDir dir;
  for (const bool ends_with_parent : {false, true}) {
    SCOPED_TRACE(ends_with_parent ? "ends with its parent" : "on its own");
    platform::SpawnOptions options;
    options.die_with_parent = ends_with_parent;
    auto run = platform::run_capture("/bin/sh", {"-c", "ulimit -Sn"}, options);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->output, "1024\n");
    auto missing = platform::spawn_process(dir.path() / "missing", {}, options);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  }
  EXPECT_GT(platform::sock::descriptor_limit(), 1024u);
}

// A process that holds sockets and pipes opened without close-on-exec (as libcurl's connections
// are), ignores SIGPIPE, catches and blocks other signals: the programs it starts hold none of
// those descriptors (but one it is told to keep) and start with every signal at its default and
// none blocked, whichever way they start (one that ends with its parent, keeps a descriptor or gets
// the started descriptor limit is forked).
TEST(Process, StartedProgramsHoldOnlyTheirStandardStreamsAndDefaultSignals) {
  int pipe_ends[2], pair[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  struct sigaction ignored {}, caught {}, old_pipe {}, old_usr1 {};
  ignored.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &old_usr1), 0);
  sigset_t blocked, old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  const struct Case {
    const char* name;
    bool ends_with_parent;
    std::vector<int> kept;
  } cases[] = {{"on its own", false, {}},
               {"ends with its parent", true, {}},
               {"keeps one by its number", false, {pair[1]}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SpawnOptions options;
    options.die_with_parent = c.ends_with_parent;
    options.keep_fds = c.kept;
    options.stdin_fd = pipe_ends[0];
    // The shell's descriptors, as another program lists them.
    auto listed = platform::run_capture("/bin/sh", {"-c", "ls /proc/$$/fd"}, options);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    std::istringstream lines(listed->output);
    std::vector<int> held;
    for (int fd = 0; lines >> fd;)
      if (fd > 2) held.push_back(fd);
    EXPECT_EQ(held, c.kept) << listed->output;

    auto status = platform::run_capture("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, options);
    ASSERT_TRUE(status.ok()) << status.error().message;
    auto signals = [&](const std::string& field) {
      const std::size_t at = status->output.find(field + ":\t");
      return at == std::string::npos ? ~0ULL : std::stoull(status->output.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    // Signals 32 and 33 are the C library's own, which it sets up in every program it starts.
    constexpr unsigned long long kLibraryOwn = 3ULL << 31;
    EXPECT_EQ(signals("SigBlk") & ~kLibraryOwn, 0u) << status->output;
    EXPECT_EQ(signals("SigIgn") & ~kLibraryOwn, 0u) << status->output;
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  for (int fd : {pipe_ends[0], pipe_ends[1], pair[0], pair[1], tcp}) ::close(fd);
}
