// The retrace tuning values: automatic values, the checks of the tuned edits, the stored value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utility/retrace_tune.h"

namespace {

using core::Tuning;
using utility::automatic_values;

TEST(AutomaticValues, Table) {
    struct Case {
        double refresh, blit;
        int lines;
        unsigned sleep;
        const char* timeout;
        int max_lines;
    } cases[] = {
        {16.7, 2.5, 600, 13, "17.000", 600},
        {3.5, 0.5, 480, 1, "3.800", 480},      // whole part 3: 0 becomes 1
        {6.944, 1.0, 480, 3, "7.244", 480},
        {16.7, 10.0, 480, 13, "17.000", 120},  // trunc(10 / 3) + 1 = 4 strips
        {4.1667, 0.2, 1080, 1, "4.467", 1080}, // 240 Hz
        {16.7, 1e9, 480, 13, "17.000", 1},     // a blit that never ended: at least one line
    };
    for (const Case& c : cases) {
        Tuning t;
        ASSERT_TRUE(automatic_values(c.refresh, c.blit, c.lines, &t)) << c.refresh;
        EXPECT_EQ(t.sleep_ms, c.sleep) << c.refresh;
        char text[32];
        snprintf(text, sizeof text, "%1.3f", t.timeout_ms);
        EXPECT_STREQ(text, c.timeout) << c.refresh;
        EXPECT_EQ(t.max_blit_lines, c.max_lines) << c.refresh;
        EXPECT_EQ(t.refresh_ms, c.refresh);
    }
}

TEST(AutomaticValues, MeasurementsThatWouldWrapTheSleepAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double refresh : {0.0, 2.0, 2.999, 0.01, -16.7, nan, inf}) {
        Tuning t{7, 8.0, 9, 10.0};
        EXPECT_FALSE(automatic_values(refresh, 1.0, 480, &t)) << refresh;
        EXPECT_EQ(t.sleep_ms, 7u) << "the current values stay";
        EXPECT_EQ(t.refresh_ms, 10.0);
    }
    // A blit time that is no number counts as 0.
    Tuning t;
    ASSERT_TRUE(automatic_values(16.7, nan, 480, &t));
    EXPECT_EQ(t.max_blit_lines, 480);
}

utility::TunedTexts texts(const char* sleep, const char* timeout, const char* refresh, const char* lines) {
    utility::TunedTexts t;
    t.sleep = sleep;
    t.timeout = timeout;
    t.refresh = refresh;
    t.max_lines = lines;
    return t;
}

