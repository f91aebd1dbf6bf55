// The main window's pages, drawn headless: the pure rules behind them, and clicks and typing fed
// to the GUI toolkit as a user would.
#include <gmock/gmock.h>

#include "core/unicode.h"
#include "ui/pages/chrome.h"
#include "ui/pages/computers_page.h"
#include "ui/actions.h"
#include "ui/pages/login_page.h"
#include "ui/pages/resolution.h"
#include "ui/pages/widgets.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;
namespace pages = ui::pages;

// A window whose widgets record where they were drawn, with the pointer and keys under test control.
struct Ui : Window {
  Ui() {
    pages::record_widget_rects(true);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    io.KeyMap[ImGuiKey_Backspace] = kBackspace;
  }
  ~Ui() { pages::record_widget_rects(false); }

  void start_with(settings::Config config, bool demo = false) {
    fake.file = std::move(config);
    ui::GuiOptions o;
    o.demo = demo;
    start(std::move(o));
    (void)take_requests();
    frame();
  }
  // The centre of a widget drawn in the last frame; fails the test when it was not drawn.
  ImVec2 centre_of(std::string_view id) {
    auto r = pages::widget_rect(id);
    EXPECT_TRUE(r.has_value()) << "not drawn: " << id;
    if (!r) return ImVec2(-1000, -1000);
    return ImVec2((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2);
  }
  bool drawn(std::string_view id) { return pages::widget_rect(id).has_value(); }
  // Pointer over a widget, press, release, one frame each, then one more frame that draws the
  // result (the click's actions run after the frame that saw the release).
  void click(std::string_view id) {
    const ImVec2 at = centre_of(id);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    frame();
  }
  void type(std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame();
  }
  void key(int k) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[k] = true;
    frame();
    io.KeysDown[k] = false;
    frame();
  }
  // Clicks into a field and types a text into it.
  void fill(std::string_view id, std::string_view text) {
    click(id);
    type(text);
  }

  static constexpr int kEnter = 257;
  static constexpr int kBackspace = 259;
};

// The sign-in and sign-up requests among requests.
std::vector<api::ApiRequest> sign_ins(const std::vector<api::ApiRequest>& requests) {
  std::vector<api::ApiRequest> out;
  for (const auto& r : requests)
    if (std::holds_alternative<api::request::Login>(r) || std::holds_alternative<api::request::Signup>(r)) out.push_back(r);
  return out;
}

settings::Config signed_out_config() {
  settings::Config c = settings::config_defaults();
  c.server_url = "http://server.test";
  c.peer_id = "SelfPeer";
  return c;
}

TEST(PagesLook, NamePaletteAndAvatarLetters) {
  EXPECT_EQ(pages::fnv1a(""), 2166136261u);
  EXPECT_EQ(pages::fnv1a("a"), 0xe40c292cu);
  EXPECT_EQ(pages::palette_index(""), 1u);
  EXPECT_EQ(pages::palette_index("a"), 0xe40c292cu % 6);
  EXPECT_EQ(pages::palette_colour(""), 0x0e7490u);

  const std::pair<std::string, std::string> letters[] = {
      {"", "?"}, {"anna", "A"}, {"ßeta", "SS"}, {"한국", "한"}, {"ǆemal", "Ǆ"}, {"é", "É"}, {"7up", "7"}};
  for (const auto& [name, letter] : letters) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pages::avatar_letter(name), letter);
  }
}

