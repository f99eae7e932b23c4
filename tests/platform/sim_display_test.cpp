// The simulated display (flip chain, visibility at the blank, refusals, faults, the record of
// visible pages) and the in-memory image type the pages are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using platform::Image;
using platform::Rect;

// Virtual times here are absolute nanoseconds. With a 10 ms refresh and no phase, retrace n begins
// at n * 10 ms, so retrace 101 falls at 1,010,000,000 ns, which is kStart + 10 * kMs.
constexpr int64_t kStart = 1000000000;  // the simulation's start: the blank of retrace 100 at 10 ms
constexpr int64_t kMs = 1000000;

// A display at 100 Hz with its blank starts on whole 10 ms, taken in a small mode with a chain.
class SimDisplayTest : public SimTest {
protected:
    platform::Display& d() { return platform::display(); }

    // Takes the configuration by value, sets its refresh and adds the small modes, so a test's own
    // faults and costs in c are kept. The calls must come in this order: without exclusive mode,
    // or without a mode, the chain is refused. The ASSERTs leave only this helper when they fail,
    // so the calling test still runs on.
    void take(int back_buffers = 2, int bpp = 32, sim::Config c = {}) {
        c.display.refresh_ms = 10.0;
        for (int depth : {8, 16, 24, 32}) c.display.modes.push_back({64, 48, depth, 100});
        start(c);
        ASSERT_EQ(d().acquire_exclusive(0), 0);
        // A rate of 0 asks for no particular one, and the 100 Hz mode added above satisfies it.
        // Modes are added in four depths so that bpp may be any of them.
        ASSERT_EQ(d().set_mode({64, 48, bpp, 0}), 0);
        ASSERT_EQ(d().create_flip_chain(back_buffers), 0);
    }
    // Right and bottom are exclusive, so this rectangle covers the whole 64x48 page. It fails the
    // test if a flip is still pending, because fills are then refused.
    void paint(int page, uint32_t pixel) { ASSERT_EQ(d().fill(page, {0, 0, 64, 48}, pixel), 0); }
    // Page 0 is the front page. Since paint covers whole pages, one pixel is enough to tell which
    // one is in front. It needs an existing chain: page(0) is null once the screen is given back.
    uint32_t shown() { return platform::image_get_pixel(*d().page(0), 5, 5); }
};

TEST_F(SimDisplayTest, FlipBecomesVisibleAtTheStartOfTheNextBlank) {
    struct Case {
        int64_t flip_at_ns;  // after the start
        int64_t visible_retrace;
    };
    const Case cases[] = {
        {0, 101},              // at a blank's start: that blank has begun, so the next one
        {3 * kMs, 101},
        {10 * kMs - 1, 101},
        {10 * kMs, 102},
        {10 * kMs + 500000, 102},  // inside a blank
    };
    // Every case gets a new simulation, closed by sim::end() at the bottom of the loop, so retrace
    // and flip numbers start afresh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flip_at_ns);
        take();
        paint(1, 0x123456);
        sim::run_for_ns(c.flip_at_ns);
        ASSERT_EQ(d().flip(), 0);
        int64_t visible_ns = c.visible_retrace * 10 * kMs;
        // Stops one nanosecond short of the expected blank, measured from the current time rather
        // than from the flip. For the flip at 10 ms - 1 ns the wait is 0: that flip must still be
        // pending now and visible after the single nanosecond that follows.
        sim::run_for_ns(visible_ns - 1 - sim::now_ns());
        EXPECT_TRUE(d().flip_pending());
        EXPECT_EQ(shown(), 0u);
        sim::run_for_ns(1);
        EXPECT_FALSE(d().flip_pending());
        EXPECT_EQ(shown(), 0x123456u);
        std::vector<sim::VisiblePage> v = sim::visible_pages();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].retrace, c.visible_retrace);
        EXPECT_EQ(v[0].time_ns, visible_ns);
        EXPECT_EQ(v[0].hash, platform::image_hash(*d().page(0)));
        EXPECT_EQ(v[0].flip, 1);
        sim::end();
    }
}

