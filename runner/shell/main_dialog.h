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

// --- The recently used item files: the LastUsedItemFile key, its default value (the newest)
// and the values "01" to "15". ---
inline constexpr int kRecentSlots = 16;
inline constexpr const char* kRecentKeyLeaf = "LastUsedItemFile";

// The value name of a slot: "" for slot 0, "01" .. "15".
std::string recent_value_name(int slot);
// Puts name at the top of the slots (kRecentSlots texts, "" for an empty slot): the first slot
// of 0..14 that holds the name or is empty is taken out (slot 15 when none), the slots before
// it move down one, and the name goes into slot 0.
void recent_shift(std::vector<std::string>& slots, const std::string& name);
// The slots as stored (kRecentSlots texts, "" where a value is absent). False when the key does
// not exist.
bool recent_files(std::vector<std::string>* slots);
// Records name at the top of the stored list (reported on failure, nothing recorded then).
bool record_recent_file(const std::string& name);
// Fills the item file box from the stored list ("<No Item File Selected>" when there is none)
// and selects its first entry.
void fill_recent_files();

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

}  // namespace runner
