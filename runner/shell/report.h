// The run report (stimora --report FILE.csv): a PNG per plot, drawn by gnuplot from a script
// and data files written beside them, and a short text summary.
#pragma once
#include <string>
#include <vector>

#include "runner/present/timing_log.h"

namespace runner {

// The plots, in the order the summary lists them.
inline constexpr const char* kReportPlots[] = {"rt_by_indicator.png", "rt_by_correct.png", "error_rate_by_block.png",
                                               "rt_over_trials.png"};
inline constexpr int kReportBlockTrials = 10;  // trials of a block in the error-rate plot

inline constexpr const char* kReportOnsetPlot = "frame_onset_errors.png";  // drawn when a timing log is read

// Writes the report of the table into dir (FILE-report beside it when dir is empty). The
// frame-onset errors come from timing_log, or when that is empty from the timing log beside
// the table (timing_log_beside) if there is one. Messages (one a line) go to *messages.
// Returns the exit status: 0 done, 1 a table or a timing log that cannot be read (with its
// row or line), or plots that could not be drawn (gnuplot missing or failing: the summary and
// the data are written all the same).
int make_report(const std::string& csv_path, const std::string& dir, const std::string& timing_log,
                std::string* messages);

// The timing log a report looks for beside a table: NAME.timing.log for NAME.csv (the name a
// run made with --timing-log NAME.timing.log gives it).
std::string timing_log_beside(const std::string& csv_path);

// A timing log's frames (--timing-log writes them). Each frame's `late` is judged as the run
// judged it (shown more than half a refresh after its time), with the refresh *refresh_ms
// (the table's), or when that is 0 the one the log's scheduled times and ticks give, which is
// left in *refresh_ms; `missed` is not in the log and stays 0. False with "line N: reason" in
// *error.
bool read_timing_log(const std::string& text, TimingRun* run, double* refresh_ms, std::string* error);

// The default folder: the table's name without ".csv", with "-report".
std::string report_folder(const std::string& csv_path);

}  // namespace runner
