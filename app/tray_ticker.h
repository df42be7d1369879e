// The tray ticker: one long-lived task that wakes every 250 ms for the life of the program. It
// keeps the tray icon in step with the state and animates it while files move, ends a timed
// pause that has run out, computes the smoothed transfer rates the window shows once a second,
// and refreshes the account about every fifteen minutes.
//
// Each pass, after its sleep on the handle's clock:
//   1. The pause: when whether a pause is in force changed since the last pass (a timed pause
//      ended, or the user resumed), the new value is kept; a change to not paused calls
//      `set_pause` with none, which saves the settings, refreshes the menu and sends "changed".
//   2. The picture, first match: paused; status kind "offline"; active (a transfer runs, or
//      the status kind is "syncing"): the next of the eight animation frames (the first
//      animated pass shows the second; the frame is kept between animations); else idle. It is
//      set on the icon "main" when it differs from the last one chosen, and at every animated
//      pass. Without an icon nothing is shown, and the last choice is remembered all the same.
//   3. On passes 0, 4, 8, …: each rate becomes 0.4 × the bytes moved since the last such pass
//      + 0.6 × the rate, 0 below 1.0; then "changed" is sent when active or a rate is above 0.
//   4. On passes 3,600, 7,200, … (not 0): `refresh_account`, run to its end within the pass.
//   Between steps 1 and 2, a pass that is not active (below) after an active one gives the
//   allocator's free memory back (free_memory.h): what the transfers of the burst used.
//
// Runs as a task (on the handle's threads); takes each lock it reads under alone and at once:
// the sync control's pause and transfer locks, `status`, `rates`.
#pragma once

#include <stop_token>

#include "app/app_handle.h"

namespace velto::app {

// Runs the passes until `stop` is requested (in the program: never). An empty
// `refresh_account` makes step 4 do nothing.
void tray_icon_ticker(AppHandle& app, const AppTask& refresh_account, std::stop_token stop);

}  // namespace velto::app
