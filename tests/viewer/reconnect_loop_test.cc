#include "viewer/reconnect_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_stream.h"
#include "viewer_test_support.h"

namespace viewer {
namespace {

using viewer_test::CountingRepainter;
using viewer_test::ScriptedHost;

// Hosts played on threads of their own, each behind one end of an in-memory pair.
class HostScripts {
 public:
  ~HostScripts() {
    for (auto& t : threads_) t.join();
  }
  std::unique_ptr<engine::Stream> serve(std::function<void(ScriptedHost&)> script) {
    auto [viewer_end, host_end] = fakes::fake_stream_pair();
    threads_.emplace_back([end = std::move(host_end), script]() mutable {
      ScriptedHost host(std::move(end));
      script(host);
    });
    return std::move(viewer_end);
  }

 private:
  std::vector<std::thread> threads_;
};

struct LoopFixture {
  ViewerConnection connection;
  ViewerState shared;  // the test's own shares: the connection moves into the loop
  std::shared_ptr<CountingRepainter> repainter;
  std::vector<std::uint32_t> backoffs;  // the failure counts the loop asked delays for
  core::FakeClock clock;
  ReconnectOptions options;

  LoopFixture() {
    connection.host.peer_id = "dev-peer";
    connection.host_name = "dev";
    connection.secret = "owner-key";
    connection.viewer_name = "뷰어";
    connection.virtual_display = true;
    connection.shared = make_viewer_state("dev", {1920, 1080});
    shared = connection.shared;
    repainter = std::make_shared<CountingRepainter>(connection.shared.screen);
    connection.shared.context->set(repainter);
    options.backoff = [this](std::uint32_t n) {
      backoffs.push_back(n);
      return std::uint64_t{0};
    };
    options.clock = &clock;
  }
};

// A host that takes the Hello (kept in `hello`), sends a Welcome and a frame, and closes once the
// frame is acknowledged.
std::function<void(ScriptedHost&)> one_frame_host(std::promise<engine::Hello>& hello) {
  return [&hello](ScriptedHost& h) {
    auto got = h.accept();
    hello.set_value(got.value_or(engine::Hello{}));
    h.send(engine::Welcome{64, 64, "dev-host", ""});
    h.send(engine::FrameUpdate{1, 64, 64, {}});
    (void)h.next_ack();
  };
}

// Sessions and failed connects in a row: n counts failed connects since the last session, the
// wait after a session is always the one for 1 failure, a text that merely contains "권한" does
// not stop the loop, and the server's refusal does, with no further attempt. The status lines nest
// the end texts as they are; the SenderSlot is filled exactly while a session runs; a resolution
// chosen while disconnected is asked for in the next Hello.
TEST(ReconnectLoopTest, FailuresSessionsAndTheRefusal) {
  LoopFixture f;
  HostScripts hosts;
  std::promise<engine::Hello> first_hello, second_hello;
  f.connection.first_socket = hosts.serve([&](ScriptedHost& h) {
    first_hello.set_value(h.accept().value_or(engine::Hello{}));
    h.close();  // the key is refused
  });
  std::vector<std::string> statuses;  // each new non-empty status line seen at a repaint
  std::vector<std::string> titles;
  f.repainter->set_probe([&] {
    auto status = f.shared.status->get();
    if (status && (statuses.empty() || statuses.back() != *status)) statuses.push_back(*status);
    titles.push_back(f.shared.title->get());
  });
  int connects = 0;
  bool slot_filled_in_session = false;
  f.options.connect = [&](const ViewerConnection& c) -> Reconnected {
    EXPECT_FALSE(c.shared.sender->filled());
    switch (connects++) {
      case 0:
        c.shared.resolution->set({1280, 720});  // chosen in the window while disconnected
        return ConnectFailure{"중계 요청 실패: Connection Failed"};
      case 1: return ConnectFailure{"'권한 PC' 에 직접 연결이 안 되었습니다"};
      case 2: return ConnectFailure{"x"};
      case 3:
        return hosts.serve([&](ScriptedHost& h) {
          second_hello.set_value(h.accept().value_or(engine::Hello{}));
          h.send(engine::Welcome{64, 64, "dev-host", ""});
          h.send(engine::FrameUpdate{1, 64, 64, {}});
          (void)h.next_ack();
          slot_filled_in_session = f.shared.sender->send(engine::MouseMove{1, 2});
          auto input = h.next();
          EXPECT_TRUE(input && std::holds_alternative<engine::MouseMove>(*input));
        });
      default: return ConnectFailure{kRelayRefusedText, true};
    }
  };
  viewer_reconnect_loop(std::move(f.connection), f.options);

  EXPECT_EQ(connects, 5);
  EXPECT_EQ(f.backoffs, (std::vector<std::uint32_t>{1, 2, 3, 4, 1}));
  const std::string rejected = kKeyRejectedText;
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "연결이 끊겼습니다 (연결 오류: " + rejected + ") · 다시 연결하는 중…",
                          "다시 연결하는 중… (중계 요청 실패: Connection Failed)",
                          "다시 연결하는 중… ('권한 PC' 에 직접 연결이 안 되었습니다)",
                          "다시 연결하는 중… (x)",
                          "연결이 끊겼습니다 (연결이 끊겼습니다 (connection closed)) · 다시 연결하는 중…",
                          kRelayRefusedText,
                      }));
  EXPECT_EQ(titles.front(), "dev — 다시 연결 중…");
  EXPECT_NE(std::find(titles.begin(), titles.end(), "dev (dev-host) — 64×64"), titles.end());
  EXPECT_EQ(first_hello.get_future().get(), (engine::Hello{1920, 1080, true, "뷰어"}));
  EXPECT_EQ(second_hello.get_future().get(), (engine::Hello{1280, 720, true, "뷰어"}));
  EXPECT_TRUE(slot_filled_in_session);
  EXPECT_EQ(f.repainter->under_lock(), 0);
}