TEST(PagesLook, OutsideTextIsShownAsTyped) {
  EXPECT_EQ(pages::shown_text("100% ##name ###x %s"), "100% ##name ###x %s");
  EXPECT_EQ(pages::shown_text("a\nb\tc\x7f\x1b\r"), "a\nb\tc\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(pages::shown_text("x\xC2\x85y"), "x\xEF\xBF\xBDy");  // C1 control
  EXPECT_EQ(pages::shown_text("bad\xFF"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(pages::shown_text("한글 ©"), "한글 ©");
}

TEST(ComputersPage, TilesPerRow) {
  const std::pair<float, std::size_t> cases[] = {{500, 2}, {200, 1}, {0, 1}, {-50, 1}, {236, 1}, {488, 2}, {740, 3}, {739, 2}};
  for (const auto& [width, tiles] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(pages::tiles_per_row(width), tiles);
  }
}

TEST(ComputersPage, TileTexts) {
  api::Host self = host("S", "이 PC");
  self.is_self = true;
  api::Host mine = host("M", "Mine");
  mine.user = {7, "Ann"};
  api::Host shared = host("O", "Other");
  api::Host nobody = host("N", "Nobody", false);
  nobody.user = {0, ""};
  api::Host idle = host("I", "Idle");
  idle.engine_up = false;
  api::Host keyed = host("K", "Keyed");
  keyed.owner_key = "k";
  keyed.engine_up = true;

  struct Case {
    const api::Host* h;
    std::string owner, label;
    bool enabled;
  };
  const Case cases[] = {{&self, "이 컴퓨터", "호스팅 중", false},   {&mine, "내 컴퓨터", "접속", true},
                        {&shared, "Bo#3", "접속", true},            {&nobody, "공유된 컴퓨터", "오프라인", false},
                        {&idle, "Bo#3", "로그인 대기 중", false},    {&keyed, "Bo#3", "바로 접속", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h->name);
    EXPECT_EQ(pages::owner_line(*c.h, 7), c.owner);
    EXPECT_EQ(pages::connect_label(*c.h), c.label);
    EXPECT_EQ(pages::connect_enabled(*c.h), c.enabled);
  }
  // Without a user id of my own, nothing reads as mine (an owner id 0 included).
  api::Host zero = host("Z", "Zero");
  zero.user = {0, "Ghost"};
  EXPECT_EQ(pages::owner_line(zero, 0), "Ghost#0");
}

TEST(ComputersPage, TileColours) {
  api::Host empty = host("E", "");
  const auto online = pages::tile_colours(empty);
  EXPECT_EQ(online.accent, 0x0e7490u);
  // 0x0e * 0.45 = 6.3, 0x74 * 0.45 = 52.2, 0x90 * 0.45 = 64.8: truncated.
  EXPECT_EQ(online.band, (6u << 16) | (52u << 8) | 64u);
  const auto offline = pages::tile_colours(host("O", "x", false));
  EXPECT_EQ(offline.accent, 0x373c48u);
  EXPECT_EQ(offline.band, 0x20232cu);
}

TEST(ResolutionChoice, MonitorFallbackAndPresets) {
  EXPECT_EQ(pages::monitor_or_default({0, 0}), std::make_pair(1920, 1080));
  EXPECT_EQ(pages::monitor_or_default({2560, 0}), std::make_pair(1920, 1080));
  EXPECT_EQ(pages::monitor_or_default({10240, 4320}), std::make_pair(10240, 4320));
  EXPECT_EQ(std::size(pages::kResolutionPresets), 15u);
}

// With the server and the e-mail filled in, the keyboard is at the password when the form appears:
// typing and Enter sign in. With the e-mail empty it is at the e-mail.
TEST(SignInPage, KeyboardStartsAtTheFirstEmptyField) {
  Ui w;
  settings::Config filled = signed_out_config();
  filled.email = "dev@example.com";
  w.start_with(filled);
  w.frame();  // the field takes the keyboard in the frame after the one that asked
  ASSERT_EQ(w.state->login_email, "dev@example.com");
  w.type("secret1");
  w.key(Ui::kEnter);
  auto logins = of_kind<api::request::Login>(w.take_requests());
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].email, "dev@example.com");
  EXPECT_EQ(logins[0].password, "secret1");

  Ui empty;
  empty.start_with(signed_out_config());
  empty.frame();
  empty.type("a@b.cd");
  EXPECT_EQ(empty.state->login_email, "a@b.cd");
  EXPECT_EQ(empty.state->login_password, "");
}

TEST(SignInPage, RefusedInputIsNotSentAndGoodInputIs) {
  Ui w;
  w.start_with(signed_out_config());
  ASSERT_FALSE(w.state->signed_in);
  w.fill("email", "  ab  ");
  w.fill("password", "secret1");
  w.key(Ui::kEnter);
  EXPECT_EQ(w.state->login_error, "올바른 이메일과 비밀번호를 넣어 주세요.");
  EXPECT_TRUE(sign_ins(w.take_requests()).empty());
  const int writes = w.fake.writes;

  // The e-mail fixed: sent trimmed, the password as typed; the address is stored first.
  w.click("email");
  w.type("c");
  w.click("submit");
  auto logins = of_kind<api::request::Login>(w.take_requests());
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].email, "ab  c");
  EXPECT_EQ(logins[0].password, "secret1");
  EXPECT_EQ(logins[0].server, "http://server.test");
  EXPECT_EQ(logins[0].host_peer_id, std::optional<std::string>("SelfPeer"));
  EXPECT_TRUE(w.state->login_busy);
  EXPECT_TRUE(w.state->login_error.empty());
  EXPECT_EQ(w.fake.writes, writes + 1);

  // While busy, Enter is refused with its own text and nothing more goes out.
  w.click("password");
  w.key(Ui::kEnter);
  EXPECT_EQ(w.state->login_error, "잠시 뒤 다시 시도해 주세요.");
  EXPECT_TRUE(sign_ins(w.take_requests()).empty());
}

