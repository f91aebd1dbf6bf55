#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include "platform/screen_metrics.h"
#include "support/temp_env.h"

namespace platform {
namespace {

// A name is taken while a handle holds it, and free again once the handle is gone (as when its
// process ends).
TEST(NamedMutexTest, HeldUntilTheHandleGoes) {
  test_support::TempDir dir;
  NamedMutex first = create_named_mutex(dir.path() / "locks", "Local\\Quillmere-view-ab12CD");
  EXPECT_EQ(first.outcome, MutexOutcome::Created);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "locks" / "Local_Quillmere-view-ab12CD.lock"));
  EXPECT_EQ(create_named_mutex(dir.path() / "locks", "Local\\Quillmere-view-ab12CD").outcome, MutexOutcome::Existed);
  EXPECT_EQ(create_named_mutex(dir.path() / "locks", "Local\\Quillmere-view-other").outcome, MutexOutcome::Created);
  first.handle.reset();
  EXPECT_EQ(create_named_mutex(dir.path() / "locks", "Local\\Quillmere-view-ab12CD").outcome, MutexOutcome::Created);
  // A folder that cannot be made: the call fails (and the viewer goes on as if the name were new).
  EXPECT_EQ(create_named_mutex("/proc/none", "x").outcome, MutexOutcome::Failed);
}

TEST(ScreenMetricsTest, XftDpiFromTheResources) {
  EXPECT_EQ(xft_dpi("Xft.dpi:\t144\nXft.antialias:\t1\n"), 144);
  EXPECT_EQ(xft_dpi("Xcursor.size:\t24\nXft.dpi: 96.5\n"), 96);
  EXPECT_EQ(xft_dpi("Other.Xft.dpi:\t120\n"), std::nullopt);
  EXPECT_EQ(xft_dpi("Xft.dpi:\tlarge\n"), std::nullopt);
  EXPECT_EQ(xft_dpi(""), std::nullopt);
}

}  // namespace
}  // namespace platform
