// The CCTV pages' model and the frame's CCTV bookkeeping: page slice, single view, keys, wanted view
// and generation, tiles fed by fetch results, control-mode targets fed by running-viewer lists,
// rotation and full view, and the tile's texts and geometry.
#include <GLFW/glfw3.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/file_util.h"
#include "support/temp_env.h"
#include "ui/cctv.h"
#include "ui/pages/widgets.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<api::Host> computers(std::size_t count, std::size_t offline_from = SIZE_MAX) {
  std::vector<api::Host> out;
  for (std::size_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "N%02zu", i);
    char name[32];
    std::snprintf(name, sizeof name, "pc %02zu", i);
    out.push_back(host(id, name, i < offline_from));
  }
  return out;
}

// One frame with a key held down (pressed in this frame), then one with it released.
void press(Window& w, int glfw_key, bool ctrl = false, bool shift = false, bool alt = false) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[glfw_key] = true;
  io.KeyCtrl = ctrl;
  io.KeyShift = shift;
  io.KeyAlt = alt;
  w.frame();
  io.KeysDown[glfw_key] = false;
  io.KeyCtrl = io.KeyShift = io.KeyAlt = false;
  w.frame();
}

// A signed-in window on the CCTV tab with `count` other computers (and this one).
struct CctvWindow : Window {
  explicit CctvWindow(std::size_t count, std::uint32_t grid = 0) {
    fake.file = signed_in_config();
    fake.file.cctv_grid = grid;
    ui::GuiOptions o;
    o.start_tab = "cctv";
    start(std::move(o));
    state->hosts = computers(count);
    api::Host self = host("SelfPeer", "me", true);
    self.is_self = true;
    state->hosts.push_back(self);
  }
  void key(int glfw_key, bool ctrl = false, bool shift = false, bool alt = false) {
    press(*this, glfw_key, ctrl, shift, alt);
  }
  ui::AppState& s() { return *state; }
  api::CctvWanted wanted() {
    std::lock_guard lock(state->cctv_wanted->mu);
    return state->cctv_wanted->wanted;
  }
  void fetched(api::CctvFetchResult r) { (void)fake.cctv_tx->send(std::move(r)); }
  void running(std::set<std::string> ids) { (void)fake.viewers_tx->send(std::move(ids)); }
};

api::CctvFetchResult frame_of(std::string node, std::uint32_t w = 4, std::uint32_t h = 2, std::string jpeg = "JPEG") {
  api::CctvFrame f;
  f.width = w;
  f.height = h;
  f.rgba.assign(static_cast<std::size_t>(w) * h * 4, 0x7f);
  f.jpeg = std::move(jpeg);
  f.age_ms = 300;
  return {std::move(node), f};
}

std::vector<std::string> peer_ids(const std::vector<api::Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.peer_id);
  return out;
}

TEST(CctvPages, GridSideAndPages) {
  struct Case {
    std::size_t shown;
    std::uint32_t grid;
    std::uint32_t side;
    std::uint64_t pages;
  };
  const Case cases[] = {{0, 0, 1, 1},  {1, 0, 1, 1},  {2, 0, 2, 1},  {4, 0, 2, 1},  {5, 0, 3, 1},
                        {9, 0, 3, 1},  {10, 0, 4, 1}, {16, 0, 4, 1}, {17, 0, 4, 2}, {33, 0, 4, 3},
                        {17, 4, 4, 2}, {17, 7, 4, 2}, {3, 1, 1, 3},  {5, 2, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shown << " shown, layout " << c.grid);
    CctvWindow w(c.shown, c.grid);
    const auto slice = ui::cctv_page_slice(w.s());
    EXPECT_EQ(slice.side, c.side);
    EXPECT_EQ(slice.pages, c.pages);
  }
}

