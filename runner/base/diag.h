// The runner's diagnostic list, the spool-file notes and the fatal-error path.
#pragma once
#include <string>
#include <vector>

namespace runner {

// Longest formatted texts (the rest is cut).
inline constexpr size_t kDiagLineMax = 797;
inline constexpr size_t kDiagNoteMax = 231;
inline constexpr size_t kFatalErrorMax = 299;
inline constexpr size_t kDiagListMax = 8000;

// A line in the diagnostic list (at most 8000 kept), echoed to the remote monitor and to
// diagnostics.txt. Callable from any thread.
void diag_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// diag_print, plus the note "\n!  %s" in the spool file when it is open.
void diag_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Message box "Error", diagnostic line, bell request, item number 0, JOB_TERMINATE.
void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The list as it stands (oldest first).
std::vector<std::string> diag_lines();
void diag_clear();

// Where else each line goes: set by the shell (stdout for --check, the monitor link, ...).
using DiagSink = void (*)(const std::string& line);
void diag_set_echo(DiagSink sink);
// Opens diagnostics.txt (append when cumulative). False when it cannot be opened.
bool diag_open_file(const std::string& path, bool append);
void diag_close_file();
// Puts the diagnostics file on disk (the Priorities always-flush setting, before each item).
// A failure is reported as a failed write: the file is closed until the program ends.
void diag_flush_file();
// Writes text to diagnostics.txt as it stands (the header line). False when the file is not
// open or the write failed; a failed write closes the file until the program ends.
bool diag_write_file_raw(const std::string& text);
bool diag_file_open();

// Called before diag_print or fatal_error shows a message box, so that the box can be seen
// (the display shows the desktop surface).
using DiagBoxHook = void (*)();
void diag_set_box_hook(DiagBoxHook hook);

// How many times fatal_error has been called since the program started.
int fatal_error_count();

// Spool-file note writer, installed by the results output while the spool file is open.
using NoteSink = void (*)(const std::string& note);
void diag_set_note_sink(NoteSink sink);

}  // namespace runner
