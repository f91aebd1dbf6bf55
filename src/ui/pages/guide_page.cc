#include "ui/pages/guide_page.h"

#include "ui/pages/widgets.h"

namespace ui::pages {

void guide_page(AppState&, const GuideInput&) {}

}  // namespace ui::pages
