// Display setup on the simulated display: the set-up and restore sequence, what each failure
// reports and releases, the back-buffer count, the palette, the drawing surface, and the
// scan-line re-programming over a register file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/report.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/language/job_record.h"
#include "runner/base/job_settings.h"
#include "runner/present/display_setup.h"
#include "runner/base/diag.h"
#include "runner/shell/shell.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::display_setup;

// What the job run saw of the display.
struct Seen {
    // Set by job_run alone, so it stays false when set-up fails before the job is reached; the
    // failure tests depend on that.
    bool ran = false;
    // Copied while the job is running, because display_run has already given the screen back by
    // the time it returns to the test.
    sim::DisplayState display;
    int back_buffers = 0;
    int drawing_width = 0, drawing_height = 0, drawing_bpp = 0;
    std::vector<uint32_t> drawing_palette;
};
// job_run takes no arguments and returns nothing, so its findings travel to the test through this
// global. SetUp and run() both reset it, which keeps one run's values from satisfying the checks
// of the next.
Seen g_seen;

// Takes copies rather than keeping the reference from display_setup(): the drawing surface is
// emptied when the screen is given back, so a reference read after display_run would show the
// released state.
void job_run() {
    g_seen.ran = true;
    g_seen.display = sim::display_state();
    const runner::DisplaySetup& d = display_setup();
    g_seen.back_buffers = d.back_buffers;
    g_seen.drawing_width = d.drawing.width;
    g_seen.drawing_height = d.drawing.height;
    g_seen.drawing_bpp = d.drawing.bpp;
    g_seen.drawing_palette = d.drawing.palette;
}

class DisplaySetupTest : public SimTest {
protected:
    // Settings, shell values, the display choice and the diagnostic list live outside the fixture
    // and would otherwise carry over from one test to the next.
    void SetUp() override {
        runner::reset_job_settings();
        runner::shell() = runner::ShellValues{};
        runner::display_choice() = runner::DisplayChoice{};
        runner::diag_clear();
        runner::display_set_crtc(nullptr);
        g_seen = Seen{};
    }
    // A test may have handed in a pointer to a RegisterFile that is a local of its body, and that
    // object is gone by now. The pointer is dropped here, before the base class finishes its own
    // teardown.
    void TearDown() override {
        runner::display_set_crtc(nullptr);
        runner::diag_clear();
        SimTest::TearDown();
    }
    // Runs the set-up with a 640x480 mode (8 bpp unless given) on a display set up by cfg.
    bool run(const std::function<void(sim::DisplayConfig&)>& cfg = {}, int bpp = 8) {
        sim::Config c;
        // An empty function, the default argument, leaves the simulated display at its default
        // configuration.
        if (cfg) cfg(c.display);
        start(c);
        g_seen = Seen{};
        // The second value is the number of scan lines shown and the third the lines of the mode
        // itself. They are equal here, so tests going through run() have no lines to remove; tests
        // that need a difference fill in video_mode themselves.
        runner::job_settings().video_mode = {640, 480, 480, bpp, 0};
        return runner::display_run(job_run);
    }
    static std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const sim::MessageBox& b : sim::message_boxes()) out.push_back(b.caption + ": " + b.text);
        return out;
    }
    // Compares whole lines, so a changed count, mode or plural in the text makes the search fail.
    static bool has_line(const std::string& line) {
        for (const std::string& l : runner::diag_lines())
            if (l == line) return true;
        return false;
    }
};

