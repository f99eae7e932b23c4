// Display setup: for the length of a job run the runner owns the screen. display_run takes the
// display in exclusive full-screen mode, sets the job's video mode, builds the flip chain with
// as many back buffers as the page memory allows, installs the palette in 8-bit modes, creates
// the drawing surface, runs the job and gives the screen back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image.h"
#include "runner/base/job_settings.h"

namespace runner {

inline constexpr int kMaxBackBuffers = 24;

// The display objects, live from set-up to restore (read by the drawing and scheduling code).
struct DisplaySetup {
    VideoMode mode;               // the current video mode: a copy of the job's request
    bool exclusive = false;       // the screen is ours
    bool mode_set = false;
    bool chain = false;           // the primary with its back buffers exists
    int back_buffers = 0;         // n, 1..24; back buffer 1 is the one the next flip shows
    bool palette = false;         // a palette is installed (modes of 8 bits per pixel)
    std::vector<uint32_t> palette_entries;
    platform::Image drawing;      // the drawing surface: the pages' format, width x scan lines
    bool drawing_ready = false;
};

DisplaySetup& display_setup();

// Back buffers for a page memory of total bytes: total / (width x mode height x bytes per
// pixel), at least 1 and at most kMaxBackBuffers. Bytes per pixel are ceil(bpp / 8), at least
// 1; a mode without pixels (width or height <= 0) gives 1.
int back_buffers_for_memory(uint64_t total, int width, int mode_height, int bpp);

// Sets the display up, calls run (the job run: timebase, millisecond callback, retrace thread
// and job loop) when the primary, its back buffers and the drawing surface all exist, shows
// the desktop when run returns, and restores the display. Every failure is reported in a
// message box. True when run was called.
bool display_run(void (*run)());

// The display the shell chose at start-up and the command line's flip-chain length; the
// display setup and the response code read them.
struct DisplayChoice {
    int flip_buffers = 0;                    // -buffer; below 1: the display setup's default
    std::string video_driver_name = "None";  // "%d %s" of the chosen display driver
    int video_driver_index = 0;
    bool secondary_display = false;
};
DisplayChoice& display_choice();

// Shows the desktop while the screen is ours, so that a message box can be seen.
void display_show_desktop();

// The VGA CRT controller's registers (index port 0x3D4, data port 0x3D5), where the system
// gives a program access to them.
class CrtcPorts {
public:
    virtual ~CrtcPorts() = default;
    virtual uint8_t read(uint8_t reg) = 0;
    virtual void write(uint8_t reg, uint8_t value) = 0;
};

// The ports display_run re-programs scan lines with; nullptr (the default, and always on
// Linux) when the feature is not available.
void display_set_crtc(CrtcPorts* ports);

// Removes lines_to_remove scan lines from the mode the controller is programmed with:
// vertical total, retrace start, display end and blank start each lose that many lines, with
// their overflow bits rebuilt. Refuses, writing nothing, unless lines_to_remove > 0 and every
// one of those values stays above 0.
bool reprogram_scan_lines(CrtcPorts& ports, int lines_to_remove);

}  // namespace runner
