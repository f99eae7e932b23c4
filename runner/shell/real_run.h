// The runner on this machine's display (see real_run.cpp), and the shell functions that the
// main dialog's controls call as the command line does.
#pragma once
#include <string>
#include <vector>

#include "platform/ui.h"
#include "runner/shell/command_line.h"
#include "runner/shell/job.h"

namespace runner {

// The claim both programs share.
extern const char* const kInstanceName;
// The recently-used item files: the key's default value (newest) and the values "01" to "15".
inline constexpr int kRecentSlots = 16;
extern const char* const kRecentKeyLeaf;

// The combo box's list: the slots that hold a name, in slot order, or "<No Item File
// Selected>" when the key is not there.
std::vector<std::string> fill_recent_files();
// Puts the name at the top: it leaves the slot it held (or the first empty one, or the last),
// the slots above move one down. False after its message box.
bool record_recent_file(const std::string& name);

// Run or Syntax Check, from the dialog or the command line: the file goes to the top of the
// recently-used list (when it is a file that is there), then run_item_file.
bool run_from_shell(const RunRequest& request, RunOutcome* outcome);
// The program's exit status of a run: 0 ran (and saved), 1 an error or not saved, 2 not prepared.
int run_status(bool prepared, const RunOutcome& outcome);

// Claims the one instance of the two programs. False when another holds it (*other: it has
// been asked to raise its window); a claim that cannot be made lets the program run.
bool claim_single_instance(bool* other);

// A key, character or close request of the program's windows: Escape asks to end the job (as
// the job loop decides), F12 and a close end the program, the naming-task keys answer the check.
void handle_window_event(const platform::ScreenEvent& e);
bool close_requested();
void clear_close_request();

// stimora -run FILE (or FILE) on this machine's display. Returns the exit status.
// The start of both programs' ways onto the display (a command-line run, the main window): the
// display reachable, the Linux backend with the settings file, the defaults, the single instance,
// the input services, the voice key and the response handlers. False with the program's exit
// status when it ends here (2 no display or backend, 0 another instance runs).
bool start_on_display(const CommandLine& cl, int* status);
int real_run_main(const CommandLine& cl);
// stimora without a file: the main window and its dialog. Returns the exit status.
int main_dialog_main(const CommandLine& cl);

}  // namespace runner
