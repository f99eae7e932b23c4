// The Tachistoscopic Acid Test panel (template 8): reads and checks the test's fields, runs the
// acid test full screen in the last video mode with the operator's keys steering it, and shows
// the results, the display's time source and the flips against the display's blank counter.
#pragma once
#include <cstdint>

#include "utility/acid_test.h"

namespace utility {

// Control ids of the panel beyond the test's fields (101 to 109).
inline constexpr int kAcidResults = 110;     // list box: the results, one line each
inline constexpr int kAcidSource = 120;      // the display's time source of the run
inline constexpr int kAcidCheck = 121;       // the flips against the display's blanks
inline constexpr int kAcidSavePlots = 122;
inline constexpr int kAcidMode = 123;        // the video mode the test runs in

// The panel's handler (core::PanelCallback).
int acid_panel_handler(int event, int64_t a, int64_t b);

// The run the panel shows (its status lines and flips); null before a run since it opened.
const AcidRun* acid_panel_last_run();

}  // namespace utility