// A seed moves the first retrace by less than one interval and draws each status query's cost
// near poll_ns, below a quarter of the blank; the interval stays, and every blank is seen.
TEST_F(SimDisplayTest, SeedMovesThePhaseAndDrawsThePollCostButKeepsTheRefresh) {
    std::set<int64_t> phases;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        sim::Config c;
        c.seed = seed;
        c.display.poll_ns = 40000;  // twice that is above the blank's quarter (125 us)
        take(2, 32, c);
        // The drawn phase is read from the running configuration, because take was handed a copy
        // and the local c doesn't receive it.
        const double phase_ms = sim::config().display.phase_ms;
        EXPECT_GE(phase_ms, 0.0);
        EXPECT_LT(phase_ms, 10.0);
        // Phases are collected in whole nanoseconds, so that the size of the set at the end counts
        // distinct draws.
        phases.insert(int64_t(phase_ms * 1e6));
        int64_t shortest = INT64_MAX, longest = 0;
        int blanks = 0;
        bool was_in = false;
        for (int i = 0; i < 2000; ++i) {
            const int64_t before = sim::now_ns();
            const bool in = d().vblank_status(0).in_blank;
            // A query inside a blank returns early when the blank ends first.
            if (!in) shortest = std::min(shortest, sim::now_ns() - before);
            longest = std::max(longest, sim::now_ns() - before);
            // Counts entries into a blank, not queries inside one: several queries in a row may
            // report the same blank, and was_in lets just the first of them count.
            blanks += in && !was_in;
            was_in = in;
        }
        // 20000 ns is half of the configured poll_ns, the lower bound of the drawn cost. The later
        // check that shortest is below longest proves that the cost really varies between queries.
        EXPECT_GE(shortest, 20000);
        EXPECT_LE(longest, 125000);
        EXPECT_LT(shortest, longest);
        const int64_t polled_ns = sim::now_ns() - kStart;
        // The number of whole intervals polled, less one because the phase may leave the first or
        // last interval without its blank. If the polling took 80 ms, at least 7 blanks must have
        // been seen.
        EXPECT_GE(blanks, int(polled_ns / (10 * kMs)) - 1);  // not one missed
        // Pages become visible a whole number of intervals after the drawn phase.
        paint(1, 0x123456);
        ASSERT_EQ(d().flip(), 0);
        // One full interval contains a blank start wherever in the interval the flip fell. The
        // flip is therefore visible before the next paint, which would otherwise be refused.
        sim::run_for_ms(10);
        paint(1, 0x654321);
        ASSERT_EQ(d().flip(), 0);
        sim::run_for_ms(10);
        const std::vector<sim::VisiblePage> v = sim::visible_pages();
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[1].time_ns - v[0].time_ns, 10 * kMs);
        // Taking the phase off the visible time must leave a multiple of 10 ms: with a phase of
        // 3.25 ms, a page shown at 1013.25 ms gives 1010, and the remainder is 0. The tolerance of
        // 1e-6 ms is one nanosecond, for floating-point rounding.
        EXPECT_NEAR(std::fmod(double(v[0].time_ns) / 1e6 - phase_ms, 10.0), 0.0, 1e-6);
        sim::end();
    }
    // Equal phases would collapse into one entry, so 20 entries mean that all 20 seeds gave
    // different phases.
    EXPECT_EQ(phases.size(), 20u);
}

// The record is made with the blank's time even when the next display call comes much later,
// and is not lost when that call drops the chain.
TEST_F(SimDisplayTest, RecordKeepsTheBlankTimeWhenLookedAtLate) {
    take();
    sim::run_for_ms(2);
    ASSERT_EQ(d().flip(), 0);
    sim::run_for_ms(95);
    // This is the first display call since the flip, 87 ms after the blank that showed it. The
    // record must carry the time of that blank, not of this call.
    d().release_flip_chain();
    std::vector<sim::VisiblePage> v = sim::visible_pages();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].time_ns, kStart + 10 * kMs);
}

