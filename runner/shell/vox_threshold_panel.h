// The "Set DigitalVOX Threshold" panel (template 3): live levels of the capture device beside
// the voice key's two thresholds, the detector's mode, and OK to store them.
#pragma once

namespace runner {

inline constexpr int kVoxPanelResource = 3;
inline constexpr int kVoxPanelTimer = 2000;
inline constexpr int kVoxPanelTickMs = 100;

// Shows the panel in the host window (the main window's loop forwards its commands, timers
// and scroll events as for any panel). False when it could not be shown (reported), e.g. when
// the capture device cannot be opened.
bool show_vox_threshold_panel(int host_window);
// Whether the panel is shown now.
bool vox_threshold_panel_open();

}  // namespace runner
