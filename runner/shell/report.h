// The run report (stimora --report FILE.csv): a PNG per plot, drawn by gnuplot from a script
// and data files written beside them, and a short text summary.
#pragma once
#include <string>
#include <vector>

namespace runner {

// The plots, in the order the summary lists them.
inline constexpr const char* kReportPlots[] = {"rt_by_indicator.png", "rt_by_correct.png", "error_rate_by_block.png",
                                               "rt_over_trials.png"};
inline constexpr int kReportBlockTrials = 10;  // trials of a block in the error-rate plot

// Writes the report of the table into dir (FILE-report beside it when dir is empty).
// Messages (one a line) go to *messages. Returns the exit status: 0 done, 1 a table that
// cannot be read (with its row), or plots that could not be drawn (gnuplot missing or
// failing: the summary and the data are written all the same).
int make_report(const std::string& csv_path, const std::string& dir, std::string* messages);

// The default folder: the table's name without ".csv", with "-report".
std::string report_folder(const std::string& csv_path);

}  // namespace runner