TEST_F(DisplaySetupTest, TakesTheScreenRunsTheJobAndGivesItBack) {
    // A page of 640x480 at 8 bpp takes 307 200 bytes. Three pages need 921 600 and fit, while a
    // fourth would bring the sum to 1 228 800, so the division has to round down.
    ASSERT_TRUE(run([](auto& d) { d.video_memory_bytes = 1200000; }));
    EXPECT_TRUE(boxes().empty());
    ASSERT_TRUE(g_seen.ran);
    EXPECT_TRUE(g_seen.display.exclusive);
    EXPECT_EQ(g_seen.display.back_buffers, 3);  // 1 200 000 / (640 x 480 x 1)
    EXPECT_EQ(g_seen.back_buffers, 3);
    EXPECT_EQ(g_seen.drawing_width, 640);
    EXPECT_EQ(g_seen.drawing_height, 480);
    EXPECT_EQ(g_seen.drawing_bpp, 8);
    EXPECT_TRUE(has_line("3 video memory buffers at 640x480 8 bpp"));
    // The list is compared in full, so an extra, missing or reordered call fails. The chain is
    // released before the mode is restored, and the exclusive level is given up last.
    EXPECT_EQ(sim::display_calls(),
              (std::vector<std::string>{"acquire_exclusive 0", "set_mode 640x480x8@0", "create_flip_chain 3",
                                        "set_palette", "show_desktop", "release_flip_chain", "restore_mode",
                                        "release_exclusive"}));
    sim::DisplayState after = sim::display_state();
    EXPECT_FALSE(after.exclusive);
    // The runner's own record must be cleared along with the display, or later code would take the
    // released chain and surface for live ones.
    EXPECT_FALSE(display_setup().exclusive);
    EXPECT_FALSE(display_setup().chain);
    EXPECT_TRUE(display_setup().drawing.bytes.empty());
}

// The palette: 255 entries of the system palette and white as the 256th, in the display and
// in the drawing surface; none at more than 8 bits per pixel.
TEST_F(DisplaySetupTest, PaletteOnlyInEightBitModes) {
    ASSERT_TRUE(run());
    std::vector<uint32_t> expected = platform::standard_palette();
    expected[255] = 0xFFFFFF;
    EXPECT_TRUE(g_seen.display.palette_set);
    EXPECT_EQ(g_seen.display.palette, expected);
    EXPECT_EQ(g_seen.drawing_palette, expected);
    // Ends the first simulated session before run() starts another one within the same test.
    sim::end();

    ASSERT_TRUE(run({}, 32));
    EXPECT_FALSE(g_seen.display.palette_set);
    EXPECT_TRUE(g_seen.drawing_palette.empty());
    for (const std::string& call : sim::display_calls()) EXPECT_NE(call, "set_palette");
}

// The count is the memory divided by the size of one page, rounded down and then held between 1
// and 24.
TEST_F(DisplaySetupTest, BackBufferCountFromMemory) {
    struct Case {
        uint64_t total;
        int width, height, bpp;
        int expected;
    };
    // At 16 bpp a page takes 614 400 bytes, and 1 200 000 / 614 400 = 1.95 gives 1. 2^40 bytes
    // would hold hundreds of thousands of 32 bpp pages, yet the result is 24. In the last case one
    // page is 4 294 705 156 bytes, too large for a signed 32-bit product, and the total is exactly
    // three of them.
    const Case cases[] = {
        {1200000, 640, 480, 8, 3},
        {1200000, 640, 480, 16, 1},     // less than one page still gives one
        {uint64_t(1) << 40, 640, 480, 32, 24},
        {307200, 640, 480, 4, 1},       // below 8 bpp a pixel still takes a byte
        {10000000, 640, 480, 1, 24},    // 32 pages of one byte per pixel
        {10000000, 0, 480, 8, 1},       // no pixels: no division by zero
        {10000000, 640, -5, 8, 1},
        {uint64_t(3) * 32767 * 32767 * 4, 32767, 32767, 32, 3},  // 64-bit arithmetic
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(runner::back_buffers_for_memory(c.total, c.width, c.height, c.bpp), c.expected);
    }
}

