// The windows' font files: the platform's own, and between them every Hangul syllable and symbol
// the windows draw.
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/unicode.h"
#include "platform/known_folders.h"
#include "ui/gui_window.h"

namespace {

TEST(Fonts, ThePlatformsOwnFilesDrawHangulAndTheSymbols) {
  const ui::FontFiles& files = ui::font_files();
#ifdef _WIN32
  // From the system's font folder, never a path that only works from one drive.
  const std::string fonts = core::path_utf8(platform::system_root_dir().value() / "Fonts");
  for (const std::string* file : {&files.hangul, &files.hangul_bold, &files.symbols})
    EXPECT_TRUE(file->starts_with(fonts)) << *file;
#else
  EXPECT_EQ(files.hangul, "/usr/share/fonts/truetype/nanum/NanumGothic.ttf");
#endif
  auto baked = ui::bake_fonts(1, {"가나다 ⚙"}, {});
  ImFontAtlas* atlas = ui::baked_atlas(*baked);
  ASSERT_FALSE(atlas->Fonts.empty());
  const ImFont* body = atlas->Fonts[0];
  EXPECT_NE(body->FindGlyphNoFallback(0xAC00), nullptr);  // 가
  EXPECT_NE(body->FindGlyphNoFallback(0xD7A3), nullptr);  // 힣, the last syllable
  EXPECT_NE(body->FindGlyphNoFallback(0x2699), nullptr);  // ⚙, from the symbol font
  EXPECT_FALSE(ui::symbol_picture(0x1F441, 24).rgba.empty());  // 👁, drawn as a picture
}

}  // namespace
