// The viewer core against the real host network (model screen) over loopback, found through the
// stand-in server's host list and reached directly or through the stand-in relay.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "end_to_end.h"
#include "host/model_backend.h"

namespace viewer {
namespace {

using host_test::eventually;
using viewer_test::connect;
using viewer_test::EndToEnd;
using viewer_test::RunningViewer;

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

// Relay mode 0: the host list gives the node with its address and key, the direct road connects,
// frames stream, and once the host's screen holds still the viewer's picture is the host's last
// picture within JPEG error.
TEST(ViewerEndToEndTest, DirectSessionShowsTheHostsPicture) {
  auto freezer = std::make_shared<Freezer>();
  EndToEnd e(freezable_model(freezer));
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

  freezer->frozen = true;
  host::CapturedFrame last;
  {
    std::lock_guard lock(freezer->mu);
    ASSERT_TRUE(freezer->last);
    last = *freezer->last;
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
  EndToEnd e(freezable_model(std::make_shared<Freezer>()));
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
