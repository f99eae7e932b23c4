// The utility's pure logic: the interval recorder, the flip bookkeeping, the mode lines, the
// settings texts, the keys that steer a test and the driver dialogs' choice.
#include <gtest/gtest.h>

#include <memory>

#include "utility/refresh_rate.h"
#include "utility/shell.h"
#include "utility/shell_logic.h"
#include "utility/timer_test.h"
#include "utility/video_modes.h"

namespace {

using utility::Bin;

// The first time only sets the starting point, so n times give n - 1 intervals. The reset comes
// before the first record, and the caller owns the recorder it gets back.
std::unique_ptr<utility::IntervalRecorder> recorder_fed(std::initializer_list<double> times) {
    auto r = std::make_unique<utility::IntervalRecorder>();
    utility::recorder_reset(r.get());
    for (double t : times) utility::recorder_record(r.get(), t);
    return r;
}

// Each interval is the difference of two neighbouring times, counted in whole tenths of a
// millisecond: 1.0, 2.0, 3.1 give 1.0 and 1.1, kept as 10 and 11.
TEST(IntervalRecorder, HistogramInOrderOfFirstAppearance) {
    auto r = recorder_fed({1.0, 2.0, 3.1});
    std::vector<Bin> bins = utility::recorder_bins(*r);
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_EQ(bins[0].tenths, 10);
    EXPECT_EQ(bins[1].tenths, 11);
    EXPECT_EQ(utility::bin_lines(bins), (std::vector<std::string>{"1.0ms 1 time", "1.1ms 1 time"}));

    // The intervals are 1.2, 1.0, 1.0 and 1.1, so the second 1.0 raises an existing count and adds
    // no bin. In doubles 5.3 - 4.2 falls just under 1.1, so cutting the raw difference down to
    // tenths would count it as 1.0 and fail here.
    auto more = recorder_fed({1.0, 2.2, 3.2, 4.2, 5.3});
    bins = utility::recorder_bins(*more);
    EXPECT_EQ(utility::bin_lines(bins), (std::vector<std::string>{"1.2ms 1 time", "1.0ms 2 times", "1.1ms 1 time"}));
    // The millisecond view: by descending count, the earlier entry first among equals.
    EXPECT_EQ(utility::bin_lines(utility::bins_by_count(bins)),
              (std::vector<std::string>{"1.0ms 2 times", "1.2ms 1 time", "1.1ms 1 time"}));
}

// Without bins there is no count to divide by, and the statistics must then be zero and not NaN.
TEST(IntervalRecorder, Statistics) {
    EXPECT_EQ(utility::stats_text(utility::interval_stats({})), "Mean: 0.00ms, Standard Deviation: 0.00ms");
    // 1.0 three times and 2.0 once: mean 1.25, population deviation sqrt(0.1875).
    utility::IntervalStats s = utility::interval_stats({{10, 3}, {20, 1}});
    EXPECT_DOUBLE_EQ(s.mean_ms, 1.25);
    // Weighted by the counts: (3 * 0.0625 + 0.5625) / 4 = 0.1875. Dividing by n - 1 instead would
    // give a deviation of 0.5.
    EXPECT_NEAR(s.sd_ms, 0.4330127, 1e-6);
    EXPECT_EQ(utility::stats_text(s), "Mean: 1.25ms, Standard Deviation: 0.43ms");
}

TEST(IntervalRecorder, BackwardsStep) {
    auto r = recorder_fed({1.0, 2.0, 1.5});
    EXPECT_DOUBLE_EQ(r->backwards_ms.load(), 0.5);
    EXPECT_EQ(utility::backwards_text(r->backwards_ms.load()),
              "Performance Counter went backwards by 0.5000ms!\nThis machine will not be able to run Stimora at all "
              "well.");
}

// Feeds five more distinct intervals than the recorder has entries for. The first kIntervalEntries
// each take an entry; the last five find none free and only raise the dropped count.
TEST(IntervalRecorder, FullPoolCountsWhatItCannotKeep) {
    auto r = std::make_unique<utility::IntervalRecorder>();
    utility::recorder_reset(r.get());
    int64_t tenths = 10;  // every interval a new one; times in the middle of their tenth
    utility::recorder_record(r.get(), (double(tenths) + 0.5) / 10.0);
    for (int i = 1; i <= utility::kIntervalEntries + 5; ++i) {
        // The step grows by one tenth per pass, so the times are 10.5, 11.5, 13.5, 16.5 tenths and
        // the intervals 1, 2, 3: no two share a bin.
        tenths += i;
        utility::recorder_record(r.get(), (double(tenths) + 0.5) / 10.0);
    }
    EXPECT_EQ(utility::recorder_bins(*r).size(), size_t(utility::kIntervalEntries));
    EXPECT_EQ(r->dropped.load(), 5u);
}

// The total is the cycles asked for plus the ignored flips at both ends: 100 + 2 * 3 = 106, also
// when only 1 or 2 are to be ignored.
TEST(FlipTimer, IgnoreBelowThreeCountsAsThree) {
    for (int ignore : {1, 2, 3}) {
        utility::FlipTimer f = utility::flip_timer_make(100, ignore);
        EXPECT_EQ(utility::flip_timer_total(f), 106) << ignore;
        // Flip 3 comes half a millisecond late. Only a start taken from exactly that flip carries
        // the 0.5, and the interval becomes 1599.5 / 100 = 15.995 ms.
        for (int i = 0; i < 106; ++i) utility::flip_timer_note(&f, 10.0 + i * 16.0 + (i == 3 ? 0.5 : 0.0));
        EXPECT_DOUBLE_EQ(f.start, 10.0 + 3 * 16.0 + 0.5);
        EXPECT_DOUBLE_EQ(f.end, 10.0 + 103 * 16.0);
        EXPECT_DOUBLE_EQ(utility::flip_timer_interval(f), (103 * 16.0 - 3 * 16.0 - 0.5) / 100);
        EXPECT_FALSE(utility::flip_timer_cheating(f));
    }
}

// With 5 flips ignored, timing starts at the sixth, so six flips or fewer finish no cycle and the
// interval is 0. Seven flips give one cycle, 196 - 180 = 16 ms; fifty give 44, and 704 / 44 = 16.
// The divisor is the number of cycles timed, not the 100 asked for.
TEST(FlipTimer, EarlyStopGivesADefinedInterval) {
    struct Case {
        int flips;
        double interval;
    } cases[] = {{0, 0.0}, {3, 0.0}, {6, 0.0}, {7, 16.0}, {50, 16.0}};
    for (const Case& c : cases) {
        utility::FlipTimer f = utility::flip_timer_make(100, 5);
        for (int i = 0; i < c.flips; ++i) utility::flip_timer_note(&f, 100.0 + i * 16.0);
        EXPECT_DOUBLE_EQ(utility::flip_timer_interval(f), c.interval) << c.flips;
        // An interval of 0 means that nothing was measured, so it must not pass for flips that
        // come too fast.
        EXPECT_FALSE(utility::flip_timer_cheating(f)) << c.flips;
    }
}

TEST(FlipTimer, CheatingFlips) {
    utility::FlipTimer f = utility::flip_timer_make(100, 5);
    for (int i = 0; i < 110; ++i) utility::flip_timer_note(&f, 100.0 + i * 0.01);
    EXPECT_TRUE(utility::flip_timer_cheating(f));
    EXPECT_EQ(utility::cheating_text(f),
              "Video Driver Cheating test times are 0.01ms and 0.01ms\nResults indicate that the Refresh Rate "
              "determination code could need\na larger number of cycles to ignore\nor a larger than normal number "
              "of cycles");
}

// Settings are four numbers in one text. With three, parsing returns false and leaves the settings
// as they were.
TEST(CycleSettings, ParseCheckAndFormat) {
    utility::CycleSettings c;
    EXPECT_FALSE(utility::parse_cycles("100 5 0", &c));
    EXPECT_EQ(utility::format_cycles(c), "100 5 0 0") << "a malformed value keeps the defaults";
    EXPECT_TRUE(utility::parse_cycles("200 2 1 1", &c));
    EXPECT_EQ(utility::format_cycles(c), "200 2 1 1") << "stored as typed, not raised to 3";
    // Accepted counts run from 1 to 19999. The rows probe both ends from inside and outside, then
    // an empty text and a negative number, each in both argument positions.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"1", true}, {"19999", true}, {"0", false}, {"20000", false}, {"", false}, {"-1", false}};
    for (const Case& k : cases) {
        std::string message;
        utility::CycleSettings a;
        EXPECT_EQ(utility::check_cycles(k.text, "100", &a, &message), k.ok) << k.text;
        EXPECT_EQ(utility::check_cycles("5", k.text, &a, &message), k.ok) << k.text;
        if (!k.ok) {
            EXPECT_EQ(message, "Invalid Cycle count, must be 1 < k < 20000");
        }
    }
}

// The panel's texts are looked up by number: 100 shows the last video mode, 101 the result, 102
// the cycle count and 104 the ignored flips; 103 and 105 hold the remaining two settings.
TEST(RefreshPanel, OpenCheckAndResult) {
    const core::VideoMode last{800, 600, 600, 32, 85};
    const std::string malformed = "100 5 0", stored = "200 2 1 1";
    utility::RefreshPanel p = utility::refresh_panel_open(last, &malformed);
    EXPECT_EQ(p.text[100], "800x600(600) 32 bit color (85 Hz)");
    EXPECT_EQ(p.text[101], "Currently Undetermined");
    EXPECT_EQ(p.text[102], "100");
    EXPECT_EQ(p.text[104], "5");
    EXPECT_EQ(p.text[103], "0");
    p = utility::refresh_panel_open(last, &stored);
    EXPECT_EQ(p.text[102], "200");
    EXPECT_EQ(p.text[104], "2");
    EXPECT_EQ(p.text[105], "1");
    utility::CycleSettings c;
    std::string message;
    ASSERT_TRUE(utility::refresh_panel_settings(p, &c, &message));
    EXPECT_EQ(utility::format_cycles(c), "200 2 1 1") << "stored as typed";
    // An edit changes only the text; the bad count is refused when the settings are read out of
    // the panel.
    p.text[104] = "0";
    EXPECT_FALSE(utility::refresh_panel_settings(p, &c, &message));
    EXPECT_EQ(message, "Invalid Cycle count, must be 1 < k < 20000");
    utility::RefreshResult r;
    utility::refresh_panel_result(&p, r);
    EXPECT_EQ(p.text[101], "0.00ms") << "nothing measured";
    r.interval_ms = 16.6834;
    utility::refresh_panel_result(&p, r);
    EXPECT_EQ(p.text[101], "16.68ms");
}

TEST(TimerPanel, TextsAndTheEveryTwentiethRule) {
    std::string warning;
    EXPECT_EQ(utility::min_period_text(1, &warning), "1 ms");
    EXPECT_EQ(warning, "");
    EXPECT_EQ(utility::min_period_text(2, &warning), "2 ms");
    EXPECT_EQ(warning, "Minimum timer resolution should be 1 msec for optimal Stimora functionality");
    EXPECT_EQ(utility::frequency_text(1000000000), "1000000000 Hz");
    // The caller owns this counter and must keep it between calls: the results come due on calls
    // 20, 40 and 60.
    int events = 0;
    std::vector<int> shown;
    for (int i = 1; i <= 60; ++i)
        if (utility::update_shows_results(&events, true)) shown.push_back(i);
    EXPECT_EQ(shown, (std::vector<int>{20, 40, 60}));
    events = 0;
    for (int i = 1; i <= 40; ++i) EXPECT_FALSE(utility::update_shows_results(&events, false));
}

// Each usable line must survive the way from mode to text and back. The colour count is 2 to the
// power of the depth; at 32 bits, 4294967296, it no longer fits an unsigned 32-bit integer.
TEST(ModeLines, FormatAndReadBack) {
    struct Case {
        platform::DisplayMode m;
        const char* line;
        bool valid;
    } cases[] = {
        {{640, 480, 8, 60}, "640x480 (60Hz) 8 bit (256 color) Palette", true},
        {{800, 600, 16, 85}, "800x600 (85Hz) 16 bit (65536 color) RGB", true},
        {{1024, 768, 24, 0}, "1024x768 (0Hz) 24 bit (16777216 color) RGB", true},
        {{1920, 1080, 32, 144}, "1920x1080 (144Hz) 32 bit (4294967296 color) RGB", true},
        {{640, 480, 12, 60}, "640x480 (60Hz) Not Usable", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utility::mode_line(c.m), c.line);
        platform::DisplayMode back;
        EXPECT_EQ(utility::parse_mode_line(c.line, &back), c.valid) << c.line;
        if (c.valid) {
            EXPECT_EQ(back.width, c.m.width);
            EXPECT_EQ(back.bpp, c.m.bpp);
            EXPECT_EQ(back.refresh_hz, c.m.refresh_hz);
        }
    }
}

// A line fits when width, height and depth agree, and the rate too unless it is 0. The height
// compared is the third number, not the second: 800 550 600 fits an 800x600 line and puts 550 into
// the scan line edit.
TEST(ModeLines, PreSelection) {
    const std::vector<std::string> lines = {"640x480 (60Hz) 8 bit (256 color) Palette",
                                            "640x480 (60Hz) Not Usable",
                                            "800x600 (60Hz) 32 bit (4294967296 color) RGB",
                                            "800x600 (85Hz) 32 bit (4294967296 color) RGB",
                                            "1024x768 (60Hz) 16 bit (65536 color) RGB"};
    struct Case {
        core::VideoMode last;
        int index;
        const char* scan;
    } cases[] = {
        {{800, 600, 600, 32, 85}, 3, "600"},
        {{800, 550, 600, 32, 0}, 2, "550"},   // rate 0: the first of the size and depth
        {{800, 600, 600, 16, 0}, 4, "480"},   // no match: the last line, the edit as it was
        {{640, 480, 480, 12, 60}, 4, "480"},  // a "Not Usable" line is never chosen
    };
    for (const Case& c : cases) {
        std::string scan = "480";
        EXPECT_EQ(utility::preselect_mode_line(lines, c.last, &scan), c.index) << utility::format_last_mode(c.last);
        EXPECT_EQ(scan, c.scan) << utility::format_last_mode(c.last);
    }
    std::string scan = "480";
    // An empty list has no last line to fall back on, so the index is -1.
    EXPECT_EQ(utility::preselect_mode_line({}, {640, 480, 480, 8, 0}, &scan), -1);
}

// The index must lie in the list, the line must be usable and the scan line count must suit the
// mode. Fewer lines than the mode's height need the reprogram flag: 400 of 480 passes with it and
// is refused without.
TEST(ModeLines, SelectTable) {
    const std::vector<std::string> lines = {"640x480 (60Hz) 32 bit (4294967296 color) RGB", "640x480 (60Hz) Not Usable"};
    struct Case {
        int selected;
        const char* scan;
        bool reprogram;
        const char* message;  // "" accepted
    } cases[] = {
        {0, "480", false, ""},
        {0, "400", true, ""},
        {0, "400", false, "This display cannot be re-programmed to fewer scan lines: use 480, the mode's height"},
        {0, "1", true, "Invalid number of lines 1, must be 1 < y < 481"},
        {1, "480", false, "Invalid Video Mode, use another..."},
        {-1, "480", false, "List Box Selection failed"},
        {2, "480", false, "List Box Selection failed"},
    };
    for (const Case& c : cases) {
        core::VideoMode m{1, 1, 1, 1, 1};
        std::string message;
        // An empty message in the row marks acceptance, so the expected return value is derived
        // from it.
        EXPECT_EQ(utility::select_mode(lines, c.selected, c.scan, c.reprogram, &m, &message), *c.message == 0)
            << c.selected << " " << c.scan;
        if (*c.message) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_EQ(utility::format_last_mode(m), std::string("640 ") + c.scan + " 480 32 60");
        }
    }
}