TEST(SignInPage, MaintenanceBlocksAndModeLinkKeepsFields) {
  Ui w;
  w.start_with(signed_out_config());
  w.state->downtime_notice = ui::DowntimeNotice{"점검", "지금 점검 중", "", "", 2};
  w.state->login_email = "ann@example.com";
  w.state->login_password = "secret12";
  w.frame();
  w.click("submit");
  EXPECT_EQ(w.state->login_error, "점검 중에는 로그인할 수 없습니다.");
  EXPECT_TRUE(sign_ins(w.take_requests()).empty());

  w.click("mode");
  EXPECT_TRUE(w.state->signup_mode);
  EXPECT_TRUE(w.state->login_error.empty());
  EXPECT_TRUE(w.drawn("name"));
  EXPECT_EQ(w.state->login_email, "ann@example.com");
  w.state->downtime_notice->level = 1;
  w.fill("name", "  Ann ");
  w.click("submit");
  auto signups = of_kind<api::request::Signup>(w.take_requests());
  ASSERT_EQ(signups.size(), 1u);
  EXPECT_EQ(signups[0].name, "Ann");
  EXPECT_EQ(signups[0].email, "ann@example.com");
}

TEST(SignInPage, WaysInWithoutAnAccount) {
  {
    Ui w;
    w.start_with(signed_out_config());
    w.click("demo");
    EXPECT_TRUE(w.state->signed_in);
    EXPECT_TRUE(w.state->demo);
    EXPECT_EQ(w.state->hosts.size(), 4u);
    EXPECT_EQ(w.state->config.user_name, "데모 사용자");
    EXPECT_EQ(pages::sign_in_state(*w.state).first, "체험 모드");
    const auto sent = w.take_requests();
    EXPECT_TRUE(sign_ins(sent).empty());
    EXPECT_TRUE(of_kind<api::request::ListHosts>(sent).empty());
    EXPECT_EQ(w.fake.writes, 1);  // the start's save only
    // Four demo tiles; demo computers of user 1 read as mine.
    for (const auto& h : ui::demo_hosts()) EXPECT_TRUE(w.drawn("go:" + h.peer_id)) << h.name;
    // Entered from here, the demo is the whole demo: its CCTV pictures, and its update text
    // instead of a real check.
    std::size_t pictures = 0;
    for (const auto& h : ui::demo_hosts()) {
      auto tile = w.state->cctv_tiles.find(h.peer_id);
      if (tile != w.state->cctv_tiles.end() && std::holds_alternative<ui::CctvTile::Frame>(tile->second.status))
        ++pictures;
    }
    EXPECT_GT(pictures, 0u);
    ui::run_action(*w.state, ui::action::CheckUpdate{});  // "지금 확인" on the settings page
    EXPECT_EQ(w.state->update_line, "체험 모드에서는 업데이트를 확인하지 않습니다.");
    EXPECT_FALSE(w.state->update_busy);
    EXPECT_TRUE(w.fake.manual_updates.empty());
  }
  {
    Ui w;
    w.start_with(signed_out_config());
    w.click("direct");
    EXPECT_TRUE(w.state->signed_in);
    EXPECT_EQ(w.state->tab, ui::kTabComputers);
    EXPECT_EQ(pages::sign_in_state(*w.state).first, "로그인 안 됨 · ID 직접 접속만 가능");
    // No refresh button, the connect-by-ID card, no tiles; the footer offers sign-in again.
    EXPECT_FALSE(w.drawn("refresh"));
    EXPECT_TRUE(w.drawn("connect_id"));
    EXPECT_EQ(pages::counts_line(*w.state), "로그인하면 등록된 컴퓨터가 여기에 보입니다");
    w.click("account");
    EXPECT_FALSE(w.state->signed_in);
  }
}

