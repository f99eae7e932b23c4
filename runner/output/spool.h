// The spool file "job1.zil" and the results file.
//
// While a job runs, one line per item goes into the spool file in the current folder. At a
// normal end the spool is copied behind a per-subject block header into the results file next
// to the item file (".azk" or ".zil"), whose subject counter goes up by one; an abort writes
// the abort mark instead. A run whose item lines were not saved (a failed save, an abort, a
// fatal error) is never left where the next job recreates the spool: it is moved to a name of
// its own ("job1-YYYYMMDD-HHMMSS.zil"). A spool whose data need no keeping ends with a note
// line that says so; one without it (a killed run) is kept in the same way by the next job.
//
// Writes are unbuffered, so a line written is with the system at once (a killed runner loses
// nothing written); spool_flush puts it on disk (the Priorities always-flush setting, after
// every item). Only the job loop's thread writes these files.
#pragma once
#include <string>

#include "runner/output/results.h"

namespace runner {

inline constexpr const char* kSpoolFileName = "job1.zil";

// Job start (.azk and .zil modes): creates "job1.zil" afresh. "Cannot open response file"
// and false when it cannot; the job must then not run.
// Clears the item result, the COT reference and the zillion buffer; in .zil mode a job whose
// display flags are all 0 gets NOFEEDBACK. Installs the diag_note sink while open.
// Refuses (false) while "job1.zil" still holds the data of an earlier run that were not
// saved and cannot be moved away.
bool spool_open();
bool spool_is_open();

// The text writer: text with each line feed as carriage return and line feed. A failed write
// is fatal_error "Write to output file failed, disk full?", once per file: later writes to
// that file are refused without a message (what it holds stays).
bool spool_write(const std::string& text);

// The line of the item just finished (job_flags.current_item), from item_result(), which it
// consumes. Nothing when the spool is closed, in binary mode, or for item number 0.
void spool_write_item_line();

// What a run's results block needs besides the spool.
struct SaveInfo {
    std::string item_path;   // the item file the experimenter chose
    std::string subject_id;  // empty: none
    double refresh_ms = 0.0; // of the video mode in use
    std::string computer;    // machine name
    RunStamp when;           // local date and time of the save
};

// Stop with save: writes the last item's line, then the results file from the spool, and
// closes both. The subject counter moves only once the block is on disk; a block that broke
// off is taken back out, so a failed save leaves the results file as it was. On any failure
// the message goes to the diagnostic list and the spool is moved to a name of its own, which
// that message names, so that the next job cannot empty it. True when the results file got
// the whole block.
bool results_save(const SaveInfo& info);
// results_save with the job's item file, subject ID and refresh interval, this machine's name
// and the local time (the job hook).
bool spool_save_results();

// Abort: the last item's line, then "\n" asterisks "\nABORTED\n" asterisks "\n", and closes
// the spool. A spool that holds item lines is moved to a name of its own as after a failed
// save, since they were not saved.
void spool_abandon();

// Puts everything written so far on disk (fsync). A failure is the writer's message.
bool spool_flush();
// Puts the spool on disk and closes it.
void spool_close();

// The local date and time the saves use (the fixed one of results_fix_machine in tests).
RunStamp results_now();

// The machine's name for the results file ($HOSTNAME, else the system's): at most 150
// characters, "<unidentified>" when it cannot be read.
std::string machine_name();

// The voice key's hook: saves the item's vocal recording before its line is written; false
// when that failed, and the line is then skipped. nullptr: no recording.
void results_set_recording_saver(bool (*save)());

// Test seam: a fixed machine name and clock for spool_save_results (nullptr: the real ones).
// (The files' writes and syncs are failed through the simulated file service.)
void results_fix_machine(const char* computer, const RunStamp* when);

}  // namespace runner