// The rate is optional: -1 marks one that was not given, while an explicit @0 stays 0. The whole
// text must fit the pattern, so a trailing x or an @ without a number is refused.
TEST(ModeArgument, Table) {
    struct Case {
        const char* text;
        bool ok;
        int hz;
    } cases[] = {{"640x480x32", true, -1}, {"640x480x32@85", true, 85}, {"640x480x32@0", true, 0},
                 {"640x480", false, 0},    {"640x480x32x", false, 0},  {"640x480x32@", false, 0},
                 {"0x480x32", false, 0},   {"axbxc", false, 0},       {"640x480x32@85x", false, 0}};
    for (const Case& c : cases) {
        platform::DisplayMode m;
        EXPECT_EQ(utility::parse_mode_argument(c.text, &m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m.refresh_hz, c.hz) << c.text;
        }
    }
    // A rate of -1 fits any offered rate, and the first entry in list order wins, here 60 Hz. A
    // given rate must match exactly, and the depth must match in either case.
    const std::vector<platform::DisplayMode> offered = {{640, 480, 32, 60}, {640, 480, 32, 85}};
    platform::DisplayMode found;
    ASSERT_TRUE(utility::find_mode(offered, {640, 480, 32, -1}, &found));
    EXPECT_EQ(found.refresh_hz, 60);
    ASSERT_TRUE(utility::find_mode(offered, {640, 480, 32, 85}, &found));
    EXPECT_EQ(found.refresh_hz, 85);
    EXPECT_FALSE(utility::find_mode(offered, {640, 480, 16, -1}, &found));
}