struct Computers : Ui {
  explicit Computers(std::vector<api::Host> list) {
    start_with(signed_in_config());
    state->hosts = std::move(list);
    state->hosts_loaded = true;
    frame();
  }
};

TEST(ComputersPage, SearchNarrowsTilesButNotTheCounts) {
  auto idle = host("P3", "Idle Studio");
  idle.engine_up = false;
  Computers w({host("P1", "Studio A"), host("P2", "렌더 서버"), idle, host("P4", "studio b", false)});
  EXPECT_EQ(pages::counts_line(*w.state), "내 컴퓨터와 공유받은 컴퓨터 · 4대 중 3대 온라인");
  w.fill("search", "  STUDIO ");
  for (const char* id : {"go:P1", "go:P3", "go:P4"}) EXPECT_TRUE(w.drawn(id)) << id;
  EXPECT_FALSE(w.drawn("go:P2"));
  EXPECT_EQ(pages::counts_line(*w.state), "내 컴퓨터와 공유받은 컴퓨터 · 4대 중 3대 온라인");

  // A disabled button starts nothing; an enabled one connects.
  w.click("go:P3");
  w.click("go:P4");
  EXPECT_TRUE(w.fake.launches.empty());
  w.click("go:P1");
  ASSERT_EQ(w.fake.launches.size(), 1u);
  EXPECT_EQ(w.fake.launches[0].node, "P1");

  w.fill("search", "없는 이름");
  EXPECT_FALSE(w.drawn("go:P1"));
}

TEST(ComputersPage, EmptyListTextsAndConnectById) {
  Computers w({});
  w.state->hosts_loaded = false;
  w.frame();
  EXPECT_TRUE(w.drawn("refresh"));
  (void)w.take_requests();
  w.click("refresh");
  EXPECT_EQ(of_kind<api::request::ListHosts>(w.take_requests()).size(), 1u);
  // The connect button waits for an id that is more than spaces.
  w.fill("connect_id", "   ");
  w.click("connect_by_id");
  EXPECT_TRUE(w.fake.launches.empty());
  w.fill("connect_id", "123456789");
  w.click("connect_by_id");
  ASSERT_EQ(w.fake.launches.size(), 1u);
}

TEST(ComputersPage, TileMenuCopiesChoosesResolutionAndSavesDefaults) {
  auto h = host("P1", "Studio");
  h.desc = "책상 위 %s ##";
  Computers w({h});
  w.click("menu:P1");
  ASSERT_TRUE(w.drawn("copy"));
  w.click("copy");
  EXPECT_THAT(w.tk.clipboard, ElementsAre("P1"));
  EXPECT_FALSE(w.drawn("copy"));  // any click closes the menu

  // The menu button toggles.
  w.click("menu:P1");
  EXPECT_TRUE(w.drawn("remove"));
  w.click("menu:P1");
  EXPECT_FALSE(w.drawn("remove"));

  w.click("menu:P1");
  w.click("resolution");
  ASSERT_TRUE(w.state->resolution_dialog.has_value());
  EXPECT_EQ(w.state->resolution_dialog->host.peer_id, "P1");
  w.state->resolution_dialog->settings.mode = 2;
  w.state->resolution_dialog->settings.width = 1280;
  w.state->resolution_dialog->settings.height = 720;
  w.state->resolution_dialog->settings.full_screen = true;
  w.frame();
  w.click("save_and_connect");
  EXPECT_FALSE(w.state->resolution_dialog.has_value());
  EXPECT_EQ(w.fake.file.recv_mode, 2u);
  EXPECT_EQ(w.fake.file.recv_w, 1280u);
  EXPECT_EQ(w.fake.file.recv_h, 720u);
  EXPECT_TRUE(w.fake.file.recv_fullscreen);
  ASSERT_EQ(w.fake.launches.size(), 1u);
  EXPECT_EQ(w.fake.launches[0].receive.width, 1280u);
  EXPECT_TRUE(w.fake.launches[0].receive.full_screen);
}

