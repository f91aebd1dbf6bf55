#include "host/host_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <future>
#include <thread>

#include "engine/tcp_stream.h"
#include "fakes/fake_stream.h"
#include "host/host_reader.h"
#include "host/model_backend.h"
#include "host/test_viewer.h"
#ifndef _WIN32
#include "support/private_network.h"
#include "support/slow_reader.h"
#endif

namespace host {
namespace {

using host_test::hello;
using host_test::TestViewer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kKeys = {"owner-key", "guest-key"};

// One host session on its own thread against a scripted viewer, with the model backend.
struct SessionRun {
  std::shared_ptr<ModelRecord> record = std::make_shared<ModelRecord>();
  std::shared_ptr<InputInjector> injector;
  std::future<core::Result<std::string>> result;
  std::unique_ptr<TestViewer> viewer;
  fakes::FakeStream* host_end = nullptr;  // owned by the session while it runs

  SessionRun(const std::string& key, const engine::ViewerMessage& first, ModelOptions model = small(),
             engine::HostSessionSettings settings = {}, HostSessionOptions options = {}) {
    auto [host_socket, viewer_socket] = fakes::fake_stream_pair();
    host_end = host_socket.get();
    start(std::move(host_socket), std::move(viewer_socket), key, first, model, settings, options);
  }
  // The owner's session over the two ends of a connection of the test's own (a real socket).
  SessionRun(std::unique_ptr<engine::Stream> host_socket, std::unique_ptr<engine::Stream> viewer_socket,
             ModelOptions model, HostSessionOptions options) {
    start(std::move(host_socket), std::move(viewer_socket), "owner-key", hello(), model, {}, options);
  }

  static ModelOptions small() {
    ModelOptions model;
    model.width = 320;
    model.height = 192;
    return model;
  }

  core::Result<std::string> finish() {
    viewer->send(engine::Quit{});
    return result.get();
  }

 private:
  void start(std::unique_ptr<engine::Stream> host_socket, std::unique_ptr<engine::Stream> viewer_socket,
             const std::string& key, const engine::ViewerMessage& first, ModelOptions model,
             engine::HostSessionSettings settings, HostSessionOptions options) {
    auto devices = model_devices(model, record)();
    injector = std::make_shared<InputInjector>(std::move(devices->input));
    auto sink = std::make_shared<InputSink>(injector, *options.clock, [settings] {
      settings::Config config;
      config.guest_keyboard = settings.guest_keyboard;
      config.guest_mouse = settings.guest_mouse;
      return config;
    });
    result = std::async(std::launch::async,
                        [socket = std::move(host_socket), backend = std::move(devices->backend), sink,
                         settings, options]() mutable {
                          return run_host_session(std::move(socket), kKeys, "host-pc", std::move(backend),
                                                  sink, settings, options);
                        });
    viewer = std::make_unique<TestViewer>(std::move(viewer_socket), key, first);
  }
};

struct MemoCase {
  const char* name;
  const char* key;
  engine::Hello hello;
  bool keep_resolution;
  std::optional<std::string> virtual_notice;
  std::string memo;
  std::vector<std::string> display_calls;  // before the end's restore_display
};

TEST(HostSessionTest, DisplayNegotiationAndMemo) {
  const MemoCase cases[] = {
      {"guest asking a size", "guest-key", hello(1920, 1080), false, std::nullopt,
       "호스트 해상도 유지 (컴퓨터 주인이 아닌 접속)", {}},
      {"guest, host keeps its size", "guest-key", hello(1920, 1080), true, std::nullopt,
       "호스트 해상도 유지 (호스트 설정)", {}},
      {"guest without a wish", "guest-key", hello(), false, std::nullopt, "", {}},
      {"owner, size clamped for both calls", "owner-key", hello(10000, 5000), false, std::nullopt, "",
       {"ensure_virtual_display(0,8192,4320)", "set_display_mode(8192,4320)"}},
      {"owner, virtual display without a size", "owner-key", hello(0, 0, true), false,
       "가상 모니터를 켰습니다", "가상 모니터를 켰습니다", {"ensure_virtual_display(1,0,0)"}},
      {"owner keeps with both notices", "owner-key", hello(1920, 1080, true), true, "가상 모니터를 켰습니다",
       "가상 모니터를 켰습니다 · 호스트 해상도 유지 (호스트 설정)", {"ensure_virtual_display(1,1920,1080)"}},
  };
  for (const MemoCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelOptions model = SessionRun::small();
    model.virtual_display_notice = c.virtual_notice;
    engine::HostSessionSettings settings;
    settings.stream_keep_resolution = c.keep_resolution;
    SessionRun run(c.key, c.hello, model, settings);
    auto welcome = run.viewer->next_of<engine::Welcome>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->host_name, "host-pc");
    EXPECT_EQ(welcome->memo, c.memo);
    EXPECT_EQ(run.record->events(), c.display_calls);
    auto bye = (run.viewer->send(engine::Quit{}), run.viewer->next_of<engine::Bye>());
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->text, "연결을 끝냈습니다");
    auto name = run.result.get();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "tester");
    EXPECT_EQ(run.record->events().back(), "restore_display");
  }
}

