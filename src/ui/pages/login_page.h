// The sign-in page, shown instead of the tabs while signed out: sign in or create an account on
// the server typed here, or go on without an account (connect by ID, or demo mode).
#pragma once

#include "ui/app_state.h"

namespace ui::pages {

// Draws the page inside the central panel; sends its request straight to the API worker.
void login_page(AppState& state);

// A submit of the form: the check's text goes to login_error and nothing is sent; otherwise the
// server address is saved and a Login or Signup request goes out.
void submit_login(AppState& state);

}  // namespace ui::pages
