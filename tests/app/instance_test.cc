#include "app/instance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/known_folders.h"
#include "support/local_user.h"
#include "support/temp_env.h"

namespace {

using app::InstancePlaces;

// A folder and a free pair of ports of its own per test.
struct InstanceFixture : ::testing::Test {
  test_support::TempDir dir;
  test_support::ScopedEnv user{"USERNAME", std::string("alice")};
  core::FakeClock clock;
  InstancePlaces places{dir.path(), free_port_pair(), &clock};

  // A socket of some other program on the app's port.
  core::UniqueFd bind_app_port() const {
    core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(places.base_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
    return fd;
  }

  static std::uint16_t free_port_pair() {
    for (;;) {
      core::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len);
      std::uint16_t port = ntohs(a.sin_port);
      if (port < 60000) return port;
    }
  }
};

TEST(InstanceRecords, DatagramsAreExact) {
  EXPECT_EQ(app::request_datagram("").value(), std::string("{\"x-function\":\"app_client\",\"argv1\":\"\",\"second_instance\":true}") + '\0');
  EXPECT_TRUE(app::request_datagram(std::string(900, 'a')).has_value());
  EXPECT_FALSE(app::request_datagram(std::string(1000, 'a')).has_value());
  auto ack = app::parse_ack(R"({"ok":true,"user":"bob","extra":[1]})");
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->user, "bob");
  EXPECT_EQ(app::parse_ack(R"({"user":"a","user":"b"})").error().message.substr(0, 22), "duplicate field `user`");
  EXPECT_NE(app::parse_message("7").error().message.find("struct Message"), std::string::npos);
  EXPECT_TRUE(app::parse_message(R"(["app_client","x",true])").ok());
}

TEST(InstanceRecords, LaunchArgumentFromMessage) {
  app::Message m;
  m.argv1 = std::string(3000, 'a');
  EXPECT_EQ(app::launch_argument_from_message(m, true)->size(), 2047u);
  m.argv1 = "";
  EXPECT_EQ(app::launch_argument_from_message(m, true).value_or("?"), "");
  EXPECT_FALSE(app::launch_argument_from_message(m, false).has_value());
  m.peer_id = std::string(40, 'P');
  m.host_secret = "s";
  EXPECT_EQ(app::launch_argument_from_message(m, false).value(),
            "peer_id=" + std::string(31, 'P') + ":host_secret=s:connection_name=");
  m.peer_id = std::string(29, 'P') + "가";  // the 31-byte cut would split the syllable
  EXPECT_EQ(app::launch_argument_from_message(m, false).value().substr(0, 8 + 30), "peer_id=" + std::string(29, 'P') + ":");
}

TEST(InstanceRecords, ListenerAnswersOnlyLoopbackAppClients) {
  auto [tx, rx] = core::channel<std::string>();
  int woken = 0;
  auto wake = [&] { ++woken; };
  EXPECT_FALSE(app::handle_instance_datagram(R"({"x-function":"app_client","argv1":"x"})", false, tx, wake));
  EXPECT_FALSE(app::handle_instance_datagram(R"({"x-function":"other","argv1":"x"})", true, tx, wake));
  EXPECT_FALSE(app::handle_instance_datagram(R"({"argv1":"x"})", true, tx, wake));
  EXPECT_FALSE(rx.try_recv().has_value());

  test_support::ScopedEnv user("USERNAME", std::string("alice"));
  auto reply = app::handle_instance_datagram(std::string(R"({"x-function":"app_client","argv1":"quillmere://A1"})") + '\0' + "junk",
                                             true, tx, wake);
  EXPECT_EQ(reply.value_or(""), R"({"ok":true,"user":"alice"})");
  EXPECT_EQ(rx.try_recv().value_or("?"), "quillmere://A1");
  EXPECT_EQ(woken, 1);

  // No argv1 and a peer id: the launch argument is built from the other keys.
  app::handle_instance_datagram(R"({"x-function":"app_client","peer_id":"P1","host_secret":"S"})", true, tx, wake);
  EXPECT_EQ(rx.try_recv().value_or("?"), "peer_id=P1:host_secret=S:connection_name=");
}

TEST_F(InstanceFixture, SecondStartHandsItsArgumentToTheOwner) {
  auto first = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(first));
  auto& lock = std::get<app::Owner>(first).lock;
  ASSERT_TRUE(lock.socket);
  auto [tx, rx] = core::channel<std::string>();
  app::spawn_instance_listener(std::move(lock.socket), std::move(tx), nullptr);

  auto second = app::single_instance_check(0, "quillmere://connect/ABC123/?host_secret=xyz", places);
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(second));
  auto got = rx.recv_for(std::chrono::seconds(5));
  EXPECT_EQ(got.value_or("?"), "quillmere://connect/ABC123/?host_secret=xyz");

  // The node-service slot is separate and sends nothing.
  auto service = app::single_instance_check(1, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(service));
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(app::single_instance_check(1, "", places)));
}