// While a flip is pending, flips, blits and fills are all turned away, for the front page (the
// fill of page 0) as well as for a back page (the blit to page 2).
TEST_F(SimDisplayTest, PendingFlipRefusesFlipsBlitsAndFillsUntilItIsVisible) {
    take();
    Image src;
    ASSERT_TRUE(platform::image_create(&src, 8, 8, 32));
    sim::run_for_ms(4);
    ASSERT_EQ(d().flip(), 0);
    int64_t before = sim::now_ns();
    EXPECT_EQ(d().flip(), platform::kDisplayErrWasStillDrawing);
    EXPECT_EQ(sim::now_ns(), before + 2000);  // a refusal costs virtual time
    EXPECT_EQ(d().blit(2, 0, 0, src, {0, 0, 8, 8}), platform::kDisplayErrWasStillDrawing);
    EXPECT_EQ(d().fill(0, {0, 0, 1, 1}, 1), platform::kDisplayErrWasStillDrawing);
    // A retry loop ends at the blank, and the retried flip is then shown at the one after.
    int refusals = 0;
    while (d().flip() == platform::kDisplayErrWasStillDrawing) ++refusals;
    // The refusals themselves move virtual time on, which is why the loop ends at all. About 6 ms
    // remain at 2000 ns each, so some 3000 refusals are expected. The accepted attempt is the
    // first at or after the blank, hence less than one refusal's cost late. It falls after retrace
    // 101 has begun, so its page appears at 102.
    EXPECT_GE(sim::now_ns(), kStart + 10 * kMs);
    EXPECT_LT(sim::now_ns(), kStart + 10 * kMs + 2000);
    EXPECT_GT(refusals, 1000);
    sim::run_for_ms(10);
    std::vector<sim::VisiblePage> v = sim::visible_pages();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].retrace, 102);
    EXPECT_EQ(d().blit(1, 0, 0, src, {0, 0, 8, 8}), 0);
}

// A driver that cheats accepts flips while one is pending; flip_pending still says when the
// blank has shown it.
TEST_F(SimDisplayTest, CheatingFlipIsAcceptedAtOnceButPendsUntilTheBlank) {
    sim::Config c;
    c.display.cheating_flip = true;
    take(2, 32, c);
    sim::run_for_ms(4);
    ASSERT_EQ(d().flip(), 0);
    const int64_t before = sim::now_ns();
    EXPECT_EQ(d().flip(), 0);
    EXPECT_EQ(sim::now_ns(), before) << "no waiting";
    EXPECT_TRUE(d().flip_pending());
    // 4 ms plus 6.1 ms is just past the blank at 10 ms, so both accepted flips have had the same
    // single blank to show them.
    sim::run_for_ms(6.1);
    EXPECT_FALSE(d().flip_pending());
    EXPECT_EQ(sim::visible_pages().size(), 1u) << "the flips of one refresh show once";
}

TEST_F(SimDisplayTest, BlitTakesItsCostPerLine) {
    sim::Config c;
    c.display.blit_ns = 1000;
    c.display.blit_ns_per_line = 500;
    take(1, 32, c);
    Image src;
    ASSERT_TRUE(platform::image_create(&src, 64, 48, 32));
    const int64_t before = sim::now_ns();
    // The rectangle holds left, top, right and bottom, so rows 10 to 29 are copied: 20 lines, 1000
    // + 20 * 500 = 11000 ns. The second blit below is charged for rows 40 to 47 alone, 5000 ns,
    // because the cost follows the clipped height and not the one asked for.
    ASSERT_EQ(d().blit(1, 0, 0, src, {0, 10, 64, 30}), 0);
    EXPECT_EQ(sim::now_ns() - before, 1000 + 20 * 500);
    const int64_t again = sim::now_ns();
    ASSERT_EQ(d().blit(1, 0, 0, src, {0, 40, 64, 100}), 0);  // clipped to the source: 8 lines
    EXPECT_EQ(sim::now_ns() - again, 1000 + 8 * 500);
}

