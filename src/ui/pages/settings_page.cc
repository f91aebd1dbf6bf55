#include "ui/pages/settings_page.h"

#include "ui/pages/widgets.h"

namespace ui::pages {

void settings_page(AppState&, bool&, std::vector<UiAction>&) {}

}  // namespace ui::pages
