#include "ui/pages/cctv_page.h"

#include "ui/pages/central_page.h"

namespace ui::pages {

void cctv_tab(AppState&, std::vector<UiAction>&) { page_heading("CCTV"); }

}  // namespace ui::pages