// A flip moves the contents round the chain while the page objects stay where they are, so a
// pointer from page(i) keeps meaning position i across flips. With three back buffers there are
// four pages, and after four flips the contents are back where they began.
TEST_F(SimDisplayTest, ChainRotatesInFlipOrderAndPageObjectsStay) {
    take(3);
    Image* pages[4];
    for (int i = 0; i < 4; ++i) pages[i] = d().page(i);
    paint(1, 0xA), paint(2, 0xB), paint(3, 0xC);
    const uint32_t expected[4][4] = {
        {0xA, 0xB, 0xC, 0x0},  // after the first flip the old front (black) is last
        {0xB, 0xC, 0x0, 0xA},
        {0xC, 0x0, 0xA, 0xB},
        {0x0, 0xA, 0xB, 0xC},
    };
    for (const auto& row : expected) {
        ASSERT_EQ(d().flip(), 0);
        // Lets the flip become visible, since the next one would be refused while it is pending.
        sim::run_for_ms(10);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(d().page(i), pages[i]);
            EXPECT_EQ(platform::image_get_pixel(*d().page(i), 0, 0), row[i]) << "page " << i;
        }
    }
    EXPECT_EQ(sim::display_state().flips, 4);
    EXPECT_EQ(d().page(4), nullptr);
}

TEST_F(SimDisplayTest, FaultsAndPreconditionsGiveTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(sim::DisplayConfig&)> configure;  // after exclusive mode and a 640x480x8 mode
        std::function<long(platform::Display&)> act;
        long expected;
    };
    // The inner lambda captures n by value because it is kept in the table and called long after
    // the outer call has returned.
    auto chain = [](int n) { return [n](platform::Display& d) { return d.create_flip_chain(n); }; };
    // Injected failure codes come back to the caller unchanged, so one recognisable code serves
    // for several faults. The system palette case uses a plain 5 to show that the number itself
    // doesn't matter.
    const long kLost = platform::kDisplayErrSurfaceLost;
    const std::vector<Case> cases = {
        {"set mode fails", [](auto& c) { c.set_mode_fail_code = kLost; },
         [](auto& d) { return d.set_mode({800, 600, 16, 0}); }, kLost},
        {"mode not offered", [](auto&) {}, [](auto& d) { return d.set_mode({641, 480, 8, 0}); },
         platform::kDisplayErrInvalidMode},
        {"depth not offered", [](auto&) {}, [](auto& d) { return d.set_mode({640, 480, 4, 0}); },
         platform::kDisplayErrInvalidMode},
        {"rate not offered", [](auto&) {}, [](auto& d) { return d.set_mode({640, 480, 8, 75}); },
         platform::kDisplayErrInvalidMode},
        {"rate offered", [](auto&) {}, [](auto& d) { return d.set_mode({640, 480, 8, 100}); }, 0},
        {"memory for 2 but not 3", [](auto& c) { c.oom_from_buffers = 3; }, chain(2), 0},
        {"memory for 2 but not 3", [](auto& c) { c.oom_from_buffers = 3; }, chain(3),
         platform::kDisplayErrOutOfVideoMemory},
        {"no flipping", [](auto& c) { c.no_flip = true; }, chain(1), platform::kDisplayErrNoFlipHw},
        {"chain fails", [](auto& c) { c.chain_fail_code = kLost; }, chain(1), kLost},
        {"no back buffer", [](auto&) {}, chain(0), platform::kDisplayErrInvalidParams},
        {"memory query fails", [](auto& c) { c.video_memory_fail_code = kLost; },
         [](auto& d) {
             uint64_t b = 0;
             return d.video_memory_total(&b);
         },
         kLost},
        {"flip without chain", [](auto&) {}, [](auto& d) { return d.flip(); }, platform::kDisplayErrNotFlippable},
        {"palette in 8 bpp", [](auto&) {},
         [](auto& d) { return d.set_palette(std::vector<uint32_t>(256, 0)); }, 0},
        {"palette of 255", [](auto&) {},
         [](auto& d) { return d.set_palette(std::vector<uint32_t>(255, 0)); }, platform::kDisplayErrInvalidParams},
        {"palette fails", [](auto& c) { c.set_palette_fail_code = kLost; },
         [](auto& d) { return d.set_palette(std::vector<uint32_t>(256, 0)); }, kLost},
        {"system palette fails", [](auto& c) { c.system_palette_fail_code = 5; },
         [](auto& d) {
             std::vector<uint32_t> p;
             return d.system_palette(&p);
         },
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config cfg;
        cfg.display.refresh_ms = 10.0;
        start(cfg);
        ASSERT_EQ(d().acquire_exclusive(0), 0);
        ASSERT_EQ(d().set_mode({640, 480, 8, 0}), 0);
        // The fault goes into the running configuration, after exclusive mode and the mode have
        // been set up. Put into cfg before start, a failing set_mode would already stop the setup
        // and the call under test would not be reached.
        c.configure(sim::config().display);
        EXPECT_EQ(c.act(d()), c.expected);
        sim::end();
    }
}

