// The runner's main dialog (Run, Syntax Check, Browse, the recently used item files, the
// diagnostic list), its about box and Help.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace runner {

// Templates and controls.
inline constexpr int kMainDialog = 1;
inline constexpr int kAboutDialog = 4;
inline constexpr int kControlRun = 1;
inline constexpr int kControlCancel = 2;
inline constexpr int kControlHelp = 9;
inline constexpr int kControlExit = 22;
inline constexpr int kControlItemFile = 101;
inline constexpr int kControlBrowse = 102;
inline constexpr int kControlDiagList = 103;
inline constexpr int kControlDiagnostic = 104;
inline constexpr int kControlSubjectId = 105;
inline constexpr int kControlSyntaxCheck = 106;
inline constexpr int kControlIgnoreRtf = 107;

// Fills the item file box from the recently used list (fill_recent_files, real_run.h) and
// selects its first entry.
void fill_item_file_box();

// --- The dialogs' event functions (core/panel.h). ---
int main_dialog_handler(int event, int64_t a, int64_t b);
int about_handler(int event, int64_t a, int64_t b);

// Opens the help text with the desktop's viewer; "Help Broke, Sorry" when it cannot.
bool open_help();
// The help document Help opens: the installed help text, else the one the build made.
std::string help_document();

// Copies the new lines of the diagnostic list into list box 103 of the shown main dialog
// (main thread). Lines come from any thread: the list's echo only marks that some came.
void diag_list_refresh();
// The diagnostic list's echo (diag_set_echo) while the main window is open.
void diag_list_echo(const std::string& line);

// Back to the state before the first dialog (the windows open or close).
void main_dialog_reset();

// Whether a Run or a Syntax Check started from the dialog is in progress.
bool dialog_job_running();
// Whether that is a Run, whose display holds the screen (and reads the window system's events).
bool dialog_run_holds_display();

}  // namespace runner
