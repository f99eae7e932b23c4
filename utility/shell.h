// The utility's windows: the full-screen window the tests steer by keys, the menu window with
// its menu, the driver dialogs, and the test panels, each a dialog template driven by a test
// handler (core/panel.h) that calls the measuring routines of the utility's modules.
#pragma once
#include <functional>
#include <string>

#include "core/settings.h"
#include "core/panel.h"
#include "platform/panels.h"
#include "utility/shell_logic.h"

namespace utility {

// Control ids the panels add to their templates: the line naming the display's time source,
// and the "Save plots" buttons.
inline constexpr int kVideoModesResults = 120;
inline constexpr int kRefreshSource = 120;
inline constexpr int kRefreshSavePlots = 121;
inline constexpr int kRetraceSource = 125;
inline constexpr int kRetraceSavePlots = 126;
inline constexpr int kTimerSource = 120;
inline constexpr int kTimerSavePlots = 121;
inline constexpr int kTimerUpdateTimer = 2000;

// Process-wide state of the shell (the user-interface thread's own).
struct ShellState {
    int fullscreen = 0;            // the full-screen window (keys and clicks that steer a test)
    int menu = 0;                  // the menu window, host of every panel
    bool device_override = false;  // "-deviceoverride" on the command line
    bool panel_open = false;       // the running-test flag
    KeyFlags keys;
    std::string video_driver = "None";  // list line of the display in use
    int video_index = 0;                // its driver index
    bool secondary = false;
    std::string sound_driver = "None";  // description of the sound device in use
    bool sound_open = false;            // a sound device was opened (else every sound entry point refuses)
    bool first_video = true, first_sound = true;
    bool time_critical_retrace = false;
    bool quit = false;
    std::string plots_dir = "tickwise-plots";  // where "Save plots" writes
};
ShellState& shell_state();

// The whole interactive program on the installed platform (the panels service, the display,
// the settings): start-up, the message loop until the operator exits, and the exit that saves
// Last_Tickwise_Videomode. Returns the exit status.
// route_display_input, when given, is called with the full-screen window once it exists: the
// backend then delivers the keys and clicks on the display's own window as that window's.
int tickwise_shell(const std::string& command_line,
                   const std::function<void(int fullscreen)>& route_display_input = nullptr);

// One event of the message loop (for the nested loops of the driver dialogs and the tests).
void shell_dispatch(const platform::WindowEvent& e);

// The driver dialogs: 0 cancelled or nothing to choose, 1 chosen without the operator, 2 chosen
// with OK. The choice is stored and taken into use.
int video_driver_dialog();
int sound_driver_dialog();

// The handler of the panel a menu command opens (its template number).
core::PanelCallback menu_panel_handler(int dialog);

// "display: <source>, measured" (or not measured, or changed): what the display took while
// the last test held the screen (display_source.h).
std::string display_source_line();

}  // namespace utility