TEST(CctvPages, PageSliceClampsAndHidesAndKeepsOrder) {
  CctvWindow w(17, 4);
  // Hidden ids of unknown computers are harmless.
  w.s().config.cctv_hidden = {"N03", "Unknown"};
  w.s().cctv_page = 9;
  auto slice = ui::cctv_page_slice(w.s());
  EXPECT_EQ(slice.page, 0u);  // 16 shown: one page
  EXPECT_EQ(slice.hosts.size(), 16u);
  EXPECT_EQ(slice.hosts[3].peer_id, "N04");
  EXPECT_EQ(w.s().cctv_page, 9u);  // the slice does not store it

  w.s().config.cctv_hidden.clear();
  w.s().hosts[0].online = false;  // offline hosts come last
  w.s().cctv_page = 1;
  slice = ui::cctv_page_slice(w.s());
  EXPECT_EQ(slice.page, 1u);
  EXPECT_THAT(peer_ids(slice.hosts), ElementsAre("N00"));

  // Hiding the last page's only host: the next frame shows the new last page.
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 1u);
  w.s().config.cctv_hidden.push_back("N00");
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 0u);
}

// At the window's smallest width (820) every control of the row stays inside the window: the row
// goes on in a second line instead.
TEST(CctvPages, ControlsRowWrapsAtTheSmallestWidth) {
  CctvWindow w(40);
  ui::pages::record_widget_rects(true);
  ImGui::GetIO().DisplaySize = ImVec2(820, 600);
  w.frame();
  w.frame();
  for (const char* id : {"cctv_picker", "cctv_osd", "cctv_page_next", "cctv_full_view"}) {
    SCOPED_TRACE(id);
    const auto rect = ui::pages::widget_rect(id);
    ASSERT_TRUE(rect.has_value());
    EXPECT_LE(rect->max.x, 820.0f);
  }
  ui::pages::record_widget_rects(false);
}

TEST(CctvPages, KeysTurnPagesAndChangeTheLayout) {
  CctvWindow w(17);
  w.frame();
  w.key(GLFW_KEY_LEFT);  // page 0 wraps to the last page
  EXPECT_EQ(w.s().cctv_page, 1u);
  w.key(GLFW_KEY_RIGHT);
  EXPECT_EQ(w.s().cctv_page, 0u);
  w.key(GLFW_KEY_RIGHT);
  w.key(GLFW_KEY_2);
  EXPECT_EQ(w.s().config.cctv_grid, 2u);
  EXPECT_EQ(w.fake.file.cctv_grid, 2u);  // saved
  EXPECT_EQ(w.s().cctv_page, 0u);
  EXPECT_EQ(ui::cctv_page_slice(w.s()).pages, 5u);
}

TEST(CctvPages, KeysInTheSingleViewAndTheFullView) {
  CctvWindow w(5);
  w.frame();
  w.key(GLFW_KEY_F11);
  EXPECT_TRUE(w.s().cctv_full);
  EXPECT_THAT(w.tk.commands, ElementsAre(ui::ViewportCommand::FullScreenOn));
  w.s().cctv_single = "N01";
  w.key(GLFW_KEY_3);  // no layout change in the single view
  EXPECT_EQ(w.s().config.cctv_grid, 0u);
  w.key(GLFW_KEY_RIGHT);
  EXPECT_EQ(w.s().cctv_single, "N02");
  w.key(GLFW_KEY_ESCAPE);  // closes the single view only
  EXPECT_FALSE(w.s().cctv_single);
  EXPECT_TRUE(w.s().cctv_full);
  w.key(GLFW_KEY_W, true, true, true);  // with Alt: nothing
  EXPECT_TRUE(w.s().cctv_full);
  w.key(GLFW_KEY_W, true, true, false);
  EXPECT_FALSE(w.s().cctv_full);
  w.key(GLFW_KEY_W, true, true, false);
  w.key(GLFW_KEY_ESCAPE);
  EXPECT_FALSE(w.s().cctv_full);
  EXPECT_THAT(w.tk.commands,
              ElementsAre(ui::ViewportCommand::FullScreenOn, ui::ViewportCommand::FullScreenOff,
                          ui::ViewportCommand::FullScreenOn, ui::ViewportCommand::FullScreenOff));
}

