// The viewer core against the real host network (model screen) over loopback, found through the
// stand-in server's host list and reached directly or through the stand-in relay.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "api/api_client.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "host/model_backend.h"
#include "host/test_host.h"
#include "viewer/connect_order.h"
#include "viewer/reconnect_loop.h"
#include "viewer/viewer_options.h"
#include "viewer_test_support.h"

namespace viewer {
namespace {

using host_test::eventually;

// The host's screen can be held still: from then on every capture gives the last picture again.
struct Freezer {
  std::atomic<bool> frozen{false};
  std::mutex mu;
  std::optional<host::CapturedFrame> last;  // guarded by mu
};

class FreezableBackend : public host::HostBackend {
 public:
  FreezableBackend(std::unique_ptr<host::HostBackend> inner, std::shared_ptr<Freezer> freezer)
      : inner_(std::move(inner)), freezer_(std::move(freezer)) {}
  bool screen_gone() const override { return inner_->screen_gone(); }
  std::optional<host::CapturedFrame> capture_frame() override {
    std::lock_guard lock(freezer_->mu);
    if (!freezer_->frozen || !freezer_->last) freezer_->last = inner_->capture_frame();
    return freezer_->last;
  }
  std::optional<std::string> ensure_virtual_display(bool wanted, std::uint32_t w, std::uint32_t h) override {
    return inner_->ensure_virtual_display(wanted, w, h);
  }
  std::string set_display_mode(std::uint32_t w, std::uint32_t h) override { return inner_->set_display_mode(w, h); }
  void restore_display() override { inner_->restore_display(); }
  std::optional<host::CursorPosition> cursor_position() override { return inner_->cursor_position(); }
  std::uint8_t cursor_shape() override { return inner_->cursor_shape(); }
  std::optional<std::string> read_clipboard_change() override { return inner_->read_clipboard_change(); }
  void write_clipboard(const std::string& text) override { inner_->write_clipboard(text); }

 private:
  std::unique_ptr<host::HostBackend> inner_;
  std::shared_ptr<Freezer> freezer_;
};

host::SessionDevicesFactory freezable_model(std::shared_ptr<Freezer> freezer) {
  auto inner = host::model_devices({}, std::make_shared<host::ModelRecord>());
  return [inner, freezer]() -> core::Result<host::SessionDevices> {
    auto devices = inner();
    QM_TRY(devices);
    devices->backend = std::make_unique<FreezableBackend>(std::move(devices->backend), freezer);
    return std::move(devices).value();
  };
}

// The share of pixels whose colour is within JPEG error of the host's BGRA picture.
double matching_share(const engine::RemoteScreen& screen, const host::CapturedFrame& frame) {
  if (screen.width != frame.width || screen.height != frame.height) return 0;
  std::size_t close = 0;
  for (std::size_t p = 0; p + 3 < frame.pixels.size(); p += 4) {
    const int dr = std::abs(int{screen.pixels[p]} - frame.pixels[p + 2]);
    const int dg = std::abs(int{screen.pixels[p + 1]} - frame.pixels[p + 1]);
    const int db = std::abs(int{screen.pixels[p + 2]} - frame.pixels[p]);
    if (dr <= 24 && dg <= 24 && db <= 24) ++close;
  }
  return static_cast<double>(close) / (frame.pixels.size() / 4);
}

struct EndToEnd {
  std::shared_ptr<Freezer> freezer = std::make_shared<Freezer>();
  fakes::StandInRelay relay;
  fakes::DevServer server{{0, relay.address(), nullptr}};
  std::string token = server.add_account("dev@example.com", "pw", "Dev").session_id;
  host_test::TestHost host{server.url(), token, freezable_model(freezer)};

  EndToEnd() {
    // What a hosting node reports: its name, its address and its owner's key.
    api::request::Heartbeat heartbeat{server.url(), token, {}};
    heartbeat.body.peer_id = "host-peer";
    heartbeat.body.name = "dev-host";
    heartbeat.body.lan_ip = "127.0.0.1";
    heartbeat.body.owner_key = "owner-key";
    EXPECT_TRUE(std::holds_alternative<api::reply::Heartbeat>(api::api_call(heartbeat)));
  }

  ViewerOptions options(const std::string& node_id) const {
    const std::vector<std::string> args = {"quillmere.exe", "--view",    node_id, "--server",
                                           server.url(),    "--session", token};
    return read_viewer_options(args, 1, settings::Config{});
  }
};

struct RunningViewer {
  ViewerState shared;
  std::shared_ptr<viewer_test::CountingRepainter> repainter;
  std::thread loop;

