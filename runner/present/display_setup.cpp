// Display setup and restore, and the scan-line re-programming.
#include "runner/present/display_setup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/report.h"
#include "platform/platform.h"
#include "runner/base/diag.h"

namespace runner {

// The object is built on the first call, so it can be used before this file's other globals are
// initialised.
DisplayChoice& display_choice() {
    static DisplayChoice c;
    return c;
}

namespace {

// The flags record how far set-up got. restore uses chain to decide whether there is a flip chain
// to release, and setup_report uses exclusive to decide whether the desktop must be brought up
// first.
DisplaySetup g_setup;
CrtcPorts* g_crtc = nullptr;

std::string error_text(long code) { return core::display_error_text(code); }

// A report of the set-up, over the desktop while the screen is ours so that it can be seen.
void __attribute__((format(printf, 2, 3))) setup_report(const char* title, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Depends on exclusive being cleared only after the screen is given back; otherwise a message
    // box could be hidden behind the job's screen.
    if (g_setup.exclusive) platform::display().show_desktop();
    core::report(nullptr, title, "%s", text);
}

// Fewer scan lines than the mode has.
void remove_scan_lines(const VideoMode& mode) {
    // A mode of 480 lines of which 400 are to be shown gives 80 lines to remove; equal heights
    // leave the mode alone.
    int remove = mode.mode_height - mode.shown_lines;
    if (remove <= 0) return;
    // Neither this case nor a refusal below stops the job: both are only noted in the diagnostics
    // and set-up goes on.
    if (!g_crtc) {
        diag_print("Scan line re-programming is not available here: all %d lines of the mode are shown",
                   mode.mode_height);
        return;
    }
    // A request to show no lines at all is stopped here, before any register is read.
    if (mode.shown_lines <= 0 || !reprogram_scan_lines(*g_crtc, remove))
        diag_print("Scan line re-programming refused: %d of the mode's %d lines cannot be removed", remove,
                   mode.mode_height);
}

// The first number of back buffers to try.
int first_buffer_count(const VideoMode& mode) {
    int requested = display_choice().flip_buffers;
    // An explicit request is limited to the maximum but not checked against the memory;
    // create_chain finds out whether it fits.
    if (requested >= 1) return std::min(requested, kMaxBackBuffers);
    uint64_t total = 0;
    long code = platform::display().video_memory_total(&total);
    if (code) {
        setup_report(core::kFailure, "GetAvailableVidMem failed! %s", error_text(code).c_str());
        // With the memory size unknown, the search starts at the maximum and create_chain works
        // its way down.
        return kMaxBackBuffers;
    }
    return back_buffers_for_memory(total, mode.width, mode.mode_height, mode.bits_per_pixel);
}

// The flip chain, with one back buffer less after each out-of-memory refusal.
bool create_chain(int n) {
    platform::Display& display = platform::display();
    // The loop ends because each retry has one buffer less and a refusal at 1 gives up. If 24 are
    // asked for and 5 fit, 19 refusals come before the chain is made.
    for (;;) {
        long code = display.create_flip_chain(n);
        if (code == 0) break;
        if (code == platform::kDisplayErrOutOfVideoMemory) {
            if (n < 2) {
                setup_report(core::kFailure, "Not enough Video Memory for that mode.");
                return false;
            }
            --n;
            continue;
        }
        if (code == platform::kDisplayErrNoFlipHw) {
            setup_report(core::kFailure,
                         "DirectX reports no support for Page Flipping.\n  While Tickwise allows certain use of this "
                         "Stimora will not. %s",
                         error_text(code).c_str());
        } else {
            setup_report(core::kError, "Create surface failed! %s", error_text(code).c_str());
        }
        return false;
    }
    // Set only after success, with the length actually obtained, which may be below n as
    // requested.
    g_setup.chain = true;
    g_setup.back_buffers = n;
    return true;
}

// 255 entries of the system palette (entry 255 is white, as the static colours end);
// a failure to install it leaves the display's own palette and does not stop the set-up.
void install_palette() {
    platform::Display& display = platform::display();
    std::vector<uint32_t> system;
    long code = display.system_palette(&system);
    if (code) {
        setup_report(core::kFailure, "GetSystemPaletteEntries failed %d", int(code));
        system = platform::standard_palette();  // every colour still has an entry
    }
    std::vector<uint32_t> entries(platform::kPaletteEntries, 0);
    // The mask drops the top byte of each entry. A system palette shorter than 255 leaves the
    // remaining entries black.
    for (size_t i = 0; i < 255 && i < system.size(); ++i) entries[i] = system[i] & 0xFFFFFF;
    entries[255] = 0xFFFFFF;
    code = display.set_palette(entries);
    if (code) {
        setup_report(core::kError, "SetPalette failed! %s", error_text(code).c_str());
        // Leaves g_setup.palette false, so the recorded entries are only those really installed.
        return;
    }
    g_setup.palette = true;
    g_setup.palette_entries = entries;
}

// Every back buffer is there.
bool check_back_buffers() {
    platform::Display& display = platform::display();
    // Page 0 is the primary and pages 1 to n are the back buffers, hence i + 1 in the loop below,
    // which covers pages 2 to n. With one back buffer this test is the whole check.
    if (!display.page(1)) {
        setup_report(core::kError, "first GetAttachedSurface failed! %s",
                     error_text(platform::kDisplayErrNotFound).c_str());
        return false;
    }
    for (int i = 1; i < g_setup.back_buffers; ++i) {
        if (!display.page(i + 1)) {
            setup_report(core::kError, "secondary GetAttachedSurface %d failed! %s", i,
                         error_text(platform::kDisplayErrNotFound).c_str());
            return false;
        }
    }
    return true;
}

// The drawing surface, in the primary's format, width x scan lines.
bool create_drawing_surface(const VideoMode& mode) {
    const platform::Image* primary = platform::display().page(0);
    if (!primary) {
        setup_report(core::kError, "Get Surface Desc failed %s", error_text(platform::kDisplayErrNotFound).c_str());
        return false;
    }
    // Takes the depth from the primary instead of the request, so that both have the same format.
    // The height is the lines shown, which can be less than the page's.
    if (!platform::image_create(&g_setup.drawing, mode.width, mode.shown_lines, primary->bpp)) {
        setup_report(core::kError, "Create memory Surface failed %s",
                     error_text(platform::kDisplayErrOutOfMemory).c_str());
        return false;
    }
    if (primary->bpp == 8) g_setup.drawing.palette = primary->palette;
    g_setup.drawing_ready = true;
    return true;
}

// Steps 2 to 11; false when the job must not run.
bool set_up(const VideoMode& mode) {
    // Returns at the first step that fails and undoes nothing itself; display_run calls restore
    // after both outcomes.
    platform::Display& display = platform::display();
    platform::DisplayMode dm{mode.width, mode.mode_height, mode.bits_per_pixel, mode.refresh_hz};
    long code = display.set_mode(dm);
    if (code) {
        setup_report(core::kError, "SetDisplayMode failed! %s", error_text(code).c_str());
        return false;
    }
    g_setup.mode_set = true;
    g_setup.mode = mode;
    // Must follow set_mode, because the new timings are worked out from the registers as the mode
    // has programmed them.
    remove_scan_lines(mode);
    if (!create_chain(first_buffer_count(mode))) return false;
    // Comes before create_drawing_surface, which copies the primary's palette into the drawing
    // surface.
    if (mode.bits_per_pixel <= 8) install_palette();
    if (!check_back_buffers()) return false;
    int n = g_setup.back_buffers;
    diag_print("%d video memory buffer%s at %dx%d %d bpp", n, n == 1 ? "" : "s", mode.width, mode.mode_height,
               mode.bits_per_pixel);
    return create_drawing_surface(mode);
}

// Releases what exists, then gives the mode and the screen back.
void restore() {
    // Undoes the set-up in reverse order and must cope with a set-up that stopped half-way.
    // Failures are reported, but the remaining steps still run.
    platform::Display& display = platform::display();
    platform::image_free(&g_setup.drawing);
    g_setup.drawing_ready = false;
    g_setup.palette = false;
    g_setup.palette_entries.clear();
    if (g_setup.chain) display.release_flip_chain();
    g_setup.chain = false;
    g_setup.back_buffers = 0;
    long code = display.restore_mode();
    g_setup.mode_set = false;
    if (code) setup_report(core::kFailure, "RestoreDisplayMode failed! %s", error_text(code).c_str());
    code = display.release_exclusive();
    // Cleared after the mode is restored, so that a failure of that step is still reported over
    // the desktop.
    g_setup.exclusive = false;
    if (code) setup_report(core::kFailure, "SetCooperativeLevel to normal failed! %s", error_text(code).c_str());
}

}  // namespace

DisplaySetup& display_setup() { return g_setup; }

int back_buffers_for_memory(uint64_t total, int width, int mode_height, int bpp) {
    if (width <= 0 || mode_height <= 0) return 1;
    // Rounds up to whole bytes, so 15 bits per pixel count as 2.
    uint64_t bytes = uint64_t(std::max((bpp + 7) / 8, 1));
    uint64_t page = uint64_t(width) * uint64_t(mode_height) * bytes;
    // With 8 MB at 1024 x 768 and 16 bits, a page takes 1,572,864 bytes and 8,388,608 / 1,572,864
    // gives 5 buffers. The 64-bit product keeps large modes from overflowing.
    uint64_t n = total / page;
    return int(std::clamp<uint64_t>(n, 1, kMaxBackBuffers));
}

bool display_run(void (*run)()) {
    // Starts from a blank record, so no flag of an earlier run can mislead restore.
    g_setup = DisplaySetup{};
    const VideoMode mode = job_settings().video_mode;
    long code = platform::display().acquire_exclusive(display_choice().video_driver_index);
    if (code) {
        setup_report(core::kFailure, "SetCooperativeLevel to exclusive failed! %s", error_text(code).c_str());
        // Returns without restore, since nothing has been acquired yet.
        return false;
    }
    g_setup.exclusive = true;
    bool ran = false;
    if (set_up(mode)) {
        if (run) run();
        ran = true;
        platform::display().show_desktop();
    }
    restore();
    return ran;
}

void display_show_desktop() {
    if (g_setup.exclusive) platform::display().show_desktop();
}

void display_set_crtc(CrtcPorts* ports) { g_crtc = ports; }

bool reprogram_scan_lines(CrtcPorts& ports, int a) {
    if (a <= 0) return false;
    int o = ports.read(0x07);
    int m = ports.read(0x09);
    int r06 = ports.read(0x06), r10 = ports.read(0x10), r12 = ports.read(0x12), r15 = ports.read(0x15),
        r16 = ports.read(0x16);
    auto bit = [](int v, int b) { return (v >> b) & 1; };
    // Each timing has its low 8 bits in a register of its own and bits 8 and 9 in the overflow
    // register 07h, except that bit 9 of the blank start is in 09h. With 06h = 0x0B and only bit 5
    // of the two total bits set, the total is 11 + 512 = 523; removing 80 leaves 443 = 0x1BB, so
    // bit 0 becomes set, bit 5 clear and 06h 0xBB.
    int vt = r06 + 256 * bit(o, 0) + 512 * bit(o, 5) - a;
    int vrs = r10 + 256 * bit(o, 2) + 512 * bit(o, 7) - a;
    int vde = r12 + 256 * bit(o, 1) + 512 * bit(o, 6) - a;
    int svb = r15 + 256 * bit(o, 3) + 512 * bit(m, 5) - a;
    // Values at or below 0 would wrap the registers into timings no monitor can follow.
    if (vt <= 0 || vrs <= 0 || vde <= 0 || svb <= 0) return false;
    // Built anew from the four reduced values, with bit 4 set in every case; nothing of the old
    // 07h is carried over.
    int new_o = 0x10 | bit(vt, 9) << 5 | bit(vt, 8) | bit(vrs, 9) << 7 | bit(vrs, 8) << 2 | bit(vde, 9) << 6 |
                bit(vde, 8) << 1 | bit(svb, 8) << 3;
    // Here the other bits of 09h are kept and only bit 5 is replaced.
    int new_m = (m & ~0x20) | bit(svb, 9) << 5;
    ports.write(0x11, 0x14);  // lifts the write protection of registers 0-7
    // Only 8 bits wide with no overflow bits, so it is reduced modulo 256 and takes no part in the
    // test above.
    ports.write(0x16, uint8_t((r16 - a) & 0xFF));
    ports.write(0x09, uint8_t(new_m));
    ports.write(0x15, uint8_t(svb & 0xFF));
    ports.write(0x12, uint8_t(vde & 0xFF));
    ports.write(0x10, uint8_t(vrs & 0xFF));
    // This register and 07h lie in the protected range, so these two writes depend on the one to
    // 11h having come first.
    ports.write(0x06, uint8_t(vt & 0xFF));
    ports.write(0x07, uint8_t(new_o));
    return true;
}

}  // namespace runner
