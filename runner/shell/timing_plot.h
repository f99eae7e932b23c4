// The picture of a run's onset errors (--timing-plot): a histogram of the errors and a strip of
// them over the run, late frames in red, so a lab sees its machine's timing at a glance.
#pragma once
#include <string>

#include "runner/present/timing_log.h"

namespace runner {

// Writes the picture as a PNG file. False with a one-line reason in *error.
bool write_timing_plot(const std::string& path, const TimingRun& run, std::string* error);

// The half-width in ms of both panels' error axis: the largest error rounded up to 1, 2 or 5
// times a power of ten, at least 1 ms.
double plot_range_ms(double max_abs_error_ms);

}  // namespace runner