  RunningViewer(const api::Host& found, const ViewerOptions& o, Connected connected) {
    shared = make_viewer_state(found.name, {0, 0});
    repainter = std::make_shared<viewer_test::CountingRepainter>(shared.screen);
    shared.context->set(repainter);
    ViewerConnection c;
    c.server = o.server;
    c.session = o.session;
    c.host = found;
    c.secret = viewer_secret(o, found);
    c.viewer_name = o.viewer_name;
    c.host_name = found.name;
    c.first_socket = std::move(connected.socket);
    c.relay_mode = o.relay_mode;
    c.shared = shared;
    loop = std::thread([c = std::make_shared<ViewerConnection>(std::move(c))] {
      viewer_reconnect_loop(std::move(*c));
    });
  }
  std::uint64_t frames() const {
    std::lock_guard lock(shared.screen->mu);
    return shared.screen->screen.frames;
  }
  // What the window does when it closes.
  void close() {
    shared.stop->store(true);
    shared.sender->send(engine::Quit{});
    loop.join();
  }
};

Connected connect(const EndToEnd& e, const api::Host& found, const ViewerOptions& o) {
  ConnectSettings settings;
  settings.direct_port = e.host.port;
  ConnectResult result = connect_direct_or_relay(o.server, o.session, found, viewer_secret(o, found), o.relay_mode,
                                                 settings);
  if (auto* failure = std::get_if<ConnectFailure>(&result)) {
    ADD_FAILURE() << failure->text;
    return {};
  }
  return std::move(std::get<Connected>(result));
}

// Relay mode 0: the host list gives the node with its address and key, the direct road connects,
// frames stream, and once the host's screen holds still the viewer's picture is the host's last
// picture within JPEG error.
TEST(ViewerEndToEndTest, DirectSessionShowsTheHostsPicture) {
  EndToEnd e;
  auto missing = find_viewer_host(e.options("nope"));
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "노드를 목록에서 찾을 수 없습니다: nope");

  const ViewerOptions o = e.options("host-peer");
  auto found = find_viewer_host(o);
  ASSERT_TRUE(std::holds_alternative<api::Host>(found));
  const api::Host& h = std::get<api::Host>(found);
  EXPECT_EQ(viewer_secret(o, h), "owner-key");
  Connected connected = connect(e, h, o);
  ASSERT_TRUE(connected.socket);
  EXPECT_TRUE(connected.direct);

  RunningViewer v(h, o, std::move(connected));
  EXPECT_TRUE(eventually([&] { return v.frames() >= 10; }, std::chrono::seconds(60)));
  EXPECT_EQ(v.shared.title->get(), "dev-host (dev-host) — 1280×720");
  EXPECT_EQ(v.shared.status->get(), std::nullopt);

  e.freezer->frozen = true;
  host::CapturedFrame last;
  {
    std::lock_guard lock(e.freezer->mu);
    ASSERT_TRUE(e.freezer->last);
    last = *e.freezer->last;
  }
  EXPECT_TRUE(eventually(
      [&] {
        v.shared.screen->decoder.decode_now();
        std::lock_guard lock(v.shared.screen->mu);
        return matching_share(v.shared.screen->screen, last) >= 0.99;
      },
      std::chrono::seconds(60)));
  v.close();
  EXPECT_EQ(v.repainter->under_lock(), 0);
}

// Relay mode 1: the viewer asks for an offer and joins the relay; the host's relay poll joins the
// same ticket, and frames stream through the pair.
TEST(ViewerEndToEndTest, RelaySessionStreams) {
  EndToEnd e;
  std::vector<std::string> args = {"quillmere.exe", "--view", "host-peer", "--server", e.server.url(),
                                   "--session",     e.token,  "--relay-mode", "1"};
  const ViewerOptions o = read_viewer_options(args, 1, settings::Config{});
  auto found = find_viewer_host(o);
  ASSERT_TRUE(std::holds_alternative<api::Host>(found));
  Connected connected = connect(e, std::get<api::Host>(found), o);
  ASSERT_TRUE(connected.socket);
  EXPECT_FALSE(connected.direct);
  RunningViewer v(std::get<api::Host>(found), o, std::move(connected));
  EXPECT_TRUE(eventually([&] { return v.frames() >= 10; }, std::chrono::seconds(60)));
  EXPECT_EQ(e.relay.pairs(), 1);
  v.close();
}

}  // namespace
}  // namespace viewer
