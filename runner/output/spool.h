// The spool file "job1.zil", as far as job control needs it until the results output exists:
// open at job start, note and text lines, the abort mark, close. Item lines and the results
// file are written by the results output.
#pragma once
#include <string>

namespace runner {

inline constexpr const char* kSpoolFileName = "job1.zil";

// Creates the spool file afresh in the current folder; "Cannot open response file" when it
// cannot (the job then runs without a spool). Installs the diag_note sink while open.
bool spool_open();
bool spool_is_open();
// Writes text, each line feed as carriage return and line feed. A failed write is
// fatal_error "Write to output file failed, disk full?".
bool spool_write(const std::string& text);
// Writes the abort mark and closes the spool.
void spool_abandon();
void spool_flush();
void spool_close();

}  // namespace runner
