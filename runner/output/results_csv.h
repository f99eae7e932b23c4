// The results table beside every results file: NAME.csv (RFC 4180, UTF-8, CR LF line ends),
// one header row, then one row per judged trial in order (a zillion item gives one row per
// event). Each run appends its rows; the header is written once, when the file is new.
//
// Every value is text as it is written. The columns the results file holds (subject, ID, date,
// machine, refresh, item, trial, RT, COT, abort mark, zillion events) are written exactly as the
// results file has them, so that "stimora --export" of the results file gives the same values;
// the run adds what only it knew (the item file, the correct-response indicator, the button,
// the judgement, the time-out, the clock units, the clock-on time and the time sources), which
// an export leaves empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runner/output/item_result.h"
#include "runner/output/results.h"

namespace runner {

// The header row's names, in order.
inline constexpr const char* kCsvColumns[] = {
    "subject",      "subject_id",  "date_time",    "machine",     "refresh_ms",          "item_file",
    "item",         "trial",       "cr_indicator", "response",    "correct",             "rt",
    "clock_units",  "cot",         "clock_on_ms",  "timed_out",   "aborted",             "display_time_source",
    "input_time_source", "sound_time_source", "event", "event_time_ms", "event_button", "typed_text",
};
inline constexpr size_t kCsvColumnCount = sizeof kCsvColumns / sizeof kCsvColumns[0];

// What every row of one run (one subject block) carries.
struct CsvRun {
    std::string subject, subject_id, date_time, machine, refresh_ms, item_file, clock_units;
    std::string display_source, input_source, sound_source;
};

struct CsvEvent {
    std::string time_ms;  // after the clock-on time, as the results file writes it
    std::string button;   // "+A", "-Left Shift"
};

struct CsvTrial {
    std::string item, trial, cr_indicator, response, correct, rt, cot, clock_on_ms, timed_out, aborted;
    std::string typed_text;
    bool zillion = false;          // one row per event (one row with empty event columns when none)
    std::vector<CsvEvent> events;
};

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote, CR or LF (quotes
// doubled inside), else as it is.
std::string csv_field(const std::string& value);
// The header row, with its CR LF.
std::string csv_header();
// The rows of the trials of one run, each ending in CR LF.
std::string csv_rows(const CsvRun& run, const std::vector<CsvTrial>& trials);

// Reads an RFC 4180 text (CR LF or LF line ends, quoted fields with "" inside) into records.
// False with "line N: reason" in *error (an unterminated quote, a quote inside a bare field).
bool csv_parse(const std::string& text, std::vector<std::vector<std::string>>* records, std::string* error);

// The table's name beside a results file: its extension replaced by ".csv".
std::string csv_file_name(const std::string& results_path);

// Appends rows to a table, writing the header first when the file is new or empty. An
// existing file whose first line is not this header is left alone. False with a reason.
bool csv_append(const std::string& path, const std::string& rows, std::string* error);

// ---- The run's table ----

// The date and time of a run as the table writes it: "YYYY-MM-DD hh:mm:ss".
std::string csv_date_time(const RunStamp& when);

// Job start: forgets the trials of an earlier job.
void csv_run_reset();
// A text-format item line was written for the item number `item` (as the line gives it): notes
// its trial. cot: the COT the line carries, or null.
void csv_note_trial(long item, const ItemResult& r, const double* cot);
// Binary mode: the item's judgement (its time is taken from the response table at the save).
void csv_note_binary_trial(long item, const ItemResult& r);

// After a text-format save: the run's rows appended to the table beside the results file.
// A failure is reported on the diagnostic list (the results file is saved; the table can be
// made again with --export).
void csv_save_text(const std::string& results_path, int subject, const std::string& item_path,
                   const std::string& subject_id, double refresh_ms, const std::string& computer,
                   const RunStamp& when);
// After a .dtp save: the rows of the block just appended, in item-number order.
void csv_save_binary(const std::string& dtp_path, const std::vector<int16_t>& values, const std::string& item_path,
                     const std::string& subject_id, double refresh_ms, const std::string& computer,
                     const RunStamp& when);

}  // namespace runner