TEST(ComputersPage, ResolutionDialogConnectsOnceOrCloses) {
  Computers w({host("P1", "Studio")});
  const auto stored = w.fake.file;
  w.state->resolution_dialog = ui::ResolutionDialog{host("P1", "Studio"), viewer::receive_settings_from(stored)};
  w.state->resolution_dialog->settings.mode = 1;
  w.frame();  // a new window that sizes itself shows from its second frame
  w.frame();
  w.click("close");
  EXPECT_FALSE(w.state->resolution_dialog.has_value());
  EXPECT_FALSE(w.state->next_receive.has_value());
  EXPECT_TRUE(w.fake.launches.empty());

  // "접속" on the CCTV tab: a control-mode connect, the stored keys untouched.
  w.state->tab = ui::kTabCctv;
  w.state->resolution_dialog = ui::ResolutionDialog{host("P1", "Studio"), viewer::receive_settings_from(stored)};
  w.state->resolution_dialog->settings.mode = 1;
  w.frame();
  w.frame();
  w.click("connect");
  EXPECT_EQ(w.state->remote_targets.count("P1"), 1u);
  ASSERT_EQ(w.fake.launches.size(), 1u);
  EXPECT_EQ(w.fake.launches[0].receive.mode, 1u);
  EXPECT_EQ(w.fake.file.recv_mode, stored.recv_mode);
}

TEST(ComputersPage, OutsideNamesAreDrawnSafely) {
  auto weird = host("P%s##", std::string("%s%n ##x ###y \n\t bad\xFF ") + std::string(1000, 'W'));
  weird.lan_ip = "%d";
  Computers w({weird, host("P2", ""), host("P3", std::string(300, '\x01'))});
  w.frame();
  EXPECT_TRUE(w.drawn("go:P%s##"));
  w.click("go:P%s##");
  ASSERT_EQ(w.fake.launches.size(), 1u);
  EXPECT_EQ(w.fake.launches[0].node, "P%s##");
}

TEST(WindowChrome, TabsFooterAndStatusBar) {
  Ui w;
  w.start_with(Window::signed_in_config());
  w.click("tab:2");
  EXPECT_EQ(w.state->tab, ui::kTabHost);
  w.click("tab:4");
  EXPECT_EQ(w.state->tab, ui::kTabGuide);

  EXPECT_EQ(pages::sign_in_state(*w.state), std::make_pair(std::string("Ann#7 · http://server.test"), pages::kSuccess));
  w.state->engine_started = false;
  EXPECT_EQ(pages::engine_state(*w.state).first, "엔진 시작 대기");
  w.state->config.host_enabled = false;
  EXPECT_EQ(pages::engine_state(*w.state).first, "호스트 꺼짐");
  w.state->engine_started = true;
  w.state->hosting->store(true);
  EXPECT_EQ(pages::engine_state(*w.state).first, "엔진 켜짐 · 접속 받는 중");
  w.state->hosting->store(false);  // started, but not hosting now (signed out, or hosting off)
  EXPECT_EQ(pages::engine_state(*w.state).first, "호스트 꺼짐");

  // Both update offers: only the restart link shows.
  w.state->update_ready = "0.4.0";
  w.state->update_available = "0.4.1";
  w.frame();
  EXPECT_FALSE(w.drawn("install"));
  w.click("restart");
  EXPECT_EQ(w.fake.relaunches.size(), 1u);
  w.state->update_ready.reset();
  w.frame();
  w.click("install");
  EXPECT_EQ(w.fake.manual_updates.size(), 1u);

  // The footer's sign-out raises Logout.
  w.click("account");
  EXPECT_FALSE(w.state->signed_in);
  EXPECT_EQ(of_kind<api::request::Logout>(w.take_requests()).size(), 1u);
}

TEST(WindowChrome, ErrorStatusExpiresInTheBar) {
  Ui w;
  w.start_with(Window::signed_in_config());
  ui::set_status_message(*w.state, "실패", true);
  w.advance(9'999ms);
  w.frame();
  EXPECT_EQ(w.state->status, "실패");
  w.advance(1ms);
  w.frame();
  EXPECT_TRUE(w.state->status.empty());
  ui::set_status_message(*w.state, "안내", false);
  w.advance(3'600'000ms);
  w.frame();
  EXPECT_EQ(w.state->status, "안내");
}

}  // namespace
}  // namespace ui_test