// Refusals follow an order: without exclusive mode that is the error, even though the mode is
// missing too; once exclusive mode is held, a missing mode gives invalid parameters instead.
// set_palette answers "not palettized" both with no mode and with a 32 bpp one.
TEST_F(SimDisplayTest, CallsNeedExclusiveModeAndAMode) {
    sim::Config c;
    c.display.exclusive_fail_code = platform::kDisplayErrGeneric;
    start(c);
    EXPECT_EQ(d().acquire_exclusive(0), platform::kDisplayErrGeneric);
    EXPECT_EQ(d().set_mode({640, 480, 8, 0}), platform::kDisplayErrNoExclusiveMode);
    EXPECT_EQ(d().create_flip_chain(1), platform::kDisplayErrNoExclusiveMode);
    // Clearing the fault in the running simulation lets the same session go on, so the call log
    // below covers the refused and the accepted calls together.
    sim::config().display.exclusive_fail_code = 0;
    EXPECT_EQ(d().acquire_exclusive(1), platform::kDisplayErrInvalidParams);  // one driver only
    ASSERT_EQ(d().acquire_exclusive(0), 0);
    EXPECT_EQ(d().create_flip_chain(1), platform::kDisplayErrInvalidParams);  // no mode yet
    EXPECT_EQ(d().set_palette(std::vector<uint32_t>(256, 0)), platform::kDisplayErrNotPalettized);
    EXPECT_EQ(d().set_mode({640, 480, 32, 0}), 0);
    EXPECT_EQ(d().set_palette(std::vector<uint32_t>(256, 0)), platform::kDisplayErrNotPalettized);
    // The log lists calls in order, refused ones included. A failure has its code appended in
    // hexadecimal, a success has nothing, and a mode's rate follows the @ as it was asked for,
    // here 0.
    EXPECT_EQ(sim::display_calls(), (std::vector<std::string>{
                                        "acquire_exclusive 0 -> 80004005", "set_mode 640x480x8@0 -> 887600e1",
                                        "create_flip_chain 1 -> 887600e1", "acquire_exclusive 1 -> 80070057",
                                        "acquire_exclusive 0", "create_flip_chain 1 -> 80070057",
                                        "set_palette -> 8876024d", "set_mode 640x480x32@0",
                                        "set_palette -> 8876024d"}));
}

TEST_F(SimDisplayTest, FlipsRefusedInABusyWindowAndFailingFromATime) {
    sim::Config c;
    c.display.flip_busy = {{kStart + 1 * kMs, kStart + 5 * kMs}};
    c.display.flip_fail_from_ns = kStart + 30 * kMs;
    take(2, 32, c);
    sim::run_for_ms(2);
    while (d().flip() == platform::kDisplayErrWasStillDrawing) {
    }
    // The end of the busy window is exclusive: from 2 ms, 1500 refusals of 2000 ns land exactly on
    // 5 ms, and the flip is accepted there. A refusal cost that doesn't divide 3 ms would
    // overshoot and break this exact comparison.
    EXPECT_EQ(sim::now_ns(), kStart + 5 * kMs);
    sim::run_for_ms(25);
    // 5 ms plus 25 ms is exactly flip_fail_from_ns, so the start of the failing period is
    // inclusive. The failed flip leaves nothing pending, and the one visible page recorded is that
    // of the earlier flip.
    EXPECT_EQ(d().flip(), platform::kDisplayErrSurfaceLost);
    EXPECT_FALSE(d().flip_pending());
    sim::run_for_ms(20);
    EXPECT_EQ(sim::visible_pages().size(), 1u);
}

