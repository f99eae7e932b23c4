// Pictures of the measurements as PNG files: the refresh intervals of the refresh
// determination, the retrace test's sleep and lateness per tick, and the millisecond timer's
// histogram. A panel's "Save plots" and the batch forms' --plots write the same files.
#pragma once
#include <string>
#include <vector>

#include "platform/image.h"
#include "utility/batch.h"
#include "utility/sound_latency.h"

namespace utility {

// One series of points (x, y) in a chart.
struct Series {
    std::string label;
    uint32_t colour = 0x2060C0;  // 0xRRGGBB
    bool bars = false;           // vertical bars from 0 instead of points joined by lines
    bool points_only = false;
    bool counts = false;         // bars labelled with their values (small ones stay visible)
    std::vector<double> x, y;
};

struct Chart {
    std::string title, subtitle;  // subtitle: the time sources
    std::string x_label, y_label;
    std::vector<Series> series;
    int width = 900, height = 500;
};

// Draws the chart and writes it as an RGB PNG through the file service.
bool write_chart(const std::string& path, const Chart& chart, std::string* error);

// refresh_intervals.png and, after a retrace test, retrace_ticks.png in dir (made if needed).
bool write_tune_plots(const std::string& dir, const TuneReport& report, const std::string& source,
                      std::vector<std::string>* written, std::string* error);
// timer_histogram.png in dir.
bool write_timer_plot(const std::string& dir, const TimerTestResult& result, const std::string& source,
                      std::vector<std::string>* written, std::string* error);

// sound_latency.png in dir: each onset's latency in the order the tones played, with the mean.
bool write_latency_plot(const std::string& dir, const LatencyRun& run, const std::string& source,
                        std::vector<std::string>* written, std::string* error);

// A picture (a page of the display) as an RGB PNG.
bool write_image_png(const std::string& path, const platform::Image& image, std::string* error);
// acid_flips.png in dir: the blanks between each flip and the one before, as the display (or
// the simulated one) counted them, against the half period.
bool write_acid_plot(const std::string& dir, const std::vector<int64_t>& gaps, unsigned half_period,
                     const std::string& title, const std::string& source, std::vector<std::string>* written,
                     std::string* error);

}  // namespace utility
