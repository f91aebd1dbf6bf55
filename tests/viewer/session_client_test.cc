#include "viewer/session_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "engine/tcp_stream.h"
#include "fakes/fake_stream.h"
#include "platform/socket.h"
#ifndef _WIN32
#include "support/private_network.h"
#endif
#include "viewer_test_support.h"

namespace viewer {
namespace {

using viewer_test::broken_tile;
using viewer_test::CountingRepainter;
using viewer_test::grey_tile;
using viewer_test::ScriptedHost;

// The viewer's side of one session on its own thread, with a window that holds a sender of the
// writer channel as the SenderSlot would.
struct ViewerSide {
  std::shared_ptr<SharedScreen> screen = std::make_shared<SharedScreen>();
  TitleSlot title{"dev — 연결 중…"};
  StatusSlot status{"다시 연결하는 중… (x)"};  // a reconnect's: cleared when the session gets going
  ContextSlot context;
  std::shared_ptr<CountingRepainter> repainter = std::make_shared<CountingRepainter>(screen);
  std::optional<ViewerSender> window;
  std::future<core::Result<std::string>> result;

  // Starts on one end of an in-memory pair; the host plays the other.
  ScriptedHost start(SessionOptions options = {}) {
    auto [viewer_end, host_end] = fakes::fake_stream_pair();
    start_on(std::move(viewer_end), std::move(options));
    return ScriptedHost(std::move(host_end));
  }

  void start_on(std::unique_ptr<engine::Stream> socket, SessionOptions options = {}) {
    context.set(repainter);
    auto ch = core::channel<engine::ViewerMessage>();
    window = ch.first;
    result = std::async(std::launch::async, [this, socket = std::move(socket), sender = std::move(ch.first),
                                             receiver = std::move(ch.second), options]() mutable {
      return run_viewer_session(std::move(socket), "owner-key", engine::Hello{1280, 720, true, "뷰어"},
                                std::move(sender), std::move(receiver), *screen, "dev", title, status, context,
                                options);
    });
  }

  core::Result<std::string> finish() {
    auto r = result.get();
    window.reset();
    return r;
  }

  template <typename F>
  // As the window sees it: the tiles that came are decoded first, by the screen's decoder.
  auto with_screen(F f) {
    screen->decoder.decode_now();
    std::lock_guard lock(screen->mu);
    return f(screen->screen);
  }
};

using Outcome = std::variant<std::string, core::Error>;

void expect_outcome(const core::Result<std::string>& got, const Outcome& want) {
  if (const auto* text = std::get_if<std::string>(&want)) {
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *text);
    return;
  }
  const auto& error = std::get<core::Error>(want);
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_EQ(got.error().kind, error.kind);
  if (!error.message.empty()) {
    EXPECT_EQ(got.error().message, error.message);
  }
}

// Everything up to the Welcome: what the host answers to the Hello decides whether the session
// gets going, and with which error or end reason.
TEST(SessionClientTest, FirstAnswerToTheHello) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> script;
    Outcome want;
    std::chrono::milliseconds first_read_timeout{20'000};
  };
  const Case cases[] = {
      {"closed after the Hello (no key fits)", [](ScriptedHost& h) { h.close(); },
       core::permission_denied(kKeyRejectedText)},
      {"Bye first: no Quit, no writer",
       [](ScriptedHost& h) {
         h.send(engine::Bye{"호스트가 공유를 껐습니다"});
         EXPECT_FALSE(h.next());  // the viewer closes without a word
       },
       std::string("호스트가 공유를 껐습니다")},
      {"another message first", [](ScriptedHost& h) { h.send(engine::Cursor{1, 2, 1}); },
       core::invalid_data("no welcome")},
      {"undecodable first message", [](ScriptedHost& h) { h.send_plain({0xEE, 1, 2}); },
       core::invalid_data("bad session message")},
      {"Welcome wider than 8192", [](ScriptedHost& h) { h.send(engine::Welcome{8193, 100, "h", ""}); },
       core::invalid_data("bad session message")},
      {"no answer within the time-out", [](ScriptedHost&) {}, core::Error{core::ErrorKind::TimedOut, ""},
       std::chrono::milliseconds(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerSide viewer;
    SessionOptions options;
    options.first_read_timeout = c.first_read_timeout;
    ScriptedHost host = viewer.start(options);
    auto hello = host.accept();
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (engine::Hello{1280, 720, true, "뷰어"}));
    c.script(host);
    expect_outcome(viewer.finish(), c.want);
    EXPECT_EQ(viewer.title.get(), "dev — 연결 중…");
    EXPECT_EQ(viewer.status.get(), "다시 연결하는 중… (x)");
    EXPECT_EQ(viewer.repainter->calls(), 0);
  }
}

// A host that resets the connection after the Hello (a real TCP reset) is a refused key as well.
TEST(SessionClientTest, ResetAfterTheHelloIsARefusedKey) {
  auto listener = engine::TcpListener::bind("127.0.0.1", 0).value();
  ViewerSide viewer;
  viewer.start_on(engine::tcp_connect("127.0.0.1", listener.port()).value());
  auto accepted = listener.accept().value();
  const int fd = accepted->fd();
  ScriptedHost host(std::move(accepted));
  ASSERT_TRUE(host.accept());
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset), 0);
  host.close();
  expect_outcome(viewer.finish(), core::permission_denied(kKeyRejectedText));
}