TEST(HostSessionTest, FirstRecordMustBeHello) {
  SessionRun run("owner-key", engine::FrameAck{1});
  auto result = run.result.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), core::invalid_data("no hello"));
  EXPECT_FALSE(run.viewer->next());
  EXPECT_THAT(run.record->events(), IsEmpty());
}

TEST(HostSessionTest, WrongKeyIsRefusedWithoutWelcome) {
  SessionRun run("not-a-key", hello());
  auto result = run.result.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, core::ErrorKind::PermissionDenied);
  EXPECT_FALSE(run.viewer->next());
}

TEST(HostSessionTest, NoPictureGivesWelcomeOfOnePixelThenRealSize) {
  core::FakeClock clock;
  ModelOptions model = SessionRun::small();
  model.empty_captures_first = 33;
  HostSessionOptions options;
  options.clock = &clock;
  SessionRun run("owner-key", hello(), model, {}, options);
  auto welcome = run.viewer->next_of<engine::Welcome>();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->width, 1u);
  EXPECT_EQ(welcome->height, 1u);
  auto frame = run.viewer->next_of<engine::FrameUpdate>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_no, 1u);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 192u);
  EXPECT_TRUE(run.finish().ok());
}

TEST(HostSessionTest, WindowHoldsUnacknowledgedFramesWhileCursorAndStatsFlow) {
  core::FakeClock clock;
  HostSessionOptions options;
  options.clock = &clock;
  SessionRun run("owner-key", hello(), SessionRun::small(), {}, options);
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  int frames = 0, cursors = 0, stats = 0;
  while (stats < 5) {
    auto message = run.viewer->next();
    ASSERT_TRUE(message);
    frames += std::holds_alternative<engine::FrameUpdate>(*message);
    cursors += std::holds_alternative<engine::Cursor>(*message);
    stats += std::holds_alternative<engine::Stats>(*message);
  }
  EXPECT_EQ(frames, 2);  // a round trip of 0 allows two frames in flight
  EXPECT_GT(cursors, 5);
  // An acknowledgement opens the window again.
  run.viewer->send(engine::FrameAck{2});
  auto next = run.viewer->next_of<engine::FrameUpdate>();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frame_no, 3u);
  EXPECT_TRUE(run.finish().ok());
}

// The frame loop's pacing sleep keeps microseconds: at 240 frames a second a pass that took no
// time waits the whole interval of 1,000,000 / 240 = 4,166 µs, not 5 ms.
TEST(HostSessionTest, PassesAt240FpsSleepTheIntervalInMicroseconds) {
  core::FakeClock clock;
  HostSessionOptions options;
  options.clock = &clock;
  engine::HostSessionSettings settings;
  settings.stream_fps = 240;
  settings.stream_bandwidth_mbps = 1000;
  SessionRun run("owner-key", hello(), SessionRun::small(), settings, options);
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  // Statistics go once a second of the clock: three of them take more than 480 passes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.viewer->next_of<engine::Stats>());
  const auto slept = clock.slept();
  EXPECT_GE(slept, std::chrono::seconds(2));
  EXPECT_EQ(slept.count() % 4166, 0) << slept.count();
  EXPECT_TRUE(run.finish().ok());
}

