// The runner's two windows: the full-screen window (dark blue; the display takes the screen
// over it during a run) and the main window "Stimora Menu 2.9.06" with its menu, which hosts
// the main dialog, the about box and the other panels. Both run on the panels service
// (platform::panels()), which must be installed, with the built-in resources.
//
//     MainWindowOptions o;               // o.run_file: run it at once, unattended
//     int status = main_window_main(o);  // until Exit, Escape without a dialog, or F12
//
// Tests open the windows, take steps through the message loop and close them:
//     main_window_open(o); while (main_window_step(0, &got) && ...) ...; main_window_close_all();
#pragma once
#include <cstdint>
#include <string>

#include "platform/panels.h"
#include "stimora_version.h"

namespace runner {

inline constexpr const char* kMenuTitleText = "Stimora Menu " STIMORA_TITLE_VERSION;
inline constexpr const char* kMenuName = "Stimora_Menu";

// Menu commands of the main window.
inline constexpr int kCommandRunItemFile = 11842;
inline constexpr int kCommandTestVox = 11843;
inline constexpr int kCommandAbout = 11844;
inline constexpr int kCommandHelpTopics = 11845;
inline constexpr int kCommandExitStimora = 11846;
inline constexpr int kCommandExitDialog = 11847;

struct MainWindowOptions {
    std::string run_file;    // the command line's item file: Run is pressed at once
    std::string subject_id;  // the command line's subject ID
};

// Creates both windows (reported: "Window Creation Failed", "CreateWindow Failed"), opens
// diagnostics.txt, installs the windows' shell hooks and the diagnostic list's echo, and
// posts Run Item File (and Run, for a command-line file). False when a window could not be made.
bool main_window_open(const MainWindowOptions& options);
// Takes the next event (waiting up to timeout_ms, -1: until one comes) and hands it to its
// window's procedure. *got: whether an event came. False once the program is to end.
bool main_window_step(int64_t timeout_ms, bool* got = nullptr);
// Closes the shown panel, destroys both windows, takes the hooks and the echo back.
void main_window_close_all();
// The program with its windows: open, the message loop until the end, close. Exit status: 0,
// or 1 when the windows could not be made.
int main_window_main(const MainWindowOptions& options);

// The start-up steps on the installed backend (the monitor link, the video driver, the
// keyword table, the priority), then main_window_main. Exit status: 0, or 1 when the windows
// or the video driver could not be had. (stimora without a file is main_dialog_main, real_run.h.)
int main_window_program();

// The window procedures.
void full_screen_window_proc(const platform::WindowEvent& e);
void main_window_proc(const platform::WindowEvent& e);

// The windows' handles (0 when not open).
int main_window_handle();
int full_screen_window_handle();
// Whether a panel is shown in the main window.
bool main_panel_open();
bool* main_panel_open_flag();
// Ends the program once no job runs (the main window goes).
void main_window_request_end();
// The command line's file and subject ID, as given to main_window_open.
const MainWindowOptions& main_window_options();

}  // namespace runner