// The main road: Welcome, frames with good and broken tiles, a second Welcome, cursor, clipboard,
// notice and statistics. Every frame is acknowledged once, in order, with the cipher state that
// wrote the Hello; every change but the statistics asks for a repaint, never under the lock.
TEST(SessionClientTest, RunningSessionFillsTheScreenAndAcknowledgesEveryFrame) {
  ViewerSide viewer;
  const engine::TileRect untaken{1, 2, 3, 4};
  viewer.with_screen([&](engine::RemoteScreen& s) { s.dirty = {untaken}; });
  ScriptedHost host = viewer.start();
  ASSERT_TRUE(host.accept());
  host.send(engine::Welcome{1920, 1080, "dev-host", ""});
  host.send(engine::FrameUpdate{7, 1920, 1080, {}});
  ASSERT_EQ(host.next_ack(), 7u);
  viewer.with_screen([&](engine::RemoteScreen& s) {
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.pixels.size(), 8'294'400u);
    EXPECT_TRUE(std::all_of(s.pixels.begin(), s.pixels.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(s.dirty, std::vector<engine::TileRect>{untaken});  // the Welcome leaves them to the window
    EXPECT_FALSE(s.full_upload);
  });
  EXPECT_EQ(viewer.title.get(), "dev (dev-host) — 1920×1080");
  EXPECT_EQ(viewer.status.get(), std::nullopt);

  host.send(engine::Welcome{10, 10, "other", "ignored"});
  host.send(engine::FrameUpdate{8, 1920, 1080, {broken_tile(0, 0), grey_tile(64, 0, 64, 64)}});
  ASSERT_EQ(host.next_ack(), 8u);
  host.send(engine::FrameUpdate{9, 1920, 1080, {broken_tile(0, 0), broken_tile(8, 0)}});
  ASSERT_EQ(host.next_ack(), 9u);
  host.send(engine::Cursor{33, 44, 3});
  host.send(engine::ClipboardText{"복사"});
  host.send(engine::Notice{"알림"});
  host.send(engine::Stats{12'500, 3'000});
  host.send(engine::FrameUpdate{10, 1920, 1080, {}});
  ASSERT_EQ(host.next_ack(), 10u);
  viewer.with_screen([&](engine::RemoteScreen& s) {
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.dirty, (std::vector<engine::TileRect>{untaken, {64, 0, 64, 64}}));
    EXPECT_EQ(std::count_if(s.pixels.begin(), s.pixels.end(), [](std::uint8_t b) { return b != 0; }),
              64 * 64 * 4);
    EXPECT_EQ(s.frames, 4u);
    // The messages between the frames reached the screen (what each sets is the engine's).
    EXPECT_TRUE(s.cursor && s.clipboard && s.notice);
    EXPECT_FLOAT_EQ(s.rtt_ms, 3.f);
  });
  EXPECT_EQ(viewer.title.get(), "dev (dev-host) — 1920×1080");

  host.close();
  expect_outcome(viewer.finish(), std::string("연결이 끊겼습니다 (connection closed)"));
  // The Welcome, four frames, cursor, clipboard and notice, and the last one after the writer
  // finished.
  EXPECT_EQ(viewer.repainter->calls(), 9);
  EXPECT_EQ(viewer.repainter->under_lock(), 0);
}