TEST(CctvPages, SingleViewStepsAmongShownHosts) {
  CctvWindow w(4);
  w.s().config.cctv_hidden = {"N01", "N02"};
  w.s().cctv_single = "N01";  // hidden, but still shown in the single view
  w.frame();
  EXPECT_EQ(w.s().cctv_single, "N01");
  ui::cctv_step_single_view(w.s(), 1);  // from the first shown host (the current one is not shown)
  EXPECT_EQ(w.s().cctv_single, "N03");
  ui::cctv_step_single_view(w.s(), 1);
  EXPECT_EQ(w.s().cctv_single, "N00");
  ui::cctv_step_single_view(w.s(), -3);
  EXPECT_EQ(w.s().cctv_single, "N03");
  // The host leaves the visible list: the single view closes.
  std::erase_if(w.s().hosts, [](const api::Host& h) { return h.peer_id == "N03"; });
  w.frame();
  EXPECT_FALSE(w.s().cctv_single);
  // No shown host: stepping closes it.
  w.s().cctv_single = "N00";
  w.s().config.cctv_hidden = {"N00", "N01", "N02"};
  ui::cctv_step_single_view(w.s(), 1);
  EXPECT_FALSE(w.s().cctv_single);
}

TEST(CctvBookkeeping, WantedViewAndGeneration) {
  CctvWindow w(6, 2);
  w.frame();
  auto wanted = w.wanted();
  EXPECT_THAT(wanted.nodes, ElementsAre("N00", "N01", "N02", "N03"));
  EXPECT_TRUE(wanted.active);
  EXPECT_FALSE(wanted.hd);
  EXPECT_EQ(wanted.server, "http://server.test");
  EXPECT_EQ(wanted.token, "token-1");
  const auto generation = wanted.generation;
  w.frame();
  EXPECT_EQ(w.wanted().generation, generation);  // nothing changed

  // Layout only: a new generation even with the same ids.
  w.s().config.cctv_grid = 3;
  w.s().hosts.resize(4);
  w.frame();
  EXPECT_EQ(w.wanted().generation, generation + 1);
  EXPECT_THAT(w.wanted().nodes, ElementsAre("N00", "N01", "N02", "N03"));

  // A controlled node is not fetched.
  w.s().remote_targets["N01"] = ui::RemoteTarget{"N01", "'pc 01'", w.s().now(), true};
  w.frame();
  EXPECT_THAT(w.wanted().nodes, ElementsAre("N00", "N02", "N03"));
  EXPECT_TRUE(w.fake.viewer_watch_on->load());

  // The single view: its node alone, the larger picture.
  w.s().cctv_single = "N02";
  w.frame();
  EXPECT_THAT(w.wanted().nodes, ElementsAre("N02"));
  EXPECT_TRUE(w.wanted().hd);
  EXPECT_EQ(w.wanted().generation, generation + 2);

  // Another tab: inactive.
  w.s().tab = ui::kTabHost;
  w.frame();
  EXPECT_FALSE(w.wanted().active);
}

TEST(CctvBookkeeping, UploadSettingsFollowHostingAndSharing) {
  CctvWindow w(1);
  struct Case {
    bool host_enabled, share, upload;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    w.s().config.host_enabled = c.host_enabled;
    w.s().config.cctv_share = c.share;
    w.frame();
    std::lock_guard lock(w.s().cctv_upload_settings->mu);
    const auto& u = w.s().cctv_upload_settings->settings;
    EXPECT_EQ(u.enabled, c.upload);
    EXPECT_EQ(u.peer_id, "SelfPeer");
    EXPECT_EQ(u.token, "token-1");
  }
}