// A count given by the option takes precedence over the memory, but is still cut to 24. A failing
// query matters just when the option is 0: it is then reported in one box and the run goes on with
// 24 buffers.
TEST_F(DisplaySetupTest, BufferOptionAndFailedMemoryQuery) {
    struct Case {
        const char* name;
        int option;
        long query_fails;
        int expected;
        std::vector<std::string> boxes;
    };
    const std::string failed =
        "Failure: GetAvailableVidMem failed! " + core::display_error_text(platform::kDisplayErrGeneric);
    const Case cases[] = {
        {"-buffer 2", 2, 0, 2, {}},
        {"-buffer 30", 30, 0, 24, {}},
        {"-buffer 1 with a failing query", 1, platform::kDisplayErrGeneric, 1, {}},
        {"query fails", 0, platform::kDisplayErrGeneric, 24, {failed}},
        {"huge memory", 0, 0, 24, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // display_choice() is not reset by run(), so each case has to set its own option,
        // including the 0 that stands for no option.
        runner::display_choice().flip_buffers = c.option;
        ASSERT_TRUE(run([&c](auto& d) {
            d.video_memory_fail_code = c.query_fails;
            // With this much memory the calculated count would be 24, so a result of 1 or 2 can
            // come from the option and from nothing else.
            d.video_memory_bytes = uint64_t(1) << 40;
        }));
        EXPECT_EQ(g_seen.back_buffers, c.expected);
        EXPECT_EQ(boxes(), c.boxes);
        sim::end();
    }
}

TEST_F(DisplaySetupTest, OutOfVideoMemoryLowersTheCountOneAtATime) {
    runner::display_choice().flip_buffers = 3;
    // The simulated display refuses chains of this many buffers or more. The request for 3 fails,
    // the next one for 2 succeeds, and the job then sees 2.
    ASSERT_TRUE(run([](auto& d) { d.oom_from_buffers = 3; }));
    EXPECT_EQ(g_seen.back_buffers, 2);
    EXPECT_TRUE(has_line("2 video memory buffers at 640x480 8 bpp"));
    sim::end();

    // Empties the list so that the next check cannot be met by a line from the run before.
    runner::diag_clear();
    // flip_buffers still holds the 3 set at the top of the test, so the attempts go 3, 2, 1. The
    // line then says "buffer" in the singular.
    ASSERT_TRUE(run([](auto& d) { d.oom_from_buffers = 2; d.video_memory_bytes = 1200000; }));
    EXPECT_TRUE(has_line("1 video memory buffer at 640x480 8 bpp"));
    sim::end();

    // Even a single buffer is refused here, which ends the lowering: set-up fails and the job is
    // not called.
    EXPECT_FALSE(run([](auto& d) { d.oom_from_buffers = 1; d.video_memory_bytes = 1200000; }));
    EXPECT_FALSE(g_seen.ran);
    std::vector<std::string> calls = sim::display_calls();
    // Skips the first two calls, which take the exclusive level and set the mode, and keeps the
    // three attempts that follow. The user sees one box for all three.
    std::vector<std::string> chains(calls.begin() + 2, calls.begin() + 5);
    EXPECT_EQ(chains, (std::vector<std::string>{"create_flip_chain 3 -> 8876017c", "create_flip_chain 2 -> 8876017c",
                                                "create_flip_chain 1 -> 8876017c"}));
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: Not enough Video Memory for that mode."}));
}

// A failure at each step: its report, and which releases run (the job never runs).
TEST_F(DisplaySetupTest, EachFailureReportsAndRestoresWhatExists) {
    const long kLost = platform::kDisplayErrSurfaceLost;
    const std::string lost = core::display_error_text(kLost);
    const std::string not_found = core::display_error_text(platform::kDisplayErrNotFound);
    // The releases when the mode was set but no chain exists. Releasing a chain belongs in the
    // list just for failures that come after its creation, which is the difference to
    // restore_chain.
    const std::vector<std::string> restore = {"show_desktop", "restore_mode", "release_exclusive"};
    const std::vector<std::string> restore_chain = {"show_desktop", "release_flip_chain", "restore_mode",
                                                    "release_exclusive"};
    struct Case {
        const char* name;
        std::function<void(sim::DisplayConfig&)> configure;
        std::string box;
        std::vector<std::string> last_calls;  // the calls after the failing one
    };
    const std::vector<Case> cases = {
        {"exclusive", [=](auto& d) { d.exclusive_fail_code = kLost; },
         "Failure: SetCooperativeLevel to exclusive failed! " + lost, {}},
        {"mode", [=](auto& d) { d.set_mode_fail_code = kLost; }, "Error: SetDisplayMode failed! " + lost, restore},
        {"no flip", [](auto& d) { d.no_flip = true; },
         "Failure: DirectX reports no support for Page Flipping.\n  While Tickwise allows certain use of this Stimora "
         "will not. " + core::display_error_text(platform::kDisplayErrNoFlipHw),
         restore},
        {"chain", [=](auto& d) { d.chain_fail_code = kLost; }, "Error: Create surface failed! " + lost, restore},
        {"first back buffer", [](auto& d) { d.missing_page = 1; },
         "Error: first GetAttachedSurface failed! " + not_found, restore_chain},
        {"third back buffer", [](auto& d) { d.missing_page = 3; },
         "Error: secondary GetAttachedSurface 2 failed! " + not_found, restore_chain},
        {"primary", [](auto& d) { d.missing_page = 0; }, "Error: Get Surface Desc failed " + not_found, restore_chain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three back buffers are needed for the case that loses page 3. Page 0 is the primary
        // surface and pages 1 to 3 are the back buffers; the report for the third carries index 2.
        runner::display_choice().flip_buffers = 3;
        EXPECT_FALSE(run(c.configure));
        EXPECT_FALSE(g_seen.ran);
        EXPECT_EQ(boxes(), std::vector<std::string>{c.box});
        std::vector<std::string> calls = sim::display_calls();
        // Guards the next line, where stepping back from end() by more calls than were made would
        // leave the vector.
        ASSERT_GE(calls.size(), c.last_calls.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - c.last_calls.size(), calls.end()), c.last_calls);
        EXPECT_FALSE(sim::display_state().exclusive);
        EXPECT_FALSE(display_setup().chain);
        EXPECT_FALSE(display_setup().drawing_ready);
        sim::end();
    }
}

// Palette failures are reported and the job still runs; restore failures are reported too.
TEST_F(DisplaySetupTest, PaletteAndRestoreFailuresDoNotStopTheRun) {
    const long kLost = platform::kDisplayErrSurfaceLost;
    const std::string lost = core::display_error_text(kLost);
    struct Case {
        const char* name;
        std::function<void(sim::DisplayConfig&)> configure;
        std::vector<std::string> boxes;
    };
    const std::vector<Case> cases = {
        {"system palette", [](auto& d) { d.system_palette_fail_code = 6; },
         {"Failure: GetSystemPaletteEntries failed 6"}},
        {"set palette", [=](auto& d) { d.set_palette_fail_code = kLost; }, {"Error: SetPalette failed! " + lost}},
        {"restore mode and normal level", [=](auto& d) {
             d.restore_mode_fail_code = kLost;
             d.release_fail_code = kLost;
         },
         {"Failure: RestoreDisplayMode failed! " + lost, "Failure: SetCooperativeLevel to normal failed! " + lost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(run(c.configure));
        EXPECT_TRUE(g_seen.ran);
        EXPECT_EQ(boxes(), c.boxes);
        EXPECT_FALSE(sim::display_state().exclusive);
        sim::end();
    }
}

TEST_F(DisplaySetupTest, FewerScanLinesWithoutTheControllerShowsTheWholeMode) {
    sim::Config c;
    start(c);
    // 400 lines shown out of a 480-line mode. SetUp has taken the controller away, so the 80
    // surplus lines stay visible; this is a diagnostic line and not a message box.
    runner::job_settings().video_mode = {640, 400, 480, 8, 0};
    ASSERT_TRUE(runner::display_run(job_run));
    EXPECT_EQ(g_seen.drawing_height, 400);  // the drawing surface has the scan lines shown
    EXPECT_TRUE(has_line("Scan line re-programming is not available here: all 480 lines of the mode are shown"));
    EXPECT_TRUE(boxes().empty());
}

// A VGA register file for the CRT controller, seeded with a 525-line mode (640x480, 60 Hz).
class RegisterFile : public runner::CrtcPorts {
public:
    // Register 0x07 supplies the high bits. 0x3E has bits 1 to 5 set, so the total is 0x0B + 512 =
    // 523 (a VGA stores the total less 2), the retrace start 0xEA + 256 = 490, the display end
    // 0xDF + 256 = 479 and the blanking start 0xE7 + 256 = 487.
    std::map<int, uint8_t> regs = {{0x06, 0x0B}, {0x07, 0x3E}, {0x09, 0x40}, {0x10, 0xEA}, {0x11, 0x8C},
                                   {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
    std::vector<std::pair<int, int>> writes;
    uint8_t read(uint8_t reg) override { return regs[reg]; }
    // Logs the write and also stores it, so that tests can check the order as well as the values
    // left at the end.
    void write(uint8_t reg, uint8_t v) override {
        writes.emplace_back(reg, v);
        regs[reg] = v;
    }
    // A 10-bit value from its low register and two overflow bits.
    int value(int low, int bit8, int bit9, int reg9 = 0x07) {
        return regs[low] + 256 * ((regs[0x07] >> bit8) & 1) + 512 * ((regs[reg9] >> bit9) & 1);
    }
};

TEST_F(DisplaySetupTest, ScanLineReprogrammingWritesInOrder) {
    // 0x20D lines: low byte 0x0D, overflow bit 5 set and bit 0 clear.
    RegisterFile f;
    // Makes the stored total 13 + 512 = 525, so that taking away 80 gives 445 = 256 + 189. Both
    // overflow bits of the total then have to change, one on and the other off.
    f.regs[0x06] = 0x0D;
    f.regs[0x07] = 0x3E & ~0x01;  // VRS, VDE, SVB bit 8 set; VT bit 9 set, bit 8 clear
    ASSERT_EQ(f.value(0x06, 0, 5), 525);
    int vrs = f.value(0x10, 2, 7), vde = f.value(0x12, 1, 6), svb = f.value(0x15, 3, 5, 0x09);
    ASSERT_TRUE(runner::reprogram_scan_lines(f, 80));
    EXPECT_EQ(f.regs[0x06], 0xBD);
    EXPECT_EQ(f.regs[0x07] & 0x21, 0x01);  // bit 0 set, bit 5 clear: 445 = 0x1BD
    EXPECT_EQ(f.value(0x06, 0, 5), 445);
    EXPECT_EQ(f.value(0x10, 2, 7), vrs - 80);
    EXPECT_EQ(f.value(0x12, 1, 6), vde - 80);
    EXPECT_EQ(f.value(0x15, 3, 5, 0x09), svb - 80);
    EXPECT_EQ(f.regs[0x07] & 0x10, 0x10);  // line compare bit 8
    std::vector<int> order;
    for (auto& w : f.writes) order.push_back(w.first);
    // On a VGA, bit 7 of register 0x11 write-protects registers 0 to 7. It has to be cleared
    // before 0x06 and 0x07 are written; 0x14, the value checked below, has it clear.
    EXPECT_EQ(order, (std::vector<int>{0x11, 0x16, 0x09, 0x15, 0x12, 0x10, 0x06, 0x07}));
    EXPECT_EQ(f.writes[0].second, 0x14);
    // The blanking end has no overflow bits and is meant to wrap: 4 - 80 = -76, which is 0xB4 in
    // eight bits.
    EXPECT_EQ(f.writes[1].second, (0x04 - 80) & 0xFF);
}

// Removing nothing or a negative number is refused, and so is 480, because the display end of 479
// would fall below zero. The refusal must come before the first write, or the controller would be
// left half programmed.
TEST_F(DisplaySetupTest, ScanLineReprogrammingRefusesValuesThatWouldWrap) {
    for (int remove : {0, -3, 480, 10000}) {
        SCOPED_TRACE(remove);
        RegisterFile f;
        EXPECT_FALSE(runner::reprogram_scan_lines(f, remove));
        EXPECT_TRUE(f.writes.empty());
    }
}

TEST_F(DisplaySetupTest, SetUpUsesTheControllerWhenOffered) {
    RegisterFile f;
    runner::display_set_crtc(&f);
    start();
    runner::job_settings().video_mode = {640, 480, 480, 8, 0};
    ASSERT_TRUE(runner::display_run(job_run));
    EXPECT_TRUE(f.writes.empty());  // all lines shown: the controller is left alone
    sim::end();

    start();
    runner::job_settings().video_mode = {640, 400, 480, 8, 0};
    ASSERT_TRUE(runner::display_run(job_run));
    // One write for each register in the sequence. The first run added none, and neither does
    // giving the screen back.
    EXPECT_EQ(f.writes.size(), 8u);
    sim::end();

    runner::diag_clear();
    RegisterFile small;
    // 0x30 plus 256 from bit 1 of register 0x07 is 304. Showing 80 of 480 lines means removing
    // 400, which the other values would survive but this one would not. The job still runs, with
    // all lines shown.
    small.regs[0x12] = 0x30;  // display end at 0x130 lines: 400 cannot go
    small.regs[0x07] = 0x3E & ~0x40;
    runner::display_set_crtc(&small);
    start();
    runner::job_settings().video_mode = {640, 80, 480, 8, 0};
    ASSERT_TRUE(runner::display_run(job_run));
    EXPECT_TRUE(small.writes.empty());
    EXPECT_TRUE(has_line("Scan line re-programming refused: 400 of the mode's 480 lines cannot be removed"));
}

}  // namespace
