// The threshold panel's arithmetic (see vox_panel.h).
#include "runner/input/vox_panel.h"

#include <algorithm>
#include <cstdio>

namespace runner {

namespace {

int64_t at_least_one(int64_t v) { return v < 1 ? 1 : v; }
// Clamps before narrowing, so a large 64-bit result ends at the range's edge instead of wrapping.
int in_range(int64_t v) { return int(std::clamp<int64_t>(v, 0, kVoxPanelRange)); }

}  // namespace

int64_t vox_panel_w(bool enhanced, int window_samples) { return enhanced ? at_least_one(window_samples) : 1; }

int vox_panel_zoom(int typed) { return typed < 1 ? 1 : typed; }

// Dividing by w shows a window sum as a mean per sample. The division truncates, so
// vox_threshold_at need not give the same threshold back: 100 with w 30 at zoom 1 gives 3 before
// the clamp, and 3 gives 90.
int vox_threshold_position(int64_t threshold, int zoom, int64_t w) {
    return in_range(threshold * vox_panel_zoom(zoom) / at_least_one(w));
}

// At zoom 1 a count equal to w fills the range; at zoom 4 a quarter of w does.
int vox_sibilance_position(int64_t sibilance, int zoom, int64_t w) {
    return in_range(sibilance * vox_panel_zoom(zoom) * kVoxPanelRange / at_least_one(w));
}

int64_t vox_threshold_at(int position, int zoom, int64_t w) {
    return int64_t(in_range(position)) * at_least_one(w) / vox_panel_zoom(zoom);
}

int64_t vox_sibilance_at(int position, int zoom, int64_t w) {
    return int64_t(in_range(position)) * at_least_one(w) / (int64_t(vox_panel_zoom(zoom)) * kVoxPanelRange);
}

int vox_level_meter(int64_t level, int zoom, int64_t w) {
    return in_range(level * vox_panel_zoom(zoom) / at_least_one(w));
}

int vox_turning_meter(int64_t turning, int zoom, int64_t w) {
    return in_range(turning * vox_panel_zoom(zoom) * kVoxPanelRange / at_least_one(w));
}

std::string vox_scale_text(int zoom) {
    char text[16];
    // Whole percent only: zoom 3 reads "33%", and a zoom above 100 reads "0%".
    snprintf(text, sizeof text, "%d%%", 100 / vox_panel_zoom(zoom));
    return text;
}

// Equality does not trigger, as in vox_scan.
bool vox_panel_triggered(int64_t threshold, int64_t sibilance, int64_t level, int64_t turning) {
    return threshold < level || sibilance < turning;
}

}  // namespace runner
