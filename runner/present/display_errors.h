// Display errors: frames that did not reach the screen at their tick. The frame scheduler
// records them (retrace thread) into ten slots; between items and at job end the main thread
// prints them as sentences with their probable cause and frees the slots.
//
// Also the run's timing statistics (critical errors, late flips, the sleeps requested before
// flips) and the lines of the on-screen displays of test modes 1 and 4, which the scheduler
// queues with queue_text_line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/base/frame.h"

namespace runner {

inline constexpr int kDisplayErrorSlots = 10;
// Longest frame name in a report (characters, after the formatting is removed).
inline constexpr size_t kDisplayErrorNameMax = 150;
// Bytes of a frame's raw text kept by a record: the formatting is removed at report time on
// the main thread, so the recorder only copies.
inline constexpr size_t kDisplayErrorRawMax = 2048;

// Kind of a display error.
inline constexpr int kDisplayErrorLate = 1;          // value: ticks late
inline constexpr int kDisplayErrorRefusedFlips = 2;  // value: ms of refused flips

// ---------------------------------------------------------------------------------------------
// Recording (retrace thread: the tick callback and the flip; also the main thread through
// flip_now). No allocation and no report; only the short locks of the statistics.

// Records a display error of element in the first free slot. critical_ticks: the scheduler's
// critical_ticks when its critical_flag is set, else 0. tick and time_ms: the tick count and
// the time now. The most recent late-flip time of the current item (0 when none of its flips
// came late) goes with the record. Nothing is recorded when
// the job uses time-critical marking and element is not marked, or when all ten slots are in
// use. True when recorded.
bool display_error_record(int item, const Frame& element, int kind, double value, int critical_ticks,
                          int32_t tick, double time_ms);

// The scheduler absorbed `ticks` skipped intervals: the most recent critical error; counts one.
void display_stats_critical_error(int ticks);
// A flip call came late_ms after its expected display time: the most recent late flip (of the
// run, and of the current item); counts one late-flip critical error.
void display_stats_late_flip(double late_ms);
// A new item is queued: the errors recorded from now on blame only its own late flips.
void display_errors_item_start();

// Test mode 4: the scheduler asked to sleep requested_ms before a flip and slept slept_ms. A
// record per distinct requested length (in order of first request). When no record is left for
// a new length the test mode is switched off and false returned.
bool sleep_record_add(int requested_ms, double slept_ms);

// ---------------------------------------------------------------------------------------------
// Reading (main thread).

struct DisplayTimingStats {
    int critical_errors = 0;
    int recent_critical_ticks = 0;
    int biggest_critical_ticks = 0;
    int late_flip_errors = 0;
    double recent_late_flip_ms = 0.0;
    double biggest_late_flip_ms = 0.0;
};
DisplayTimingStats display_timing_stats();

struct SleepRecord {
    int requested_ms = 0;
    int count = 0;
    double total_ms = 0.0;  // measured sleep, summed
};
// In list order (first request first).
std::vector<SleepRecord> sleep_records();

// A held slot, as the report sees it.
struct DisplayError {
    int kind = 0;
    std::string frame_name;  // formatting removed, at most kDisplayErrorNameMax characters
    int item = 0;
    double value = 0.0;
    int critical_ticks = 0;
    double late_flip_ms = 0.0;
    int32_t tick = 0;
    double time_ms = 0.0;
};

// The report lines of one error, refresh_ms being the job's refresh interval.
std::vector<std::string> display_error_lines(const DisplayError& e, double refresh_ms);

// Prints every held error through diag_note (the diagnostic list and the spool file) in slot
// order, freeing each slot; "There were more than 10 display errors" when all ten were held;
// then the video report, if one is installed. Refresh interval: job().tuning.refresh_ms.
// Called before each item, at job stop and at job abort.
void display_error_report();

// The digital video frame counts, printed at the end of each report (null: none).
void display_error_set_video_report(void (*video_report)());

// Frees every slot and zeroes the statistics and sleep records (job start).
void display_errors_reset();

// ---------------------------------------------------------------------------------------------
// On-screen displays. The caller shows them only while no item is in flight, queues each line
// with queue_text_line(row, flags, delay_ticks, text) and then counts one item in flight (the
// last line's end takes it back).

struct TimingDisplayLine {
    int row;           // text row
    uint32_t flags;    // frame flags (queue_text_line adds the statistics-line flag)
    int delay_ticks;
    std::string text;
};

// Test mode 1: nine lines at rows -4..4, from the time now, the tick count and the time of
// tick 1 (msecs/retrace reads 0.000 before the first tick). The first line is composed and
// display only, the middle ones composed, no erase and display only, all without delay; the
// last one last frame, display only and no erase after 2 ticks, so all nine appear in one flip.
std::vector<TimingDisplayLine> statistics_display_lines(double now_ms, int32_t ticks, double first_tick_ms);

// Test mode 4: one line per sleep record, longest requested sleep first (equal lengths in
// list order), at rows q - n/2. A single line is last frame and display only after 2 ticks;
// otherwise flags as in the statistics display. Empty when no sleep was recorded.
std::vector<TimingDisplayLine> sleeping_display_lines();

}  // namespace runner
