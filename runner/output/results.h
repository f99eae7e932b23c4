// The texts of the spool file and the results file: item lines of the .azk and .zil formats,
// the results file's header and per-subject block header, the subject counter, and the
// results file's name. Pure functions over text; the files themselves are spool.h's.
//
// Texts are built with "\n" line feeds; crlf() turns them into what the files hold, where every
// line ends in carriage return and line feed (and, by the format's habit, begins with them).
#pragma once
#include <cstdint>
#include <string>

#include "runner/output/item_result.h"

namespace runner {

// Exactly 70 asterisks.
inline constexpr const char* kAsteriskLine =
    "**********************************************************************";
inline constexpr size_t kCopyChunkBytes = 32768;  // spool copy into the results file
inline constexpr int kZilWrapAfter = 125;          // characters on a line of .zil entries
inline constexpr int kSubjectCounterDigits = 3;
inline constexpr int kSubjectMax = 999;            // the counter wraps to 000 after it
inline constexpr char kCtrlZ = 26;

// Each line feed expanded to carriage return and line feed.
std::string crlf(const std::string& text);

// printf into a string of any length.
std::string text_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Local date and time of a run.
struct RunStamp {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The results file of an item file: its name with the extension of its last component (a
// dot after the name's first character) replaced by ".azk" or ".zil" (appended when it has
// none), in the same folder. The path is never cut. Empty when the path names no file (empty,
// ending in '/', "." or "..").
std::string results_file_name(const std::string& item_path, int response_format);

// .azk item line: "\n%6ld %9.*f" [" %9.*f" COT] [" *** ABORTED ***"].
std::string azk_item_line(long item, double rt, int precision, const double* cot, bool aborted);

// .zil item line in its three parts, each written on its own.
struct ZilItemLine {
    // "\nItem %ld" [", COT %.*f"] [" *** ABORTED ***"], then ", No Responses." when the
    // buffer is empty, else [", (%s)" typed text] [", %.*f" RT].
    std::string head;
    // " %.*f,%s" per event (event time - clock-on time, button name), a "\n" before an entry
    // whenever the current line holds more than 125 characters (so before the first).
    std::string entries;
    // The data-loss block when the buffer was full; else empty.
    std::string loss_block;
};
ZilItemLine zil_item_line(long item, const ItemResult& r, int precision, const double* cot, bool typed_text,
                          bool one_response, int capacity);

// The results file's header when it is new:
// "\nSubjects incorporated to date: 001\nData file started on machine %s\n".
std::string results_file_header(const std::string& computer);

// A run's block header: "\n" asterisks "\nSubject %d, MM/DD/YYYY hh:mm:ss on %s, refresh %.2fms"
// [", ID %s"], then for .azk the column heading "\n  Item       RT" ["       COT"].
std::string run_header(int subject, const RunStamp& when, const std::string& computer, double refresh_ms,
                       const std::string& subject_id, bool azk, bool clock_on_time);

// The subject counter found at the top of a results file: the first run of decimal digits.
struct SubjectCounter {
    bool found = false;    // the file holds a digit
    int64_t offset = 0;    // of the first digit
    int digits = 0;        // length of the run
    int64_t value = 0;     // its value; more than 999 when the run is longer than 3 digits
};
// The subject number of the new run: the counter plus one, 0 after 999 (and 0 when the file
// holds no digit).
int next_subject_number(const SubjectCounter& c);

// The name under which an unsaved spool is kept: "job1-YYYYMMDD-HHMMSS.zil", with "-N" before
// ".zil" for the N-th try (N from 2); another extension for other unsaved data (".dtp").
std::string kept_spool_name(const RunStamp& when, int attempt, const char* extension = ".zil");

}  // namespace runner
