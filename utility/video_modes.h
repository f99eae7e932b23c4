// Video modes: the mode list lines, the scan-line check, and the display test that every
// full-screen test runs inside (exclusive mode, mode switch, flip chain and two memory
// surfaces, the drawing routine, restore).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/display.h"
#include "platform/image.h"

namespace utility {

// "%dx%d (%dHz) %s" with the depth's text ("8 bit (256 color) Palette", "%d bit (%1.0f color)
// RGB" for 16, 24 and 32, else "Not Usable").
std::string mode_line(const platform::DisplayMode& m);
// Reads a line back with "%dx%d (%dHz) %d"; false for a line that is no valid mode.
bool parse_mode_line(const std::string& line, platform::DisplayMode* m);

// The mode list's pre-selection for the last video mode: the first valid line of its width,
// height and depth, at its rate unless that is 0 (any); then *scan_lines_text becomes its scan
// lines. Without a match the last line stays selected (the list selects each line it adds) and
// *scan_lines_text is left as it is. -1 for an empty list.
int preselect_mode_line(const std::vector<std::string>& lines, const core::VideoMode& last,
                        std::string* scan_lines_text);

// "Just Select It" and the first step of "Do Test": the selected line (-1: none) must be a valid
// mode and the scan lines valid for it; fewer lines than the height need a display that can be
// re-programmed (none on this platform). Sets *mode (width, scan lines, height, depth, rate) or
// gives the message ("List Box Selection failed", "Invalid Video Mode, use another...", the
// scan-line message, or the re-programming one).
bool select_mode(const std::vector<std::string>& lines, int selected, const std::string& scan_lines_text,
                 bool can_reprogram_scan_lines, core::VideoMode* mode, std::string* message);

// "WxHxBPP" or "WxHxBPP@HZ" of the command line; refresh_hz -1 when no rate was given.
bool parse_mode_argument(const std::string& text, platform::DisplayMode* m);
// The first offered mode of that size and depth, at the given rate (-1 or 0: any).
bool find_mode(const std::vector<platform::DisplayMode>& modes, const platform::DisplayMode& wanted,
               platform::DisplayMode* found);

// Scan lines typed for a mode of the given height: valid when 2 <= lines <= height; else the
// message "Invalid number of lines %d, must be 1 < y < %d" (caption "Failure").
bool check_scan_lines(const std::string& text, int height, int* lines, std::string* message);

// The last video mode's value "%d %d %d %d %d", and reading it back (five numbers).
std::string format_last_mode(const core::VideoMode& m);
bool parse_last_mode(const std::string& text, core::VideoMode* m);

// What a drawing routine gets: the display's driver index, the mode, and two memory surfaces
// of the mode's width by its scan lines in the pages' format (the routine draws into mem1).
struct DisplayCtx {
    int display = 0;
    core::VideoMode mode;
    platform::Image mem1, mem2;
};

// Process-wide state of the display test, shared with the shell.
struct DisplayTestState {
    bool running = false;        // the display test holds the screen
    core::VideoMode last_mode{640, 480, 480, 8, 0};
};
DisplayTestState& display_test_state();

// Runs the drawing routine in the mode. The screen is given back on every path; failures are
// reported (captions as the mode switch's table). True when the routine ran. The last video
// mode is updated once the mode switch succeeded.
bool run_display_test(int display, const core::VideoMode& mode, const std::function<void(DisplayCtx&)>& draw);

// Flip with waiting: asks again while the previous flip is still on its way, at most 1000 ms.
// 0, the flip's error, or kDisplayErrWasStillDrawing after 1000 ms.
long flip_wait();
// Waits until the flip issued last is visible, at most 1000 ms; false when it was not by then.
bool wait_flip_done();

}  // namespace utility