TEST(CctvBookkeeping, FetchResultsFeedTheTiles) {
  CctvWindow w(2);
  w.frame();
  auto status_of = [&](const std::string& id) { return w.s().cctv_tiles.at(id).status.index(); };
  enum { kFrame, kEmpty, kForbidden, kFailed };

  // Without a picture every kind sets the status.
  w.fetched({"N00", api::CctvEmpty{}});
  w.fetched({"N01", api::CctvFailed{"%s %n"}});
  w.fetched({"Elsewhere", api::CctvForbidden{}});  // not on the page: only its tile changes
  w.frame();
  EXPECT_EQ(status_of("N00"), kEmpty);
  EXPECT_EQ(std::get<ui::CctvTile::Failed>(w.s().cctv_tiles.at("N01").status).text, "%s %n");
  EXPECT_EQ(status_of("Elsewhere"), kForbidden);
  // The window's own pictures (logo, symbols) come first; no tile has a texture yet.
  const std::vector<std::string> own = w.tk.textures;
  EXPECT_THAT(own, Not(Contains(::testing::StartsWith("cctv-"))));
  auto tile_textures = [&] { return std::vector<std::string>(w.tk.textures.begin() + own.size(), w.tk.textures.end()); };
  const auto first = static_cast<unsigned>(own.size() + 1);  // textures are numbered from 1

  // A picture makes the texture "cctv-{id}"; the same size later only updates it.
  w.advance(milliseconds(500));
  w.fetched(frame_of("N00", 4, 2, "one"));
  w.frame();
  EXPECT_THAT(tile_textures(), ElementsAre("cctv-N00"));  // texture `first`
  const auto& tile = w.s().cctv_tiles.at("N00");
  EXPECT_EQ(status_of("N00"), kFrame);
  EXPECT_EQ(tile.jpeg, "one");
  EXPECT_EQ(tile.age_ms, 300u);
  EXPECT_EQ(tile.received_at, w.s().now());
  w.fetched(frame_of("N00", 4, 2, "two"));
  w.frame();
  EXPECT_THAT(w.tk.updated, ElementsAre(first));
  EXPECT_EQ(tile.jpeg, "two");

  // Empty and Failed keep a shown picture's status; Forbidden always sets it.
  w.fetched({"N00", api::CctvEmpty{}});
  w.fetched({"N00", api::CctvFailed{"time-out"}});
  w.frame();
  EXPECT_EQ(status_of("N00"), kFrame);
  EXPECT_EQ(tile.jpeg, "two");
  w.fetched({"N00", api::CctvForbidden{}});
  w.frame();
  EXPECT_EQ(status_of("N00"), kForbidden);
  EXPECT_TRUE(tile.texture.has_value());

  // Another size (the single view's larger picture): a new texture, the old one freed.
  w.fetched(frame_of("N00", 8, 4));
  w.frame();
  EXPECT_THAT(w.tk.freed, ElementsAre(first));
  EXPECT_THAT(tile_textures(), ElementsAre("cctv-N00", "cctv-N00"));
  EXPECT_EQ(*tile.texture, first + 1);
  EXPECT_EQ(tile.width, 8);
}

TEST(CctvBookkeeping, ControlModeTargetsFollowTheRunningViewers) {
  CctvWindow w(3);
  const auto t0 = w.s().now();
  w.s().remote_targets["N00"] = ui::RemoteTarget{"N00", "'pc 00' (Bo#3)", t0, false};
  w.s().remote_targets["N01"] = ui::RemoteTarget{"N01", "'pc 01' (Bo#3)", t0, false};
  w.s().remote_targets["N02"] = ui::RemoteTarget{"N02", "'pc 02' (Bo#3)", t0, false};
  w.frame();
  EXPECT_TRUE(w.fake.viewer_watch_on->load());

  w.running({"N00", "N01"});
  w.frame();
  EXPECT_TRUE(w.s().remote_targets.at("N00").seen_running);
  EXPECT_EQ(w.s().status, "'pc 01' (Bo#3) 접속됨. 원격 창에서 제어하세요.");
  EXPECT_FALSE(w.s().status_is_error);

  // Only the last list of a frame counts; under 20 s a target not yet seen waits.
  w.advance(seconds(19));
  w.running({});
  w.running({"N00", "N01"});
  w.frame();
  EXPECT_EQ(w.s().remote_targets.size(), 3u);

  // Two ending in one frame: two messages, the last one stays.
  w.advance(seconds(1));
  w.running({});
  w.frame();
  EXPECT_THAT(w.s().remote_targets, IsEmpty());
  EXPECT_EQ(w.s().status, "'pc 02' (Bo#3) 연결하지 못했습니다 (원격 창이 열리지 않음). 보기 모드로 돌아왔습니다.");
  EXPECT_TRUE(w.s().status_is_error);
  EXPECT_EQ(w.s().status_expires_at, w.s().now() + seconds(10));
  EXPECT_FALSE(w.fake.viewer_watch_on->load());

  w.s().remote_targets["N00"] = ui::RemoteTarget{"N00", "'pc 00' (Bo#3)", w.s().now(), true};
  w.running({"N02"});
  w.frame();
  EXPECT_EQ(w.s().status, "'pc 00' (Bo#3) 연결 끊김. 보기 모드로 돌아왔습니다.");
  EXPECT_FALSE(w.s().status_is_error);
}

