#include "ui/viewer_start.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(ViewerStartTest, MutexNames) {
  EXPECT_EQ(keep_alphanumeric("ab-12_CD"), "ab12CD");
  EXPECT_EQ(keep_alphanumeric("노드-1"), "1");
  EXPECT_EQ(view_mutex_name("ab-12_CD"), "Local\\Quillmere-view-ab12CD");
  EXPECT_EQ(cascade_mutex_name(7), "Local\\Quillmere-viewer-7");
}

TEST(ViewerStartTest, FindsOnlyTheNodesOwnWindow) {
  using W = platform::TitledWindow;
  const std::vector<W> windows = {
      {1, "Quillmere — PC", std::nullopt},
      {2, "PC (2) (host) — 1920×1080", std::string("node-2")},  // "PC (2)"'s viewer
      {3, "PC — 다시 연결 중…", std::string("node-1")},
      {4, "PC (PC) — 1920×1080", std::nullopt},
  };
  // The other node's window matches the title rule but carries another id: skipped.
  EXPECT_EQ(find_viewer_window(windows, "PC", "node-1"), 3u);
  EXPECT_EQ(find_viewer_window(windows, "PC", "node-9"), 4u);  // a window without an id still counts
  EXPECT_EQ(find_viewer_window(windows, "PC (2)", "node-2"), 2u);
  EXPECT_EQ(find_viewer_window(windows, "Laptop", "node-1"), std::nullopt);
  EXPECT_EQ(find_viewer_window({{5, "PCX (PC) — 1", std::nullopt}}, "PC", "n"), std::nullopt);
}

}  // namespace
}  // namespace ui