// For a height of 480 the accepted counts are 2 to 480, and the message prints height + 1 as its
// upper bound. Text without a number counts as 0 and fails the same check.
TEST(ScanLines, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* message;
    } cases[] = {{"2", true, ""},
                 {"480", true, ""},
                 {"1", false, "Invalid number of lines 1, must be 1 < y < 481"},
                 {"481", false, "Invalid number of lines 481, must be 1 < y < 481"},
                 {"", false, "Invalid number of lines 0, must be 1 < y < 481"},
                 {"abc", false, "Invalid number of lines 0, must be 1 < y < 481"}};
    for (const Case& c : cases) {
        int lines = 0;
        std::string message;
        EXPECT_EQ(utility::check_scan_lines(c.text, 480, &lines, &message), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(LastVideoMode, FiveNumbersOrNothing) {
    core::VideoMode m{640, 480, 480, 8, 0};
    EXPECT_FALSE(utility::parse_last_mode("800 600 600 16", &m));
    EXPECT_EQ(utility::format_last_mode(m), "640 480 480 8 0");
    EXPECT_TRUE(utility::parse_last_mode("800 600 600 16 85", &m));
    EXPECT_EQ(utility::format_last_mode(m), "800 600 600 16 85");
}

// Digits step by their own value, except 0, which steps by 10. + and = act alike, as do - and _,
// and the letters work in either case. Other characters, such as x, change nothing.
TEST(KeyFlags, CharacterTable) {
    struct Case {
        char c;
        int step, adjust;
        bool repeat;
    } cases[] = {{'+', 1, 0, false},  {'=', 1, 0, false},  {'-', -1, 0, false}, {'_', -1, 0, false},
                 {'1', 1, 0, false},  {'5', 5, 0, false},  {'9', 9, 0, false},  {'0', 10, 0, false},
                 {'a', 0, 1, false},  {'A', 0, 1, false},  {'r', 0, 0, true},   {'R', 0, 0, true},
                 {'x', 0, 0, false},  {' ', 0, 0, false},  {'*', 0, 0, false}};
    for (const Case& c : cases) {
        utility::KeyFlags f;
        utility::apply_char(&f, c.c);
        EXPECT_EQ(f.step, c.step) << c.c;
        EXPECT_EQ(f.adjust, c.adjust) << c.c;
        EXPECT_EQ(f.repeat, c.repeat) << c.c;
        EXPECT_FALSE(f.continue_flag);
    }
    // The switch is found anywhere in the command line, even inside another word:
    // "-x-deviceoverridey" contains "-deviceoverride". Broken up by a space it is not found.
    EXPECT_TRUE(utility::has_device_override("tickwise -x-deviceoverridey"));
    EXPECT_FALSE(utility::has_device_override("tickwise -device override"));
}

// The 19 commands fill the ids 11842 to 11860 without a gap; the id just below gives a null
// pointer.
TEST(Menu, CommandsAndRouting) {
    ASSERT_EQ(utility::menu_commands().size(), 19u);
    for (int id = 11842; id <= 11860; ++id) EXPECT_NE(utility::menu_command(id), nullptr) << id;
    EXPECT_EQ(utility::menu_command(11841), nullptr);
    EXPECT_STREQ(utility::menu_command(11843)->title, "Vertical Retrace Sync Test");
    EXPECT_EQ(utility::menu_command(11843)->help_context, 61);
    // Every panel of the menu is built: each opens with its handler.
    for (const utility::MenuCommand& c : utility::menu_commands()) {
        if (c.action == utility::MenuAction::OpenPanel) {
            EXPECT_TRUE(utility::menu_panel_handler(c.dialog)) << c.title;
        }
    }
    // No panel: carried out. A panel that closes on 2: carried out after it. One that stays: dropped.
    int asked = 0;
    // The callback asks the open panel to close and returns true if it stays open. Without a panel
    // it is not called, so the count remains 0.
    EXPECT_TRUE(utility::route_menu_command(false, [&] { ++asked; return true; }));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(utility::route_menu_command(true, [&] { ++asked; return false; }));
    EXPECT_FALSE(utility::route_menu_command(true, [&] { ++asked; return true; }));
    EXPECT_EQ(asked, 2);
}

// A result of 1 means that a driver was chosen, 0 that there is none, and -1 that the choice is
// still open; only then does preselect name a line. A single driver is taken whatever was stored,
// and only that choice is marked for storing. Among several, a valid stored name is taken, while a
// stale one is reported and leaves the choice open.
TEST(DriverDialog, DecisionTable) {
    const std::vector<std::string> none, one = {"0 Primary Display"},
                                         three = {"0 Primary Display", "1 Monitor A", "2 Monitor B"};
    struct Case {
        const char* name;
        utility::DriverKind kind;
        const std::vector<std::string>* lines;
        bool has_stored;
        const char* stored;
        // Leaves the choice open despite a valid stored name, but for video drivers only: the
        // sound row with the same flag still takes its stored driver.
        bool override_flag;
        bool first;
        int result;
        const char* chosen;
        bool store;
        const char* message;
        int preselect;
    } cases[] = {
        {"no driver", utility::DriverKind::Video, &none, false, "", false, true, 0, "", false, "No DirectX Video Drivers!", -1},
        {"no sound driver", utility::DriverKind::Sound, &none, true, "x", false, true, 0, "", false, "No DirectX Sound Drivers!", -1},
        {"one driver", utility::DriverKind::Video, &one, false, "", false, true, 1, "0 Primary Display", true, "", -1},
        {"one, stale stored", utility::DriverKind::Video, &one, true, "3 Gone", false, true, 1, "0 Primary Display", true, "", -1},
        {"three, none stored", utility::DriverKind::Video, &three, false, "", false, true, -1, "", false, "", 0},
        {"three, valid stored", utility::DriverKind::Video, &three, true, "2 Monitor B", false, true, 1, "2 Monitor B", false, "", -1},
        {"three, stale stored", utility::DriverKind::Video, &three, true, "2 Monitor C", false, true, -1, "", false,
         "Invalid Video Driver Name <2 Monitor C> from Registry Key <K>", 0},
        {"three, valid stored, override", utility::DriverKind::Video, &three, true, "2 Monitor B", true, true, -1, "",
         false, "", 0},
        {"sound ignores the override", utility::DriverKind::Sound, &three, true, "1 Monitor A", true, true, 1,
         "1 Monitor A", false, "", -1},
        {"stale sound", utility::DriverKind::Sound, &three, true, "Gone", false, true, -1, "", false,
         "Invalid Sound Driver Name <Gone> from Registry Key <K>", 0},
        {"later opening", utility::DriverKind::Video, &three, true, "0 Primary Display", false, false, -1, "", false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utility::DriverDialogInput in;
        in.kind = c.kind;
        in.lines = *c.lines;
        in.has_stored = c.has_stored;
        in.stored = c.stored;
        in.key = "K";
        in.device_override = c.override_flag;
        in.first_opening = c.first;
        in.current = "1 Monitor A";
        utility::DriverDialogDecision d = utility::driver_dialog_open(in);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.chosen, c.chosen);
        EXPECT_EQ(d.store, c.store);
        EXPECT_EQ(d.message, c.message);
        EXPECT_EQ(d.preselect, c.preselect);
    }
    utility::DriverDialogInput later;
    later.lines = three;
    later.first_opening = false;
    later.current = "gone";
    EXPECT_EQ(utility::driver_dialog_open(later).preselect, 2) << "no match: the last line stays selected";
}

}  // namespace