// The rectangles of several frames pile up until the window takes them; the 65th of the pile
// turns them into one whole-frame upload. A frame of another size starts over.
TEST(SessionClientTest, DirtyRectanglesAccumulateAcrossFramesUpToTheLimit) {
  ViewerSide viewer;
  ScriptedHost host = viewer.start();
  ASSERT_TRUE(host.accept());
  host.send(engine::Welcome{256, 256, "dev-host", "메모"});
  const engine::EncodedTile small = grey_tile(8, 8, 8, 8);
  struct Step {
    std::size_t tiles;
    std::size_t dirty;
    bool full;
  };
  std::uint32_t frame_no = 0;
  for (const Step step : {Step{40, 40, false}, Step{24, 64, false}, Step{1, 0, true}}) {
    SCOPED_TRACE(step.tiles);
    host.send(engine::FrameUpdate{++frame_no, 256, 256, std::vector<engine::EncodedTile>(step.tiles, small)});
    ASSERT_EQ(host.next_ack(), frame_no);
    viewer.with_screen([&](engine::RemoteScreen& s) {
      EXPECT_EQ(s.dirty.size(), step.dirty);
      EXPECT_EQ(s.full_upload, step.full);
    });
  }
  viewer.with_screen([](engine::RemoteScreen& s) { s.full_upload = false; });  // the window took it
  host.send(engine::FrameUpdate{++frame_no, 128, 64, {small, small}});
  ASSERT_EQ(host.next_ack(), frame_no);
  viewer.with_screen([&](engine::RemoteScreen& s) {
    EXPECT_EQ(s.width, 128u);
    EXPECT_EQ(s.pixels.size(), 128u * 64 * 4);
    EXPECT_TRUE(s.full_upload);
    EXPECT_TRUE(s.dirty.empty());
  });
  EXPECT_EQ(viewer.title.get(), "dev (dev-host) — 메모");
  host.close();
  (void)viewer.finish();
}

// However a running session ends, its end reason says why, and the last repaint request comes
// after the writer thread has finished (the window's sender then finds no receiver).
TEST(SessionClientTest, EndsOfARunningSession) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> end;
    std::string reason;
  };
  const std::vector<std::uint8_t> overlong = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  const Case cases[] = {
      {"host closed", [](ScriptedHost& h) { h.close(); }, "연결이 끊겼습니다 (connection closed)"},
      {"over-long record", [&](ScriptedHost& h) { h.send_raw(overlong); }, "연결이 끊겼습니다 (bad record length)"},
      {"undecodable message", [](ScriptedHost& h) { h.send_plain({0xEE}); },
       "받은 내용이 잘못되었습니다 (bad session message)"},
      {"frame taller than 8192", [](ScriptedHost& h) { h.send(engine::FrameUpdate{2, 16, 9000, {}}); },
       "받은 내용이 잘못되었습니다 (bad session message)"},
      {"Bye", [](ScriptedHost& h) { h.send(engine::Bye{"연결을 끝냈습니다"}); }, "연결을 끝냈습니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerSide viewer;
    std::vector<bool> window_sends;  // written on the session's thread only
    viewer.repainter->set_probe([&] { window_sends.push_back(viewer.window->send(engine::MouseMove{5, 5})); });
    ScriptedHost host = viewer.start();
    ASSERT_TRUE(host.accept());
    host.send(engine::Welcome{64, 64, "dev-host", ""});
    host.send(engine::FrameUpdate{1, 64, 64, {grey_tile(0, 0, 64, 64)}});
    ASSERT_EQ(host.next_ack(), 1u);
    c.end(host);
    expect_outcome(viewer.finish(), c.reason);
    // At the Welcome, after the frame, and the last one.
    ASSERT_EQ(window_sends.size(), 3u);
    EXPECT_TRUE(window_sends[0] && window_sends[1]);
    EXPECT_FALSE(window_sends.back());
  }
}