TEST_F(SimDisplayTest, VisiblePagesKeepPixelsAndReachTheCallback) {
    sim::Config c;
    c.display.keep_pixels = true;
    std::vector<uint32_t> seen;
    // The callback holds seen by reference and runs as blanks show pages, so seen has to stay
    // alive while virtual time advances. It reads the bottom right pixel, which also proves that
    // the fill reached the page's last corner.
    c.display.on_visible = [&seen](const sim::VisiblePage& v, const Image& page) {
        seen.push_back(platform::image_get_pixel(page, 63, 47));
        EXPECT_EQ(v.hash, platform::image_hash(page));
    };
    take(2, 32, c);
    paint(1, 0x00FF00);
    ASSERT_EQ(d().flip(), 0);
    sim::run_for_ms(10);
    paint(1, 0xFF0000);  // what was page 2: the next to be shown
    ASSERT_EQ(d().flip(), 0);
    sim::run_for_ms(10);
    std::vector<sim::VisiblePage> v = sim::visible_pages();
    ASSERT_EQ(v.size(), 2u);
    ASSERT_TRUE(v[0].pixels && v[1].pixels);
    // By now the second flip has brought other contents to the front, yet the first record must
    // still read as it did when it was shown.
    EXPECT_EQ(platform::image_get_pixel(*v[0].pixels, 0, 0), 0x00FF00u);
    EXPECT_EQ(platform::image_get_pixel(*v[1].pixels, 0, 0), 0xFF0000u);
    EXPECT_NE(v[0].hash, v[1].hash);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x00FF00, 0xFF0000}));
}

TEST_F(SimDisplayTest, PaletteGoesIntoEveryPageAndIntoTheHash) {
    take(2, 8);
    // Both back pages get the same index in every pixel, so a difference between their hashes can
    // come from the palette alone.
    paint(1, 7);
    paint(2, 7);
    std::vector<uint32_t> grey(256, 0x808080), red(256, 0xFF0000);
    ASSERT_EQ(d().set_palette(grey), 0);
    EXPECT_EQ(d().page(1)->palette, grey);
    uint64_t grey_hash = platform::image_hash(*d().page(1));
    ASSERT_EQ(d().set_palette(red), 0);
    EXPECT_NE(platform::image_hash(*d().page(2)), grey_hash);
    // A chain made later gets the installed palette.
    ASSERT_EQ(d().create_flip_chain(1), 0);
    EXPECT_EQ(d().page(0)->palette, red);
    EXPECT_EQ(sim::display_state().palette, red);
}

TEST_F(SimDisplayTest, ShowDesktopDropsAPendingFlipUntilTheNextOne) {
    take();
    paint(1, 0x42);
    ASSERT_EQ(d().flip(), 0);
    ASSERT_EQ(d().show_desktop(), 0);
    EXPECT_TRUE(sim::display_state().desktop_shown);
    // Two blanks pass without a record, so the flip has been cancelled and not merely delayed. The
    // painted page itself survives at position 1, which is why the next flip shows 0x42 without
    // another paint.
    sim::run_for_ms(20);
    EXPECT_TRUE(sim::visible_pages().empty());
    EXPECT_EQ(shown(), 0u);
    ASSERT_EQ(d().flip(), 0);
    sim::run_for_ms(10);
    EXPECT_FALSE(sim::display_state().desktop_shown);
    EXPECT_EQ(shown(), 0x42u);
}

// Giving up exclusive mode before the blank cancels the pending flip, so the 20 ms afterwards
// record nothing. A flip whose blank has already passed keeps its record when the chain goes.
TEST_F(SimDisplayTest, GivingTheScreenBackDropsChainAndMode) {
    take();
    ASSERT_EQ(d().flip(), 0);
    EXPECT_EQ(d().release_exclusive(), 0);
    sim::DisplayState s = sim::display_state();
    EXPECT_FALSE(s.exclusive);
    EXPECT_FALSE(s.mode_set);
    EXPECT_EQ(s.back_buffers, 0);
    EXPECT_FALSE(s.flip_pending);
    EXPECT_EQ(d().page(0), nullptr);
    sim::run_for_ms(20);
    EXPECT_TRUE(sim::visible_pages().empty());
}