TEST(HostSessionTest, RefreshAndResolutionWishes) {
  SessionRun run("guest-key", hello());
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  run.viewer->send(engine::SetResolution{1600, 900});
  auto refused = run.viewer->next_of<engine::Notice>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "호스트가 해상도를 유지합니다 (호스트 설정 또는 컴퓨터 주인이 아닌 접속)");
  run.viewer->send(engine::SetResolution{0, 0});
  auto original = run.viewer->next_of<engine::Notice>();
  ASSERT_TRUE(original);
  EXPECT_EQ(original->text, "원격 컴퓨터의 원래 해상도");
  EXPECT_THAT(run.record->events(), ElementsAre("restore_display"));
  // The frame after the wish covers the whole screen: one full-width rectangle per tile row.
  bool whole = false;
  for (int i = 0; i < 20 && !whole; ++i) {
    auto frame = run.viewer->next_of<engine::FrameUpdate>();
    ASSERT_TRUE(frame);
    run.viewer->send(engine::FrameAck{frame->frame_no});
    std::uint64_t area = 0;
    for (const auto& tile : frame->tiles) area += std::uint64_t{tile.w} * tile.h;
    whole = area == 320u * 192u;
  }
  EXPECT_TRUE(whole);
  EXPECT_TRUE(run.finish().ok());
}

TEST(HostSessionTest, OwnerResolutionWishChangesTheMode) {
  SessionRun run("owner-key", hello());
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  run.viewer->send(engine::SetResolution{640, 384});
  ASSERT_TRUE(run.viewer->next_of<engine::Notice>());
  engine::FrameUpdate frame;
  do {
    auto next = run.viewer->next_of<engine::FrameUpdate>();
    ASSERT_TRUE(next);
    frame = std::move(*next);
    run.viewer->send(engine::FrameAck{frame.frame_no});
  } while (frame.width != 640);
  EXPECT_EQ(frame.height, 384u);
  EXPECT_TRUE(run.finish().ok());
  EXPECT_THAT(run.record->events(), ElementsAre("ensure_virtual_display(0,0,0)", "set_display_mode(640,384)",
                                                "restore_display"));
}

TEST(HostSessionTest, GuestRightsFilterInput) {
  engine::HostSessionSettings settings;
  settings.guest_keyboard = true;
  settings.guest_mouse = false;
  SessionRun run("guest-key", hello(), SessionRun::small(), settings);
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  run.viewer->send(engine::MouseMove{5, 6});
  run.viewer->send(engine::Key{0x41, true});
  run.viewer->send(engine::ClipboardText{"붙여넣기"});
  run.viewer->send(engine::Hello{1, 1, false, "again"});
  EXPECT_TRUE(run.finish().ok());
  EXPECT_THAT(run.record->events(), ElementsAre("key(65,1)", "set_clipboard_text(붙여넣기)", "restore_display"));
  EXPECT_EQ(run.injector->held_keys(), std::set<std::uint16_t>{0x41});
}

TEST(HostSessionTest, OwnerInputIgnoresGuestRights) {
  SessionRun run("owner-key", hello());
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  run.viewer->send(engine::MouseMove{5, 6});
  run.viewer->send(engine::MouseButton{1, true});
  run.viewer->send(engine::Wheel{0, -120});
  EXPECT_TRUE(run.finish().ok());
  EXPECT_THAT(run.record->events(), ElementsAre("ensure_virtual_display(0,0,0)", "mouse_move(5,6)",
                                                "mouse_button(1,1)", "wheel(0,-120)", "restore_display"));
}

TEST(HostSessionTest, RevokedSharingEndsTheSessionWithItsBye) {
  std::atomic<bool> allowed{true};
  std::string asked_key;
  HostSessionOptions options;
  options.still_permitted = [&](const std::string& key) {
    asked_key = key;
    return allowed.load();
  };
  SessionRun run("guest-key", hello(), SessionRun::small(), {}, options);
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  allowed = false;
  auto bye = run.viewer->next_of<engine::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->text, "호스트가 공유를 껐습니다");
  auto name = run.result.get();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(asked_key, "guest-key");
}

