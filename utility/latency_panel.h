// The Sound Latency panel (template 12): the latency test run from the panel, its results
// refreshed every 100 ms while it runs, and the observed latency stored as the Onset value of
// the sound device in use.
#pragma once
#include <cstdint>

namespace utility {

// Control ids of template 12 the panel adds: the time-source line and "Save plots".
inline constexpr int kLatencySource = 118;
inline constexpr int kLatencySavePlots = 117;
// The window timer that refreshes the results while the test runs (100 ms).
inline constexpr int kLatencyTimer = 4000;

// The panel's test handler.
int latency_panel_handler(int event, int64_t a, int64_t b);

}  // namespace utility
