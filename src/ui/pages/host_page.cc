#include "ui/pages/host_page.h"

#include "ui/pages/widgets.h"

namespace ui::pages {

void host_page(AppState&, bool&, std::vector<UiAction>&) {}

}  // namespace ui::pages
