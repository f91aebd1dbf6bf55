#include "core/system_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// From 248 characters on the name is made full and prefixed; below, and names already prefixed,
// stay as given.
TEST(SystemPath, LongNamesGetThePrefix) {
  const std::wstring deep = std::wstring(60, L'a') + L"\\" + std::wstring(60, L'b') + L"\\" + std::wstring(60, L'c') +
                            L"\\" + std::wstring(60, L'd');  // 243 characters
  const struct {
    std::wstring given, want;
  } cases[] = {
      {L"C:\\short\\name", L"C:\\short\\name"},
      {L"C:\\x\\" + deep.substr(0, 242), L"C:\\x\\" + deep.substr(0, 242)},  // 247
      {L"C:\\x\\" + deep.substr(0, 243), L"\\\\?\\C:\\x\\" + deep.substr(0, 243)},  // 248
      {L"C:/x/./y/../" + deep, L"\\\\?\\C:\\x\\" + deep},
      {L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
      {L"\\\\?\\C:\\x\\" + deep, L"\\\\?\\C:\\x\\" + deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.given).string());
    EXPECT_EQ(core::system_path(c.given).native(), c.want);
  }
  // A relative name is full once it is long.
  const std::wstring relative = core::system_path(deep + L"\\e").native();
  EXPECT_TRUE(relative.starts_with(L"\\\\?\\")) << fs::path(relative).string();
  EXPECT_TRUE(relative.ends_with(deep + L"\\e"));
  EXPECT_EQ(core::system_path(L"short\\e").native(), L"short\\e");
}
#else
TEST(SystemPath, NamesStayAsGiven) {
  const fs::path deep = "/" + std::string(300, 'a') + "/./../b";
  EXPECT_EQ(core::system_path(deep), deep);
}
#endif

}  // namespace