TEST(CctvBookkeeping, RotationAndLeavingTheFullView) {
  CctvWindow w(17);
  w.frame();
  w.advance(seconds(120));
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 0u);  // interval 0: never turns

  w.s().config.cctv_cycle_secs = 10;
  w.s().last_rotation = w.s().now();
  w.advance(milliseconds(9999));
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 0u);
  w.advance(milliseconds(1));
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 1u);
  w.advance(seconds(10));
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 0u);
  w.s().cctv_single = "N03";
  w.advance(seconds(10));
  w.frame();
  EXPECT_EQ(w.s().cctv_single, "N04");

  // A single page stays on page 0.
  w.s().cctv_single.reset();
  w.s().hosts.resize(3);
  w.advance(seconds(10));
  w.frame();
  EXPECT_EQ(w.s().cctv_page, 0u);

  // Leaving the tab in the full view leaves full screen in the same frame.
  ui::cctv_set_full(w.s(), true);
  w.tk.commands.clear();
  w.s().tab = ui::kTabComputers;
  w.frame();
  EXPECT_FALSE(w.s().cctv_full);
  EXPECT_THAT(w.tk.commands, ElementsAre(ui::ViewportCommand::FullScreenOff));
}

TEST(CctvBookkeeping, SnapshotSave) {
  test_support::TempDir dir;
  CctvWindow w(1);
  w.fetched(frame_of("N00", 4, 2, "JPEG bytes"));
  w.frame();
  const api::Host h = w.s().hosts[0];
  {
    test_support::ScopedEnv blocked("USERPROFILE", (dir.path() / "missing" / "\x01").string());
    std::ofstream(dir.path() / "missing") << "a file";
    ui::cctv_save_snapshot(w.s(), h);
#ifdef _WIN32  // the system's own text ("Invalid name", for the control character)
    EXPECT_THAT(w.s().status, testing::StartsWith("스냅샷을 저장하지 못했습니다: "));
#else
    EXPECT_EQ(w.s().status, "스냅샷을 저장하지 못했습니다: Not a directory");
#endif
    EXPECT_TRUE(w.s().status_is_error);
    EXPECT_EQ(w.s().status_expires_at, w.s().now() + seconds(10));
  }
  test_support::ScopedEnv profile("USERPROFILE", dir.path().string());
  ui::cctv_save_snapshot(w.s(), h);
  ASSERT_THAT(w.s().status, testing::StartsWith("스냅샷을 저장했습니다: "));
  EXPECT_FALSE(w.s().status_expires_at);
  const std::string path = w.s().status.substr(std::string("스냅샷을 저장했습니다: ").size());
  EXPECT_EQ(platform::read_file(path).value(), "JPEG bytes");
}

