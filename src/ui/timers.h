// The window's periodic work, run from timers in the frame loop: background work while signed in,
// the publishing of the hosting state, the hand-over to the UI program, the clean-run mark and the
// notice fetch.
#pragma once

#include <optional>

#include "ui/app_state.h"

namespace ui {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{30'000};
inline constexpr std::chrono::milliseconds kProgramCheckPeriod{5'000};
inline constexpr std::chrono::milliseconds kServiceWatchPeriod{5'000};
inline constexpr std::chrono::milliseconds kHandoverPeriod{5'000};
inline constexpr std::chrono::milliseconds kCleanRunAfter{60'000};
inline constexpr std::chrono::milliseconds kNoticePeriod{600'000};

// Step 7 of the frame (only while signed in with a token, outside demo mode).
void background_work(AppState& state);
// Hosting flag and key list to the host network, from the real settings; every frame once the
// host network runs, whatever the sign-in state or a back-off pause.
void publish_hosting_state(AppState& state);
void handover_to_ui_program(AppState& state);
void clean_run_mark(AppState& state);
void notice_fetch(AppState& state);
// The earliest instant at which one of the timers above is due, if any is armed.
std::optional<Instant> next_timer_due(const AppState& state);

}  // namespace ui