TEST(ValidateTuned, Table) {
    struct Case {
        utility::TunedTexts t;
        const char* message;  // "" accepted
    } cases[] = {
        {texts("13", "17.000", "16.700", "480"), ""},
        {texts("3", "4.0", "3.5", "3"), ""},
        {texts("19", "29.999", "25", "480"), ""},
        {texts("2", "17", "16.7", "480"), "Invalid Sleep Time, must be 2 < k < 20"},
        {texts("20", "25", "21", "480"), "Invalid Sleep Time, must be 2 < k < 20"},
        {texts("", "17", "16.7", "480"), "Invalid Sleep Time, must be 2 < k < 20"},
        {texts("-3", "17", "16.7", "480"), "Invalid Sleep Time, must be 2 < k < 20"},
        {texts("13abc", "17", "16.7", "480"), "Invalid Sleep Time, must be 2 < k < 20"},
        {texts("13", "13", "16.7", "480"), "Invalid Timeout, must be 13 (sleep time) < a < 30"},
        {texts("13", "30", "16.7", "480"), "Invalid Timeout, must be 13 (sleep time) < a < 30"},
        {texts("13", "nan", "16.7", "480"), "Invalid Timeout, must be 13 (sleep time) < a < 30"},
        {texts("13", "inf", "16.7", "480"), "Invalid Timeout, must be 13 (sleep time) < a < 30"},
        {texts("13", "", "16.7", "480"), "Invalid Timeout, must be 13 (sleep time) < a < 30"},
        {texts("13", "17", "17", "480"), "Invalid Refresh Interval, must be 13 (sleep time) < a < 17.000 (timeout)"},
        {texts("13", "17", "nan", "480"), "Invalid Refresh Interval, must be 13 (sleep time) < a < 17.000 (timeout)"},
        {texts("13", "17", "13", "480"), "Invalid Refresh Interval, must be 13 (sleep time) < a < 17.000 (timeout)"},
        {texts("13", "17", "16.7", "2"), "Invalid Max. lines to Blit, must be 2 < k < 481"},
        {texts("13", "17", "16.7", "481"), "Invalid Max. lines to Blit, must be 2 < k < 481"},
    };
    for (const Case& c : cases) {
        Tuning cur{5, 6.0, 7, 5.5};
        utility::SoundSchedule sound;
        std::string message;
        const bool ok = utility::validate_tuned(c.t, 480, &cur, &sound, &message);
        EXPECT_EQ(ok, *c.message == 0) << c.t.sleep << " " << c.t.timeout << " " << c.t.refresh << " " << c.t.max_lines;
        if (!ok) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(ValidateTuned, SoundFieldsAndRecycle) {
    struct Case {
        int field;  // 0..2 a start time, 3 the recycle period
        const char* text;
        const char* message;
    } cases[] = {
        {0, "19999", ""},
        {0, "20000", "Invalid Sound Buffer 1 Start Time, must be 0 < k < 20000"},
        {1, "x", "Invalid Sound Buffer 2 Start Time, must be 0 < k < 20000"},
        {2, "", "Invalid Sound Buffer 3 Start Time, must be 0 < k < 20000"},
        {3, "60", ""},
        {3, "20000", "Invalid Recyle Time, must be 0 < k < 20000"},
    };
    for (const Case& c : cases) {
        utility::TunedTexts t = texts("13", "17", "16.7", "480");
        (c.field < 3 ? t.sound_start[c.field] : t.recycle) = c.text;
        Tuning cur;
        utility::SoundSchedule sound;
        std::string message;
        EXPECT_EQ(utility::validate_tuned(t, 480, &cur, &sound, &message), *c.message == 0) << c.text;
        if (*c.message) {
            EXPECT_EQ(message, c.message);
        }
    }
}

// Each field is stored as soon as it passes: a failure at the refresh interval leaves the new
// sleep and time-out with the old interval and max lines, and that is what Save stores.
TEST(ValidateTuned, StoresAsItGoes) {
    Tuning cur{10, 14.0, 100, 13.0};
    utility::SoundSchedule sound;
    std::string message;
    EXPECT_FALSE(utility::validate_tuned(texts("12", "16.500", "99", "480"), 480, &cur, &sound, &message));
    EXPECT_EQ(cur.sleep_ms, 12u);
    EXPECT_EQ(cur.timeout_ms, 16.5);
    EXPECT_EQ(cur.refresh_ms, 13.0);
    EXPECT_EQ(cur.max_blit_lines, 100);
    EXPECT_EQ(utility::format_tuning(cur), "12 16.500 100 13.000");
}

TEST(ReadDialogUint, AsTheDialogReadsIt) {
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    } cases[] = {{"0", true, 0},          {"  42", true, 42},   {"4294967295", true, 4294967295u},
                 {"4294967296", false, 0}, {"", false, 0},       {"   ", false, 0},
                 {"-1", false, 0},        {"+1", false, 0},     {"12abc", false, 0},
                 {"12 ", false, 0}};
    for (const Case& c : cases) {
        unsigned v = 7;
        EXPECT_EQ(utility::read_dialog_uint(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The stored value reads back as the retrace thread reads it, and nothing that would make the
// thread spin or sleep for days is stored.
TEST(TuningValue, FormatAndSaveGuard) {
    EXPECT_EQ(utility::format_tuning({13, 17.0, 600, 16.7}), "13 17.000 600 16.700");
    EXPECT_TRUE(utility::tuning_savable({13, 17.0, 600, 16.7}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Tuning refused[] = {{0, 17.0, 600, 16.7},   {13, 17.0, 0, 16.7},   {13, nan, 600, 16.7},
                              {13, 17.0, 600, inf},   {4294967295u, 1.0, 600, 16.7},
                              {13, 0.0, 600, 16.7},   {13, 17.0, -5, 16.7}};
    for (const Tuning& t : refused) EXPECT_FALSE(utility::tuning_savable(t)) << utility::format_tuning(t);
}

// The test sounds' schedule, tick by tick from a start tick of 5.
TEST(SoundSchedule, PlaysAndRecycles) {
    struct Case {
        unsigned start[3];
        unsigned recycle;
        std::vector<std::pair<int, unsigned>> plays;  // (ticks after the start, buffers)
    } cases[] = {
        {{10, 0, 0}, 60, {{10, 1}, {70, 1}, {130, 1}}},
        {{0, 0, 0}, 60, {}},                             // a start of 0 never plays, recycled or not
        {{10, 0, 25}, 0, {{10, 1}, {25, 4}}},            // no recycling: once each
        {{1, 1, 0}, 0, {{1, 3}}},
    };
    for (const Case& c : cases) {
        utility::SoundTicks st;
        EXPECT_EQ(utility::sound_tick(&st, 5), 0u) << "nothing plays before the test starts";
        utility::SoundSchedule sch;
        for (int i = 0; i < 3; ++i) sch.start[i] = c.start[i];
        sch.recycle = c.recycle;
        utility::sound_ticks_begin(&st, sch, 5);
        std::vector<std::pair<int, unsigned>> plays;
        for (int t = 5; t <= 5 + 150; ++t)
            if (unsigned p = utility::sound_tick(&st, t)) plays.push_back({t - 5, p});
        EXPECT_EQ(plays, c.plays) << c.start[0] << " " << c.recycle;
    }
}

TEST(ViewLines, TheThreeViews) {
    utility::ViewState v;
    v.millisec = 1234.5;
    v.retraces = 60;
    v.ms_per_retrace = 16.6667;
    v.certain = 1;
    v.multiply = 2;
    v.timed_out = 3;
    v.last_blt = 0.5;
    v.last_blt_wait = 0.25;
    v.last_flip = 16.0;
    utility::two_largest_add(&v.blt, 1.0);
    utility::two_largest_add(&v.blt, 2.0);
    utility::two_largest_add(&v.flip, 17.0);
    v.ms_lines = {"Mean: 1.00ms, Standard Deviation: 0.00ms", "1.0ms 9 times"};
    using L = std::vector<std::string>;
    // The retrace view (thread on, adjust even).
    EXPECT_EQ(utility::view_lines(v), (L{"Millisectime 1234.50", "Video Retraces 60", "msecs/retrace 16.667",
                                         "Certain Errors 1", "Multiply Timedout 2", "Timedout 3",
                                         "Last Flip time 16.00", "Longest Flip times 0.00, 17.00"}));
    // The blit view (adjust odd without the callback).
    v.adjust = 1;
    EXPECT_EQ(utility::view_lines(v), (L{"Millisectime 1234.50", "Last Blt time 0.50 + 0.25",
                                         "Longest Blt times 1.00, 2.00", "Last Flip time 16.00",
                                         "Longest Flip times 0.00, 17.00"}));
    // The millisecond view (callback on, adjust odd): no flip lines.
    v.ms_callback = true;
    EXPECT_EQ(utility::view_lines(v),
              (L{"Millisectime 1234.50", "Mean: 1.00ms, Standard Deviation: 0.00ms", "1.0ms 9 times"}));
}

TEST(TwoLargest, KeepsTheTwoLargest) {
    utility::TwoLargest t;
    for (double v : {3.0, 5.0, 4.0, 6.0}) utility::two_largest_add(&t, v);
    EXPECT_EQ(t.largest, 6.0);
    EXPECT_EQ(t.second, 5.0);
    EXPECT_EQ(utility::two_largest_text(t), "5.00, 6.00");
    utility::TwoLargest u;
    utility::two_largest_add(&u, 2.0);
    utility::two_largest_add(&u, 2.0);  // equal to the largest: the second
    EXPECT_EQ(utility::two_largest_text(u), "2.00, 2.00");
}

}  // namespace
