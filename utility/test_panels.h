// The test panels of the menu: Video Modes Test, Refresh Rate Determination, Vertical Retrace
// Sync Test, Advanced Millisecond Callback Test and Test Millisecond Timer. Each handler reads
// its controls, calls the measuring routines of the utility's modules and shows what they found,
// with the display's time source.
#pragma once
#include "core/panel.h"

namespace utility {

// The handler of the panel with that template number; empty when there is none.
core::PanelCallback test_panel_handler(int dialog);

// Opens the help at a context; "Help Broke, Sorry" when no viewer starts.
bool open_help(int context);

}  // namespace utility