TEST_F(InstanceFixture, PortHeldByAnotherUsersInstance) {
  // Another user's instance holds the port (its lock file lies in its own folder) and answers with
  // its name; the user name is compared without regard to ASCII case.
  core::UniqueFd other = bind_app_port();
  ASSERT_TRUE(other);
  std::string received;
  std::jthread answer([&] {
    for (const char* reply : {R"({"ok":true,"user":"bob"})", R"({"ok":true,"user":"ALICE"})"}) {
      char buf[1024];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(other.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
      ::sendto(other.get(), reply, std::strlen(reply), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto check = app::single_instance_check(0, "x", places);
  ASSERT_TRUE(std::holds_alternative<app::OtherUser>(check)) << check.index();
  EXPECT_EQ(std::get<app::OtherUser>(check).name, "bob");
  EXPECT_EQ(received, std::string(R"({"x-function":"app_client","argv1":"x","second_instance":true})") + '\0');
  // The lock was given back, so the same user's next check gets it, and the same answer means
  // the same user.
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(app::single_instance_check(0, "", places)));
}

TEST_F(InstanceFixture, SilentPortOwnerLeavesUsOwnerWithoutSocket) {
  core::UniqueFd squatter = bind_app_port();
  ASSERT_TRUE(squatter);
  auto check = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(check));
  EXPECT_FALSE(std::get<app::Owner>(check).lock.socket);
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(app::single_instance_check(0, "", places)));
}

// Another local account's program on a loopback UDP port: it binds the port, tells `ready`, and
// answers the first datagram within 10 s with `reply`, writing what it got to `received`.
pid_t start_port_squatter(const test_support::LocalUser& account, std::uint16_t port, const char* reply, int ready,
                          int received) {
  return account.start([=] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    (void)::write(ready, "r", 1);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[1024];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return 0;
    (void)::write(received, buf, static_cast<std::size_t>(n));
    ::sendto(fd, reply, std::strlen(reply), 0, reinterpret_cast<sockaddr*>(&from), len);
    return 0;
  });
}

struct SquatterRun {
  pid_t child = -1;
  int received = -1;  // read end: what the squatter got
};

// Starts the squatter and waits until it holds the port.
SquatterRun squat(const test_support::LocalUser& account, std::uint16_t port, const char* reply) {
  int ready[2], received[2];
  if (::pipe(ready) != 0 || ::pipe(received) != 0) return {};
  SquatterRun run{start_port_squatter(account, port, reply, ready[1], received[1]), received[0]};
  ::close(ready[1]);
  ::close(received[1]);
  char c = 0;
  if (run.child < 0 || ::read(ready[0], &c, 1) != 1) run.child = -1;
  ::close(ready[0]);
  return run;
}

// What the squatter got, once it has ended.
std::string end_squatter(const SquatterRun& run) {
  ::kill(run.child, SIGKILL);
  ::waitpid(run.child, nullptr, 0);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(run.received, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(run.received);
  return got;
}

// Another local account binds the node service's port first and answers as a running service: the
// service's slot is its lock, and the squatter keeps nobody out.
TEST_F(InstanceFixture, ServiceSlotIgnoresASquatterOnItsPort) {
  auto squatter = test_support::LocalUser::create();
  if (!squatter) GTEST_SKIP() << "needs root and useradd to run the squatter as another account";
  const SquatterRun run = squat(*squatter, static_cast<std::uint16_t>(places.base_port + 1), R"({"ok":true,"user":"root"})");
  ASSERT_GE(run.child, 0) << "the squatter could not bind the port";
  auto check = app::single_instance_check(1, "", places);
  EXPECT_TRUE(std::holds_alternative<app::Owner>(check)) << check.index();
  (void)end_squatter(run);
}

// Another local account binds the window's port first and answers as this user's instance: a start
// hands it nothing (its first argument may carry a link's secret), names whose program holds the
// port, and ends.
TEST_F(InstanceFixture, AnotherAccountOnTheWindowPortGetsNoArgument) {
  auto squatter = test_support::LocalUser::create();
  if (!squatter) GTEST_SKIP() << "needs root and useradd to run the squatter as another account";
  const std::string reply = R"({"ok":true,"user":")" + platform::user_name().value_or("") + R"("})";
  const SquatterRun run = squat(*squatter, places.base_port, reply.c_str());
  ASSERT_GE(run.child, 0) << "the squatter could not bind the port";
  auto check = app::single_instance_check(0, "quillmere://connect?peer=P&secret=S3CRET", places);
  ASSERT_TRUE(std::holds_alternative<app::OtherUser>(check)) << check.index();
  EXPECT_EQ(std::get<app::OtherUser>(check).name, squatter->name());
  EXPECT_EQ(end_squatter(run), "");
}

TEST_F(InstanceFixture, RelaunchWaitsForTheOldInstanceAndClearsTheVariable) {
  auto old = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(old));
  test_support::ScopedEnv relaunch("QUILLMERE_RELAUNCH", std::string("1"));
  // The old instance lets go after 3 s of fake time.
  std::optional<app::InstanceCheck> held = std::move(old);
  core::FakeClock* fake = &clock;
  struct ReleasingClock : core::Clock {
    core::FakeClock* base;
    std::optional<app::InstanceCheck>* held;
    std::chrono::steady_clock::time_point now() const override { return base->now(); }
    std::chrono::system_clock::time_point wall_now() const override { return base->wall_now(); }
    void sleep_for(Duration d) override {
      base->sleep_for(d);
      if (base->slept() >= std::chrono::seconds(3)) held->reset();
    }
  } releasing;
  releasing.base = fake;
  releasing.held = &held;
  InstancePlaces waiting{places.dir, places.base_port, &releasing};
  auto check = app::single_instance_check(0, "", waiting);
  EXPECT_TRUE(std::holds_alternative<app::Owner>(check));
  EXPECT_GE(clock.slept(), std::chrono::seconds(3));
  EXPECT_LT(clock.slept(), std::chrono::seconds(4));
  EXPECT_EQ(std::getenv("QUILLMERE_RELAUNCH"), nullptr);
}

}  // namespace
