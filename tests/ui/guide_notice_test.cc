// The guide page's diagram geometry, and the notice and what's-new pieces.
#include <gmock/gmock.h>

#include "ui/pages/guide_page.h"
#include "ui/pages/notice_windows.h"
#include "ui/pages/widgets.h"
#include "page_driver.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ui::pages::Point;

TEST(GuideDiagram, BoxesShrinkWhileTheGapsStay) {
  // 860 wide: v = (860 - 232) / 3 = 209.33.
  auto wide = ui::pages::diagram_boxes(0, 0, 860, 250);
  EXPECT_FLOAT_EQ(wide[0].x0, 20);
  EXPECT_FLOAT_EQ(wide[0].x1 - wide[0].x0, 628.0f / 3);
  EXPECT_FLOAT_EQ(wide[1].x0 - wide[0].x1, 96);
  EXPECT_FLOAT_EQ(wide[2].x1, 840);  // 20 from the right edge
  EXPECT_FLOAT_EQ(wide[0].y0, 24);
  EXPECT_FLOAT_EQ(wide[3].y0, 250 - 24 - 62);
  EXPECT_FLOAT_EQ(wide[5].y1 - wide[5].y0, 62);
  // 532 wide, moved: the boxes narrow to 100, the gaps stay 96.
  auto narrow = ui::pages::diagram_boxes(100, 40, 632, 290);
  EXPECT_FLOAT_EQ(narrow[4].x1 - narrow[4].x0, 100);
  EXPECT_FLOAT_EQ(narrow[5].x0 - narrow[4].x1, 96);
  EXPECT_FLOAT_EQ(narrow[3].x0, 120);
  EXPECT_FLOAT_EQ(narrow[0].y0, 64);
}

TEST(GuideDiagram, ArrowHeadsAndLabels) {
  // Rightwards: the heads sit 8 back and 5 to either side; the label is centred 11 above the middle.
  auto right = ui::pages::arrow_shape({0, 100}, {100, 100});
  EXPECT_EQ(right.head_a, (Point{92, 105}));
  EXPECT_EQ(right.head_b, (Point{92, 95}));
  EXPECT_TRUE(right.label_centred);
  EXPECT_EQ(right.label_anchor, (Point{50, 89}));
  // Downwards (the "--connect ID" arrow): the label is 8 to the right of the middle.
  auto down = ui::pages::arrow_shape({40, 0}, {40, 60});
  EXPECT_EQ(down.head_a, (Point{35, 52}));
  EXPECT_EQ(down.head_b, (Point{45, 52}));
  EXPECT_FALSE(down.label_centred);
  EXPECT_EQ(down.label_anchor, (Point{48, 30}));
  // A zero-length arrow uses the undivided difference: no division by zero.
  auto dot = ui::pages::arrow_shape({5, 5}, {5, 5});
  EXPECT_EQ(dot.head_a, (Point{5, 5}));
}

TEST(NoticeBanner, LinkButtonAndItsAddress) {
  auto notice = [](std::string title, std::string url) {
    return ui::DowntimeNotice{"점검", "곧 끝납니다", std::move(title), std::move(url), 2};
  };
  EXPECT_FALSE(ui::pages::notice_has_link(notice("자세히", "")));
  EXPECT_FALSE(ui::pages::notice_has_link(notice("자세히", " \t ")));
  EXPECT_FALSE(ui::pages::notice_has_link(notice("  ", "http://x.test/")));
  EXPECT_TRUE(ui::pages::notice_has_link(notice("자세히", "  http://x.test/  ")));
  EXPECT_EQ(ui::pages::notice_icon(2), "⛔");
  EXPECT_EQ(ui::pages::notice_icon(3), "⛔");
  EXPECT_EQ(ui::pages::notice_icon(1), "⚠");

  PageDriver w;
  ui::DowntimeNotice shown = notice("자세히 ##보기 %s", "file:///etc/passwd");
  w.page = [&](std::vector<ui::UiAction>&) { ui::pages::notice_banner(*w.state, shown, "⛔"); };
  w.draw();
  w.click("notice_link");
  EXPECT_THAT(w.tk.opened, IsEmpty());
  shown.link_url = " https://status.example/ ";
  w.click("notice_link");
  EXPECT_THAT(w.tk.opened, ElementsAre("https://status.example/"));

  // A message of several lines wraps short of the button, which stays on the banner.
  std::string long_message;
  for (int i = 0; i < 40; ++i) long_message += "점검 중에는 접속이 끊길 수 있습니다. ";
  shown.message = long_message;
  w.draw();
  w.draw();
  const auto link = ui::pages::widget_rect("notice_link");
  ASSERT_TRUE(link.has_value());
  EXPECT_LE(link->max.x, ImGui::GetIO().DisplaySize.x);
  EXPECT_GT(link->min.x, 0.0f);
}

TEST(WhatsNew, ChangelogAndDismiss) {
  settings::Config c = Window::signed_in_config();
  c.server_url = "http://server.test/";
  PageDriver w(c);
  bool dismissed = false;
  const ui::WhatsNew news{"", "· 새 기능", 11};
  w.page = [&](std::vector<ui::UiAction>&) { ui::pages::whats_new_window(*w.state, news, dismissed); };
  w.draw();
  w.click("all_changes");
  EXPECT_THAT(w.tk.opened, ElementsAre("http://server.test/changelog"));
  EXPECT_FALSE(dismissed);
  w.click("ok");
  EXPECT_TRUE(dismissed);
}

TEST(AlreadyRunning, CloseAsksTheWindowToClose) {
  PageDriver w;
  w.page = [&](std::vector<ui::UiAction>&) { ui::pages::already_running_page(*w.state, "다른 사용자(bo)가 실행 중입니다"); };
  w.draw();
  w.click("close");
  EXPECT_THAT(w.tk.commands, ElementsAre(ui::ViewportCommand::Close));
}

}  // namespace
}  // namespace ui_test