// A host whose Bye says that its screen cannot be read is tried again every 3 s for a minute from
// that Bye, whether the tries meet the same Bye or fail to connect (neither grows the failure
// count); then the usual backoff; a session that gets going starts the minute anew. The status
// line, the same at every try, asks for no repaint after the first time it is shown.
TEST(ReconnectLoopTest, AHostWhoseScreenIsGoneIsTriedEveryFewSecondsForAMinute) {
  LoopFixture f;
  HostScripts hosts;
  const auto screen_gone = [](ScriptedHost& h) {
    if (h.accept()) h.send(engine::Bye{engine::kScreenGoneByeText});
  };
  const auto shown_then_gone = [](ScriptedHost& h) {
    if (!h.accept()) return;
    h.send(engine::Welcome{64, 64, "dev-host", ""});
    h.send(engine::FrameUpdate{1, 64, 64, {}});
    (void)h.next_ack();
    h.send(engine::Bye{engine::kScreenGoneByeText});
  };
  f.connection.first_socket = hosts.serve(shown_then_gone);
  const auto start = f.clock.now();
  std::vector<long long> tried_at;  // seconds after the first session's end
  std::vector<int> repaints;        // repaints asked before each try
  f.options.connect = [&](const ViewerConnection&) -> Reconnected {
    tried_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(f.clock.now() - start).count());
    repaints.push_back(f.repainter->calls());
    switch (tried_at.size()) {
      case 3: return ConnectFailure{"x"};
      case 21: return hosts.serve(shown_then_gone);
      case 22: return ConnectFailure{kRelayRefusedText, true};
      default: return hosts.serve(screen_gone);
    }
  };
  viewer_reconnect_loop(std::move(f.connection), f.options);

  std::vector<long long> want;
  for (long long t = 3; t <= 60; t += 3) want.push_back(t);
  want.push_back(60);  // past the minute: the backoff (0 here)
  want.push_back(63);  // the minute starts again from the second session's Bye
  EXPECT_EQ(tried_at, want);
  EXPECT_EQ(f.backoffs, std::vector<std::uint32_t>{1});
  ASSERT_EQ(repaints.size(), 22u);
  EXPECT_EQ(repaints[4], repaints[19]) << "repaints asked while nothing changed";
  EXPECT_EQ(f.repainter->under_lock(), 0);
}

// The stop flag is looked at every 100 ms of a wait: a window closed during a backoff ends the
// thread within 100 ms, without another connect.
TEST(ReconnectLoopTest, StopDuringAWaitEndsItWithin100Milliseconds) {
  class StoppingClock : public core::FakeClock {
   public:
    explicit StoppingClock(StopFlag& stop) : stop_(stop) {}
    void sleep_for(Duration d) override {
      core::FakeClock::sleep_for(d);
      if (++sleeps_ == 5) {
        stop_ = true;
        stopped_at_ = slept();
      }
    }
    Duration after_stop() const { return slept() - stopped_at_; }

   private:
    StopFlag& stop_;
    int sleeps_ = 0;
    Duration stopped_at_{0};
  };
  LoopFixture f;
  HostScripts hosts;
  std::promise<engine::Hello> hello;
  f.connection.first_socket = hosts.serve(one_frame_host(hello));
  StoppingClock clock(*f.shared.stop);
  f.options.clock = &clock;
  f.options.backoff = [](std::uint32_t) { return std::uint64_t{60'000}; };
  int connects = 0;
  f.options.connect = [&](const ViewerConnection&) -> Reconnected {
    ++connects;
    return ConnectFailure{"x"};
  };
  viewer_reconnect_loop(std::move(f.connection), f.options);
  EXPECT_EQ(connects, 0);
  EXPECT_LE(clock.after_stop(), std::chrono::milliseconds(100));
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(500));
}

// Closing the window: its Quit ends the session, and the stop flag seen right after it ends the
// loop without a wait, a status line or another connect.
TEST(ReconnectLoopTest, WindowQuitAndStopEndTheLoopAfterTheSession) {
  LoopFixture f;
  auto [viewer_end, host_end] = fakes::fake_stream_pair();
  f.connection.first_socket = std::move(viewer_end);
  const ViewerState& shared = f.shared;
  int connects = 0;
  f.options.connect = [&](const ViewerConnection&) -> Reconnected {
    ++connects;
    return ConnectFailure{"x"};
  };
  std::thread loop([&] { viewer_reconnect_loop(std::move(f.connection), f.options); });
  ScriptedHost host(std::move(host_end));
  ASSERT_TRUE(host.accept());
  host.send(engine::Welcome{64, 64, "dev-host", ""});
  host.send(engine::FrameUpdate{1, 64, 64, {}});
  ASSERT_EQ(host.next_ack(), 1u);
  shared.stop->store(true);
  EXPECT_TRUE(shared.sender->send(engine::Quit{}));
  auto quit = host.next();
  EXPECT_TRUE(quit && std::holds_alternative<engine::Quit>(*quit));
  loop.join();
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(f.backoffs.empty());
  EXPECT_EQ(shared.status->get(), std::nullopt);
  EXPECT_FALSE(shared.sender->filled());
}

}  // namespace
}  // namespace viewer
