// The arithmetic of the "Set DigitalVOX Threshold" panel: where its two sliders stand for the
// stored thresholds, what a slider position sets them to, its two meters and its scale text.
// Sliders and meters run from 0 to kVoxPanelRange. W is the enhanced window's sample count in
// enhanced mode and 1 otherwise; the zoom magnifies both meters and sliders (at least 1).
// Products are taken in 64 bits, and positions and meter levels kept inside the range.
#pragma once
#include <cstdint>
#include <string>

namespace runner {

inline constexpr int kVoxPanelRange = 32767;

// W for the panel: the window's samples in enhanced mode, else 1.
int64_t vox_panel_w(bool enhanced, int window_samples);
// The zoom field's value as it is used: 0 (or less) becomes 1.
int vox_panel_zoom(int typed);

// Slider positions for the stored thresholds: threshold x zoom / W, sibilance x zoom x 32767 / W.
int vox_threshold_position(int64_t threshold, int zoom, int64_t w);
int vox_sibilance_position(int64_t sibilance, int zoom, int64_t w);
// The thresholds a slider position sets: position x W / zoom, position x W / (zoom x 32767).
int64_t vox_threshold_at(int position, int zoom, int64_t w);
int64_t vox_sibilance_at(int position, int zoom, int64_t w);

// Meter levels: the peak level L x zoom / W, the turning count T x zoom x 32767 / W.
int vox_level_meter(int64_t level, int zoom, int64_t w);
int vox_turning_meter(int64_t turning, int zoom, int64_t w);

// The scale text under the meters: "%d%%" of 100 / zoom.
std::string vox_scale_text(int zoom);
// Whether the stop sign shows: threshold < L or sibilance < T.
bool vox_panel_triggered(int64_t threshold, int64_t sibilance, int64_t level, int64_t turning);

}  // namespace runner