TEST_F(SimDisplayTest, MissingPageIsAbsent) {
    sim::Config c;
    c.display.missing_page = 2;
    // Creating the chain still succeeds with a page missing, and its neighbour can be reached.
    // Callers therefore have to check page(i) for null even when i is within the chain.
    take(3, 32, c);
    EXPECT_NE(d().page(1), nullptr);
    EXPECT_EQ(d().page(2), nullptr);
    EXPECT_EQ(d().fill(2, {0, 0, 1, 1}, 0), platform::kDisplayErrInvalidParams);
}

// ---- Images ----

Image make(int w, int h, int bpp) {
    Image img;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns an Image.
    EXPECT_TRUE(platform::image_create(&img, w, h, bpp));
    return img;
}

// Source pixels are numbered x + 10 * y + 1, so every copied pixel tells where it came from.
Image numbered(int w, int h) {
    // Counting from 1 keeps 0 free to mean "untouched". The numbers are unique up to a width of
    // 10; beyond that x = 10, y = 0 would equal x = 0, y = 1.
    Image img = make(w, h, 32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) platform::image_set_pixel(img, x, y, uint32_t(x + 10 * y + 1));
    return img;
}

TEST(Image, CopyIsClippedOnBothSides) {
    struct Case {
        const char* name;
        Rect src;
        int dx, dy;
        // Expected destination pixels of a 4x3 image (0: untouched).
        uint32_t dst[3][4];
    };
    // Clipping the source at its left or top moves the destination by the same amount: from {-1,
    // -1, 2, 1} the pixels 1 and 2 land at (1, 0 + 1) and (2, 1), not at the corner. Clipping a
    // negative destination moves the source in the same way: at offset -2, -1 the first pixel kept
    // is source (2, 1), number 2 + 10 + 1 = 13.
    const Case cases[] = {
        {"inside", {1, 1, 3, 2}, 0, 0, {{12, 13, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"source beyond its image", {-1, -1, 2, 1}, 0, 0, {{0, 0, 0, 0}, {0, 1, 2, 0}, {0, 0, 0, 0}}},
        {"destination at negative", {0, 0, 3, 3}, -2, -1, {{13, 0, 0, 0}, {23, 0, 0, 0}, {0, 0, 0, 0}}},
        {"destination past the edge", {0, 0, 5, 5}, 3, 2, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}},
        {"inverted", {3, 3, 1, 1}, 0, 0, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"far away", {0, 0, 2, 2}, 100000, -100000, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    Image src = numbered(5, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image dst = make(4, 3, 32);
        // Success is expected even where the clipped rectangle is empty, as in the inverted and
        // far away cases: having nothing to copy is not an error.
        EXPECT_TRUE(platform::image_copy(dst, c.dx, c.dy, src, c.src));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(platform::image_get_pixel(dst, x, y), c.dst[y][x]) << x << "," << y;
    }
}

TEST(Image, OverlappingCopyWithinOneImage) {
    Image img = numbered(4, 4);
    // Source and destination share pixels, so a plain copy from the top left would read pixels it
    // had already overwritten: (1, 1) receives 1 before its own 12 has gone to (2, 2). The copy
    // back up needs the opposite order, so the two together cover both directions.
    ASSERT_TRUE(platform::image_copy(img, 1, 1, img, {0, 0, 3, 3}));  // down and right by one
    EXPECT_EQ(platform::image_get_pixel(img, 1, 1), 1u);
    EXPECT_EQ(platform::image_get_pixel(img, 3, 3), 23u);
    EXPECT_EQ(platform::image_get_pixel(img, 2, 3), 22u);
    ASSERT_TRUE(platform::image_copy(img, 0, 0, img, {1, 1, 4, 4}));  // and back up
    EXPECT_EQ(platform::image_get_pixel(img, 0, 0), 1u);
    EXPECT_EQ(platform::image_get_pixel(img, 2, 2), 23u);
}

TEST(Image, DepthsMustMatchToCopy) {
    Image a = make(2, 2, 32), b = make(2, 2, 16);
    platform::image_fill(a, {0, 0, 2, 2}, 0xFFFFFF);
    EXPECT_FALSE(platform::image_copy(b, 0, 0, a, {0, 0, 2, 2}));
    EXPECT_EQ(platform::image_get_pixel(b, 0, 0), 0u);
}

TEST(Image, CreateRefusesBadSizesAndDepthsAndPadsRows) {
    Image img;
    EXPECT_FALSE(platform::image_create(&img, 0, 10, 32));
    EXPECT_FALSE(platform::image_create(&img, 10, -1, 32));
    EXPECT_FALSE(platform::image_create(&img, 10, 10, 4));
    // 32767 * 32767 * 4 is 4,294,705,156 bytes, more than a signed 32-bit integer holds, so the
    // size has to be worked out in a wider type.
    EXPECT_FALSE(platform::image_create(&img, 32767, 32767, 32));  // over the memory limit
    EXPECT_TRUE(img.bytes.empty());
    ASSERT_TRUE(platform::image_create(&img, 3, 2, 24));
    // Rows are padded to a multiple of 4 bytes: 3 pixels of 3 bytes make 9, rounded up to 12, and
    // 3 pixels of one byte make 4.
    EXPECT_EQ(img.pitch, 12);
    ASSERT_TRUE(platform::image_create(&img, 3, 2, 8));
    EXPECT_EQ(img.pitch, 4);
    EXPECT_EQ(img.palette, platform::standard_palette());
}

TEST(Image, FillIsClippedAndWritesEveryDepth) {
    for (int bpp : {8, 16, 24, 32}) {
        SCOPED_TRACE(bpp);
        Image img = make(5, 4, bpp);
        uint32_t pixel = platform::image_pixel_of(img, 0xFF0000);
        // Clipped to the 5x4 image, this covers columns 0 to 1 and rows 2 to 3. The probes below
        // take two pixels inside it, one just right of the exclusive edge and one just above.
        platform::image_fill(img, {-3, 2, 2, 99}, pixel);
        EXPECT_EQ(platform::image_colour_of(img, platform::image_get_pixel(img, 0, 3)), 0xFF0000u);
        EXPECT_EQ(platform::image_colour_of(img, platform::image_get_pixel(img, 1, 2)), 0xFF0000u);
        EXPECT_EQ(platform::image_get_pixel(img, 2, 2), 0u);
        EXPECT_EQ(platform::image_get_pixel(img, 0, 1), 0u);
    }
}

TEST(Image, ColoursInEachFormat) {
    struct Case {
        int bpp;
        uint32_t colour, pixel, back;
    };
    // Colours can lose precision on the way, so back is listed apart from colour. In 16 bpp,
    // 0x123456 keeps the top 5, 6 and 5 bits, which are 2, 13 and 10: (2 << 11) + (13 << 5) + 10 =
    // 0x11AA. Expanding fills the low bits again so that full white stays 0xFFFFFF.
    const Case cases[] = {
        {32, 0x123456, 0x123456, 0x123456},
        {24, 0x123456, 0x123456, 0x123456},
        {16, 0xFFFFFF, 0xFFFF, 0xFFFFFF},
        {16, 0x123456, 0x11AA, 0x103452},
        {8, 0xFFFFFF, 225, 0xFFFFFF},  // the first white: the cube's corner, before the static one
        {8, 0xFE0101, 190, 0xFF0000},  // the nearest entry (the cube's red)
        {8, 0x000000, 0, 0x000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpp);
        Image img = make(1, 1, c.bpp);
        EXPECT_EQ(platform::image_pixel_of(img, c.colour), c.pixel);
        EXPECT_EQ(platform::image_colour_of(img, c.pixel), c.back);
    }
}

TEST(Image, HashFollowsContentNotPadding) {
    Image a = make(3, 2, 24), b = make(3, 2, 24);
    // A row holds 9 bytes of pixels in a pitch of 12, so byte 9 is the first of three padding
    // bytes.
    a.bytes[9] = 0x55;  // padding of row 0
    EXPECT_EQ(platform::image_hash(a), platform::image_hash(b));
    platform::image_set_pixel(b, 2, 1, 1);
    EXPECT_NE(platform::image_hash(a), platform::image_hash(b));
    // Both images hold 24 zero bytes, so the hashes can differ only if the dimensions go into
    // them.
    EXPECT_NE(platform::image_hash(make(3, 2, 32)), platform::image_hash(make(2, 3, 32)));
}

}  // namespace