TEST(CctvTile, IndicatorPill) {
  struct Case {
    bool controlled, online, picture;
    std::uint64_t age;
    const char* text;  // nullptr: no pill
    std::uint32_t dot;
  };
  const Case cases[] = {{false, true, true, 6999, "LIVE", ui::kCctvLiveDot},
                        {false, true, true, 7000, "7초 전", ui::kCctvAgeDot},
                        {false, true, true, 65'432, "65초 전", ui::kCctvAgeDot},
                        {true, false, false, 0, "접속 중", ui::kCctvBlue},
                        {false, false, true, 10, nullptr, 0},
                        {false, true, false, 10, nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    auto pill = ui::cctv_indicator(c.controlled, c.online, c.picture, c.age);
    ASSERT_EQ(pill.has_value(), c.text != nullptr);
    if (!pill) continue;
    EXPECT_EQ(pill->text, c.text);
    EXPECT_EQ(pill->dot, c.dot);
  }
  ui::CctvTile tile;
  tile.received_at = ui::Instant{} + seconds(10);
  tile.age_ms = 1200;
  EXPECT_EQ(ui::cctv_picture_age_ms(tile, ui::Instant{} + milliseconds(15'800)), 7000u);
}

TEST(CctvTile, ClockPill) {
  EXPECT_EQ(ui::cctv_clock_text(5, 10'000), "23:59:55");
  EXPECT_EQ(ui::cctv_clock_text(13 * 3600 + 4 * 60 + 5, 999), "13:04:05");
  EXPECT_EQ(ui::cctv_clock_text(10, 3 * 86'400'000ull + 11'000), "23:59:59");
  test_support::ScopedEnv tz("TZ", "KST-9");
  tzset();
  // 2026-12-13 23:30:00 UTC is 08:30:00 the next morning in Seoul.
  EXPECT_EQ(ui::local_seconds_of_day(std::chrono::system_clock::from_time_t(1797204600)), 8 * 3600 + 30 * 60);
  tzset();
}

TEST(CctvTile, PictureFitAndOwnerPill) {
  EXPECT_EQ(ui::cctv_picture_rect({0, 0, 400, 400}, 1280, 720), (ui::CctvRect{0, 87.5f, 400, 312.5f}));
  EXPECT_EQ(ui::cctv_picture_rect({10, 20, 110, 70}, 320, 320), (ui::CctvRect{35, 20, 85, 70}));  // scaled up
  EXPECT_TRUE(ui::cctv_owner_pill_fits(106.5f, 100));
  EXPECT_FALSE(ui::cctv_owner_pill_fits(106, 100));

  api::Host h = host("N1", "pc", true);
  EXPECT_EQ(ui::cctv_owner_text(h, 7), "Bo#3");
  h.players = 2;
  EXPECT_EQ(ui::cctv_owner_text(h, 3), "2명 접속 중 · 내 컴퓨터");
}

TEST(CctvTile, DemoPicturesAndTiles) {
  const auto at = [](const ui::RgbaPicture& p, int x, int y) {
    const auto* px = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
    return std::vector<int>{px[0], px[1], px[2], px[3]};
  };
  const ui::RgbaPicture p0 = ui::demo_cctv_picture(0), p1 = ui::demo_cctv_picture(1);
  ASSERT_EQ(p0.width, 640);
  ASSERT_EQ(p0.height, 360);
  EXPECT_EQ(at(p0, 0, 0), (std::vector<int>{12, 34, 82, 255}));       // 0.35 × (37, 99, 235)
  EXPECT_EQ(at(p0, 639, 337), (std::vector<int>{31, 82, 196, 255}));  // t = 0.838
  EXPECT_EQ(at(p0, 5, 340), (std::vector<int>{24, 26, 32, 255}));
  EXPECT_EQ(at(p0, 60, 50), (std::vector<int>{230, 232, 238, 255}));
  EXPECT_EQ(at(p0, 60, 72), (std::vector<int>{250, 250, 250, 255}));
  EXPECT_EQ(at(p0, 360, 100), (std::vector<int>{21, 57, 136, 255}));  // right of the window
  EXPECT_EQ(at(p0, 400, 141), (std::vector<int>{40, 44, 52, 255}));
  EXPECT_EQ(at(p0, 400, 142), (std::vector<int>{30, 33, 40, 255}));
  // Picture 1: magenta, the window 30 further right, the panel 10 further down.
  EXPECT_EQ(at(p1, 60, 100), (std::vector<int>{81, 10, 39, 255}));
  EXPECT_EQ(at(p1, 389, 100), (std::vector<int>{250, 250, 250, 255}));
  EXPECT_EQ(at(p1, 400, 129), (std::vector<int>{116, 14, 57, 255}));
  EXPECT_EQ(at(p1, 400, 151), (std::vector<int>{40, 44, 52, 255}));

  Window w;
  ui::GuiOptions o;
  o.demo = true;
  o.start_tab = "cctv";
  w.start(std::move(o));
  EXPECT_THAT(w.tk.textures, ElementsAre("logo", "demo-cctv-0", "demo-cctv-1"));
  ASSERT_EQ(w.state->cctv_tiles.size(), 2u);
  const auto& studio = w.state->cctv_tiles.at("DemoStudioPC00000000000001");
  EXPECT_EQ(*studio.texture, 2u);
  EXPECT_EQ(studio.age_ms, 1200u);
  EXPECT_TRUE(studio.jpeg.empty());
  EXPECT_TRUE(std::holds_alternative<ui::CctvTile::Frame>(studio.status));
  EXPECT_EQ(*w.state->cctv_tiles.at("DemoOfficeRender0000000002").texture, 3u);
  // The demo computers are never fetched, and layout changes stay out of config.json.
  w.frame();
  press(w, GLFW_KEY_4);
  EXPECT_EQ(w.state->config.cctv_grid, 4u);
  EXPECT_EQ(w.fake.writes, 0);
  std::lock_guard lock(w.state->cctv_wanted->mu);
  EXPECT_FALSE(w.state->cctv_wanted->wanted.active);
}

}  // namespace
}  // namespace ui_test