TEST(HostSessionTest, SendTimeoutAndKeepAliveFollowTheWelcome) {
  SessionRun run("owner-key", hello());
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  ASSERT_TRUE(run.viewer->next_of<engine::FrameUpdate>());  // the reader runs: options are set
  EXPECT_EQ(run.host_end->send_timeout(), std::chrono::milliseconds(30'000));
  EXPECT_TRUE(run.finish().ok());
}

#ifndef _WIN32  // a POSIX socket pair
// Over a real socket pair: a viewer that stops reading makes the host's next write fail after
// the send time-out instead of blocking for ever, and the session ends.
TEST(HostSessionTest, ViewerThatStopsReadingEndsTheSession) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ModelOptions model;
  model.width = 1920;
  model.height = 1080;
  model.motion = ModelMotion::Full;
  HostSessionOptions options;
  options.send_timeout = std::chrono::milliseconds(300);
  SessionRun run(engine::stream_from_fd(core::UniqueFd(fds[0])), engine::stream_from_fd(core::UniqueFd(fds[1])), model,
                 options);
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  // Read nothing more: the frames and cursor moves fill the socket's buffers.
  auto end = run.result.get();
  if (!end.ok()) {
    EXPECT_EQ(end.error().kind, core::ErrorKind::TimedOut);
  }
  EXPECT_EQ(run.record->events().back(), "restore_display");
}

// A viewer on a slow link, taking 40 KiB a second, keeps its session through many send
// time-outs: the host's writes wait for room far longer than a time-out, but bytes keep moving.
// Once it stops reading, the session ends after one time-out without a byte moving.
TEST(HostSessionTest, ViewerOnASlowLinkKeepsTheSessionUntilItStopsReading) {
  auto [host_socket, viewer_socket] = test_support::slow_link(256 * 1024);
  ASSERT_TRUE(host_socket && viewer_socket);
  ModelOptions model;
  model.width = 1920;
  model.height = 1080;
  model.noise = true;  // a frame of megabytes: minutes at that pace
  model.motion = ModelMotion::Full;
  HostSessionOptions options;
  options.send_timeout = std::chrono::milliseconds(1000);
  auto slow = std::make_unique<test_support::SlowReader>(std::move(viewer_socket), 2048, std::chrono::milliseconds(50));
  test_support::SlowReader& link = *slow;
  SessionRun run(std::move(host_socket), std::move(slow), model, options);
  TestViewer& viewer = *run.viewer;
  auto& result = run.result;
  ASSERT_TRUE(viewer.next_of<engine::Welcome>());
  link.pace(true);
  // Four time-outs of reading the first frame (far more than the host's buffer holds).
  std::vector<std::uint8_t> piece(2048);
  std::size_t got = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       std::chrono::steady_clock::now() < until;) {
    auto n = viewer.socket().read(piece);
    ASSERT_TRUE(n.ok() && *n > 0) << "the session ended after " << got << " bytes";
    got += *n;
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Stops reading.
  auto end = result.get();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, core::ErrorKind::TimedOut);
  EXPECT_EQ(run.record->events().back(), "restore_display");
}

// Noise at 8192 x 4320 encodes into about 21 MB, more than one record may carry: the frame goes
// as several FrameUpdates, each within the bound and with a number of its own, which together
// cover the whole screen.
#endif

TEST(HostSessionTest, FrameLargerThanARecordIsSplit) {
  ModelOptions model;
  model.width = 8192;
  model.height = 4320;
  model.noise = true;
  model.motion = ModelMotion::Still;
  SessionRun run("owner-key", hello(), model);
  ASSERT_TRUE(run.viewer->next_of<engine::Welcome>());
  std::uint64_t area = 0;
  std::uint32_t expected_no = 1;
  while (area < std::uint64_t{8192} * 4320) {
    auto frame = run.viewer->next_of<engine::FrameUpdate>();  // a record over the bound ends this
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_no, expected_no++);
    EXPECT_EQ(frame->width, 8192u);
    for (const auto& tile : frame->tiles) area += std::uint64_t{tile.w} * tile.h;
    run.viewer->send(engine::FrameAck{frame->frame_no});
  }
  EXPECT_EQ(area, std::uint64_t{8192} * 4320);
  EXPECT_GT(expected_no, 2u);
  EXPECT_TRUE(run.finish().ok());
}

