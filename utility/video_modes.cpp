// Video modes and the display test.
#include "utility/video_modes.h"

#include <cmath>
#include <cstdio>

#include "core/format.h"
#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "utility/display_source.h"

namespace utility {

using core::format_text;

// Turns display modes into list lines and command-line or settings text and back, and runs drawing
// routines in full-screen modes. A selected line is parsed and joined with the checked scan lines
// into a video mode, which the display test then switches to. Around the drawing routine that test
// takes the screen, sets the mode, builds the flip chain and two memory surfaces, and undoes these
// steps in reverse. The two flip waits at the end poll the same display and give up after a
// second. The last mode set is kept in state shared by the whole process.
std::string mode_line(const platform::DisplayMode& m) {
    std::string format;
    if (m.bpp == 8) format = "8 bit (256 color) Palette";
    else if (m.bpp == 16 || m.bpp == 24 || m.bpp == 32) format = format_text("%d bit (%1.0f color) RGB", m.bpp, std::pow(2.0, m.bpp));
    else format = "Not Usable";
    return format_text("%dx%d (%dHz) %s", m.width, m.height, m.refresh_hz, format.c_str());
}

bool parse_mode_line(const std::string& line, platform::DisplayMode* m) {
    platform::DisplayMode v;
    // The fourth number is the start of the depth text, such as the 8 of "8 bit (256 color)
    // Palette". A "Not Usable" line has no number there, so just three fields are read and the
    // line is refused.
    if (std::sscanf(line.c_str(), "%dx%d (%dHz) %d", &v.width, &v.height, &v.refresh_hz, &v.bpp) != 4) return false;
    *m = v;
    return true;
}

int preselect_mode_line(const std::vector<std::string>& lines, const core::VideoMode& last,
                        std::string* scan_lines_text) {
    for (size_t i = 0; i < lines.size(); ++i) {
        platform::DisplayMode m;
        if (!parse_mode_line(lines[i], &m)) continue;
        // Compares the full height, not the scan lines, which may be fewer than the mode's height.
        if (m.width != last.width || m.height != last.height || m.bpp != last.bpp) continue;
        if (last.refresh_hz != 0 && m.refresh_hz != last.refresh_hz) continue;
        *scan_lines_text = std::to_string(last.scan_lines);
        return int(i);
    }
    // Converting to int before subtracting gives -1 for an empty list rather than an unsigned
    // wrap.
    return int(lines.size()) - 1;
}

// The mode is written only after all checks have passed, so a refusal leaves the caller's mode as
// it was and sets just the message.
bool select_mode(const std::vector<std::string>& lines, int selected, const std::string& scan_lines_text,
                 bool can_reprogram_scan_lines, core::VideoMode* mode, std::string* message) {
    if (selected < 0 || selected >= int(lines.size())) {
        *message = "List Box Selection failed";
        return false;
    }
    platform::DisplayMode m;
    if (!parse_mode_line(lines[size_t(selected)], &m)) {
        *message = "Invalid Video Mode, use another...";
        return false;
    }
    int scan = 0;
    if (!check_scan_lines(scan_lines_text, m.height, &scan, message)) return false;
    // Reached with scan between 2 and the height, so this refuses the lower values when the
    // display cannot show them; for a 480-line mode, 240 is turned down and 480 goes through.
    if (scan < m.height && !can_reprogram_scan_lines) {
        // A mode tested at its full height must not be stored under a key that names fewer lines.
        *message = format_text("This display cannot be re-programmed to fewer scan lines: use %d, the mode's height",
                               m.height);
        return false;
    }
    *mode = core::VideoMode{m.width, scan, m.height, m.bpp, m.refresh_hz};
    return true;
}

bool parse_mode_argument(const std::string& text, platform::DisplayMode* m) {
    platform::DisplayMode v;
    int hz = -1;
    char extra = 0;
    // The trailing character catches leftovers: "640x480x8@60" fills four fields, while
    // "640x480x8@60z" fills five and is refused.
    int n = std::sscanf(text.c_str(), "%dx%dx%d@%d%c", &v.width, &v.height, &v.bpp, &hz, &extra);
    // Three fields are accepted only if nothing follows the depth. "640x480x8@" also fills three
    // but contains an @, and "640x480x8z" is caught by the second scan, which skips the numbers
    // and finds the z.
    bool ok = n == 4 || (n == 3 && text.find('@') == std::string::npos &&
                         std::sscanf(text.c_str(), "%*dx%*dx%*d%c", &extra) != 1);
    // A typed negative rate is refused, so -1 in the result can only mean that no rate was given;
    // a typed 0 is accepted and find_mode takes it as any rate.
    if (!ok || v.width <= 0 || v.height <= 0 || v.bpp <= 0 || (n == 4 && hz < 0)) return false;
    v.refresh_hz = n == 4 ? hz : -1;
    *m = v;
    return true;
}

bool find_mode(const std::vector<platform::DisplayMode>& modes, const platform::DisplayMode& wanted,
               platform::DisplayMode* found) {
    for (const platform::DisplayMode& m : modes) {
        if (m.width != wanted.width || m.height != wanted.height || m.bpp != wanted.bpp) continue;
        if (wanted.refresh_hz > 0 && m.refresh_hz != wanted.refresh_hz) continue;
        *found = m;
        return true;
    }
    return false;
}

bool check_scan_lines(const std::string& text, int height, int* lines, std::string* message) {
    int v = 0;
    // Text without a leading number counts as 0, which fails the range check below and appears as
    // 0 in the message.
    if (std::sscanf(text.c_str(), "%d", &v) != 1) v = 0;
    if (!(2 <= v && v <= height)) {
        *message = format_text("Invalid number of lines %d, must be 1 < y < %d", v, height + 1);
        return false;
    }
    *lines = v;
    return true;
}

std::string format_last_mode(const core::VideoMode& m) {
    // The scan lines come before the height, the order parse_last_mode reads: the starting mode
    // becomes "640 480 480 8 0".
    return format_text("%d %d %d %d %d", m.width, m.scan_lines, m.height, m.bpp, m.refresh_hz);
}

bool parse_last_mode(const std::string& text, core::VideoMode* m) {
    core::VideoMode v;
    if (std::sscanf(text.c_str(), "%d %d %d %d %d", &v.width, &v.scan_lines, &v.height, &v.bpp, &v.refresh_hz) != 5)
        return false;
    *m = v;
    return true;
}

DisplayTestState& display_test_state() {
    // Created on the first call and kept until the program ends, so each caller gets the same
    // object.
    static DisplayTestState s;
    return s;
}

namespace {

// Messages during the mode switch have the full-screen window as owner; none exists here.
constexpr platform::Window kOwner = nullptr;

}  // namespace

bool run_display_test(int display, const core::VideoMode& mode, const std::function<void(DisplayCtx&)>& draw) {
    platform::Display& d = platform::display();
    DisplayTestState& st = display_test_state();
    st.running = true;
    bool ran = false;
    display_run_begin();
    // A refusal here is reported but does not end the run: the mode switch is still tried.
    if (long code = d.acquire_exclusive(display); code != 0)
        core::report(kOwner, core::kFailure, "SetCooperativeLevel to exclusive failed! %s",
                     core::display_error_text(code).c_str());
    platform::DisplayMode dm{mode.width, mode.height, mode.bpp, mode.refresh_hz};
    if (long code = d.set_mode(dm); code != 0) {
        core::report(kOwner, core::kError, "SetDisplayMode failed! %s", core::display_error_text(code).c_str());
    } else {
        // Remembered as soon as the switch succeeds, so the mode is kept even if the flip chain or
        // a surface fails afterwards.
        st.last_mode = mode;
        // Scan lines are not re-programmed on this platform: a mode is only ever tested at its
        // full height (the callers refuse fewer lines).
        const long chain = d.create_flip_chain(1);
        if (chain == platform::kDisplayErrOutOfVideoMemory) {
            core::report(kOwner, core::kFailure, "Not enough Video Memory for that mode.");
        } else if (chain == platform::kDisplayErrNoFlipHw) {
            core::report(kOwner, core::kFailure,
                         "DirectX reports no support for Page Flipping.\nThe video card in this machine is not "
                         "adequate for Stimora's purposes");
        } else if (chain != 0) {
            core::report(kOwner, core::kError, "Create surface failed! %s", core::display_error_text(chain).c_str());
        } else {
            DisplayCtx ctx;
            ctx.display = display;
            ctx.mode = mode;
            // Surfaces are as high as the scan lines, not the mode's height. The second is made
            // only if the first succeeded, and drawing needs both.
            if (!platform::image_create(&ctx.mem1, mode.width, mode.scan_lines, mode.bpp)) {
                core::report(kOwner, core::kError, "Create memory Surface failed %s",
                             core::display_error_text(platform::kDisplayErrOutOfMemory).c_str());
            } else if (!platform::image_create(&ctx.mem2, mode.width, mode.scan_lines, mode.bpp)) {
                core::report(kOwner, core::kError, "Create 2nd memory Surface failed %s",
                             core::display_error_text(platform::kDisplayErrOutOfMemory).c_str());
            } else {
                draw(ctx);
                // Means that the routine was called and came back; whatever it measured or failed
                // at, it must pass on itself.
                ran = true;
            }
            // Also reached when a surface could not be made, since the flip chain exists by then
            // and must go before the mode is restored.
            d.show_desktop();
            d.release_flip_chain();
        }
        // What timed the run, read while the mode's clock still runs.
        display_run_mode_done();
        // Lies inside the branch of a successful switch, so a mode that was never set is not
        // restored.
        if (long rc = d.restore_mode(); rc != 0)
            core::report(kOwner, core::kFailure, "RestoreDisplayMode failed! %s", core::display_error_text(rc).c_str());
    }
    if (long code = d.release_exclusive(); code != 0)
        core::report(kOwner, core::kFailure, "SetCooperativeLevel to normal failed! %s",
                     core::display_error_text(code).c_str());
    st.running = false;
    return ran;
}

long flip_wait() {
    platform::Display& d = platform::display();
    const double start = core::timebase_ms();
    for (;;) {
        long code = d.flip();
        // Any other code ends the wait, 0 for an accepted flip as well as a real error, so callers
        // must check the result.
        if (code != platform::kDisplayErrWasStillDrawing) return code;
        // A refused flip takes the backend's refusal time, so this loop always moves on.
        if (core::timebase_ms() - start > 1000.0) return code;
    }
}

bool wait_flip_done() {
    platform::Display& d = platform::display();
    const double start = core::timebase_ms();
    // Checked before any sleep, so a flip that is already visible returns true without delay.
    while (d.flip_pending()) {
        if (core::timebase_ms() - start > 1000.0) return false;
        // Sleeps 20 microseconds between checks instead of spinning, so the end of the flip may be
        // noticed at least that much late.
        platform::sleep_for_ns(20000);
    }
    return true;
}

}  // namespace utility