// The window's Quit is written and ends the writer, which shuts the socket down; the receive loop
// then ends, and the session's own Quit finds no receiver: the host reads exactly one Quit.
TEST(SessionClientTest, WindowQuitEndsTheWriterThenTheSession) {
  ViewerSide viewer;
  ScriptedHost host = viewer.start();
  ASSERT_TRUE(host.accept());
  host.send(engine::Welcome{64, 64, "dev-host", ""});
  host.send(engine::FrameUpdate{1, 64, 64, {}});
  ASSERT_EQ(host.next_ack(), 1u);
  ASSERT_TRUE(viewer.window->send(engine::Quit{}));
  auto quit = host.next();
  ASSERT_TRUE(quit);
  EXPECT_TRUE(std::holds_alternative<engine::Quit>(*quit));
  EXPECT_FALSE(host.next());
  expect_outcome(viewer.finish(), std::string("연결이 끊겼습니다 (connection closed)"));
}

TEST(SessionClientTest, ConnectedTitle) {
  TitleSlot title;
  set_connected_title("사무실", title, engine::Welcome{2560, 1440, "OFFICE-PC", ""});
  EXPECT_EQ(title.get(), "사무실 (OFFICE-PC) — 2560×1440");
  set_connected_title("사무실", title, engine::Welcome{2560, 1440, "OFFICE-PC", "가상 디스플레이"});
  EXPECT_EQ(title.get(), "사무실 (OFFICE-PC) — 가상 디스플레이");
}

#ifndef _WIN32  // network namespaces are Linux's
// A host that vanishes from the network without closing (its loopback goes down here) ends the
// session once what the viewer sent stays unacknowledged for the peer time-out, instead of
// leaving a frozen picture for ever.
TEST(SessionClientTest, VanishedHostEndsTheSession) {
  auto net = test_support::PrivateNetwork::make();
  if (!net.ok()) GTEST_SKIP() << "no private network namespace here: " << net.error().message;
  auto [viewer_fd, host_fd] = (*net)->take_ends();
  ViewerSide viewer;
  SessionOptions options;
  options.peer_timeout = std::chrono::milliseconds(1000);
  viewer.start_on(engine::stream_from_fd(std::move(viewer_fd)), options);
  ScriptedHost host(engine::stream_from_fd(std::move(host_fd)));
  ASSERT_TRUE(host.accept());
  host.send(engine::Welcome{64, 64, "dev-host", ""});
  host.send(engine::FrameUpdate{1, 64, 64, {}});
  ASSERT_EQ(host.next_ack(), 1u);
  ASSERT_TRUE((*net)->set_loopback(false));
  viewer.window->send(engine::MouseMove{10, 10});
  // Generous: the session ends a few seconds after the loopback went, however loaded the machine.
  if (viewer.result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the session did not notice that its host vanished";
    (*net)->set_loopback(true);
    host.close();
  }
  auto end = viewer.finish();
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->starts_with("연결이 끊겼습니다 (")) << *end;
}
#endif

}  // namespace
}  // namespace viewer