#ifndef _WIN32  // a private network namespace
// A viewer that vanishes (its network goes away: no close, no reset) while the host keeps sending
// frames, cursor moves and statistics: the session ends once nothing has been acknowledged for
// the peer time-out, and the display is restored.
TEST(HostSessionTest, VanishedViewerEndsTheSession) {
  auto net = test_support::PrivateNetwork::make();
  if (!net.ok()) GTEST_SKIP() << "no private network namespace here: " << net.error().message;
  auto [host_fd, viewer_fd] = (*net)->take_ends();
  HostSessionOptions options;
  options.peer_timeout = std::chrono::milliseconds(1000);
  SessionRun run(engine::stream_from_fd(std::move(host_fd)), engine::stream_from_fd(std::move(viewer_fd)),
                 SessionRun::small(), options);
  TestViewer& viewer = *run.viewer;
  auto& result = run.result;
  ASSERT_TRUE(viewer.next_of<engine::Welcome>());
  ASSERT_TRUE(viewer.next_of<engine::FrameUpdate>());
  ASSERT_TRUE((*net)->set_loopback(false));
  // Generous: the session ends a few seconds after the loopback went, however loaded the machine.
  if (result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the session did not notice that its viewer vanished";
    (*net)->set_loopback(true);
    viewer.socket().shutdown();
  }
  (void)result.get();
  EXPECT_EQ(run.record->events().back(), "restore_display");
}

#endif

TEST(HostReaderTest, FrameAckTrimsHistoryAndSamplesItsOwnFrame) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  SessionShared shared;
  for (std::uint32_t n : {3u, 4u, 5u, 6u}) shared.history.push_back({n, t0 + std::chrono::milliseconds(n)});
  apply_frame_ack(shared, 5, t0 + std::chrono::milliseconds(25));
  EXPECT_EQ(shared.highest_ack, 5u);
  EXPECT_EQ(shared.rtt_us, 20'000u);
  ASSERT_EQ(shared.history.size(), 1u);
  EXPECT_EQ(shared.history.front().frame_no, 6u);

  // An older acknowledgement changes nothing.
  apply_frame_ack(shared, 4, t0 + std::chrono::seconds(1));
  EXPECT_EQ(shared.highest_ack, 5u);
  EXPECT_EQ(shared.rtt_us, 20'000u);
  EXPECT_EQ(shared.history.size(), 1u);

  // A frame never sent: everything goes without a sample, the highest value jumps.
  apply_frame_ack(shared, 1000, t0 + std::chrono::seconds(2));
  EXPECT_EQ(shared.highest_ack, 1000u);
  EXPECT_EQ(shared.rtt_us, 20'000u);
  EXPECT_TRUE(shared.history.empty());

  shared.history.push_back({1001, t0});
  apply_frame_ack(shared, 1001, t0 + std::chrono::microseconds(10'000));
  EXPECT_EQ(shared.rtt_us, (20'000u * 8 + 10'000u * 2) / 10);
}

TEST(InputSinkTest, GuestRightsReloadAfterTwoSeconds) {
  core::FakeClock clock;
  auto record = std::make_shared<ModelRecord>();
  auto injector = std::make_shared<InputInjector>(std::move(model_devices({}, record)()->input));
  bool mouse_in_file = true;
  int loads = 0;
  InputSink sink(injector, clock, [&] {
    ++loads;
    settings::Config config;
    config.guest_mouse = mouse_in_file;
    return config;
  });
  guest_permissions().mouse = false;
  clock.advance(std::chrono::milliseconds(1999));
  sink.call(engine::Key{0x10, true});
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(guest_permissions().mouse);
  clock.advance(std::chrono::milliseconds(1));
  sink.call(engine::Key{0x10, false});
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(guest_permissions().mouse);
  EXPECT_THAT(injector->held_keys(), IsEmpty());

  injector->inject_input(engine::Key{0x5B, true});
  injector->inject_input(engine::Key{0x11, true});
  injector->release_held_keys();
  EXPECT_THAT(injector->held_keys(), IsEmpty());
  EXPECT_THAT(record->keys_down(), IsEmpty());
}

}  // namespace
}  // namespace host
