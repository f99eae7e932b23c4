// The retrace tuning panel's fields through its events, without a screen.
#include <gtest/gtest.h>

#include "utility/retrace_panel.h"

namespace {

using namespace utility;

std::vector<std::string> fields(RetracePanel& p, std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int id : ids) out.push_back(p.text[id]);
    return out;
}

using L = std::vector<std::string>;

// With no stored value the tuned edits start as a copy of the automatic ones, and the Registry
// column reads None.
TEST(RetracePanel, OpeningWithoutAStoredValue) {
    RetracePanel p = retrace_panel_make();
    std::string message;
    retrace_panel_determine(&p, 16.7, 2.5, 600, "KEY", nullptr, &message);
    EXPECT_EQ(message, "");
    EXPECT_EQ(fields(p, {kAutoSleep, kAutoTimeout, kAutoLines, kAutoRefresh}), (L{"13", "17.000", "600", "16.700"}));
    EXPECT_EQ(fields(p, {kTunedSleep, kTunedTimeout, kTunedLines, kTunedRefresh}), (L{"13", "17.000", "600", "16.700"}));
    EXPECT_EQ(fields(p, {kStoredSleep, kStoredTimeout, kStoredLines, kStoredRefresh}), (L{"None", "None", "None", "None"}));
    EXPECT_EQ(p.text[kKeyInUse], "KEY");
    EXPECT_EQ(fields(p, {kTimedOutPct, kMultiplePct, kCertainPct}), (L{"0", "0", "0"}));
}

// Nothing measured (the display test failed): "None" under Automatic, the stored values current.
TEST(RetracePanel, NothingMeasuredKeepsTheStoredValues) {
    RetracePanel p = retrace_panel_make();
    const std::string stored = "12 16.500 300 16.000";
    std::string message;
    retrace_panel_determine(&p, 0.0, 0.0, 600, "KEY", &stored, &message);
    EXPECT_EQ(fields(p, {kAutoSleep, kAutoTimeout, kAutoLines, kAutoRefresh}), (L{"None", "None", "None", "None"}));
    EXPECT_EQ(fields(p, {kStoredSleep, kStoredTimeout, kStoredLines, kStoredRefresh}), (L{"12", "16.500", "300", "16.000"}));
    EXPECT_EQ(fields(p, {kTunedSleep, kTunedTimeout, kTunedLines, kTunedRefresh}), (L{"12", "16.500", "300", "16.000"}));
    std::string value;
    ASSERT_TRUE(retrace_panel_save_value(p, &value, &message));
    EXPECT_EQ(value, "12 16.500 300 16.000");
}

// Nothing measured and nothing stored: there is nothing to save, and nothing wrapped is saved.
TEST(RetracePanel, NothingToSave) {
    // Intervals that are far too short or negative must end like a missing one: no value to save,
    // the caller's string left as it was and the reason in the message.
    for (double interval : {0.0, 0.01, -5.0}) {
        RetracePanel p = retrace_panel_make();
        std::string message;
        retrace_panel_determine(&p, interval, 0.0, 480, "KEY", nullptr, &message);
        std::string value = "untouched";
        EXPECT_FALSE(retrace_panel_save_value(p, &value, &message)) << interval;
        EXPECT_EQ(value, "untouched");
        EXPECT_NE(message.find("cannot be saved"), std::string::npos) << message;
    }
}

TEST(RetracePanel, MalformedStoredValueIsReportedAndTheAutomaticValuesStay) {
    RetracePanel p = retrace_panel_make();
    // One number short of the four: sleep, time-out, max. lines and refresh interval. The value is
    // refused as a whole, so its 13 does not reach the Registry column, and the message quotes
    // both the text and the key.
    const std::string stored = "13 17.0 600";
    std::string message;
    retrace_panel_determine(&p, 16.7, 2.5, 600, "KEY", &stored, &message);
    EXPECT_EQ(message, "Invalid default value <13 17.0 600> for Registry Key <KEY>");
    EXPECT_EQ(p.text[kStoredSleep], "None");
    EXPECT_EQ(utility::format_tuning(p.current), "13 17.000 600 16.700");
}

// A check that fails at the refresh interval, then Save: the new sleep and time-out with the
// old interval and max. lines, shown under Registry after the write.
TEST(RetracePanel, SaveAfterAPartlyPassedCheck) {
    RetracePanel p = retrace_panel_make();
    std::string message;
    retrace_panel_determine(&p, 16.7, 2.5, 600, "KEY", nullptr, &message);
    // Validation takes over fields as they pass, not all together at the end. Sleep 12 and
    // time-out 16.5 are accepted, and the interval of 17 is then measured against that new
    // time-out and fails.
    p.text[kTunedSleep] = "12";
    p.text[kTunedTimeout] = "16.5";
    p.text[kTunedRefresh] = "17";
    SoundSchedule sound;
    EXPECT_FALSE(retrace_panel_validate(&p, 600, &sound, &message));
    EXPECT_EQ(message, "Invalid Refresh Interval, must be 12 (sleep time) < a < 16.500 (timeout)");
    // Save builds its text from the values taken over so far, not from the edits: the edit still
    // says 17, yet 16.700 is saved. A failed validation therefore does not mean that nothing has
    // changed.
    std::string value;
    ASSERT_TRUE(retrace_panel_save_value(p, &value, &message));
    EXPECT_EQ(value, "12 16.500 600 16.700");
    // The Registry column is brought up to date by this separate call, to be made after the write,
    // so that it shows what was really stored.
    retrace_panel_saved(&p);
    EXPECT_EQ(fields(p, {kStoredSleep, kStoredTimeout, kStoredLines, kStoredRefresh}), (L{"12", "16.500", "600", "16.700"}));
    // "Use Automatic Values" brings the automatic texts back into the edits.
    retrace_panel_use_automatic(&p);
    EXPECT_EQ(fields(p, {kTunedSleep, kTunedTimeout, kTunedLines, kTunedRefresh}), (L{"13", "17.000", "600", "16.700"}));
    // The earlier failure leaves nothing behind: 13 < 16.7 < 17 holds for the automatic values, so
    // the same check now passes.
    EXPECT_TRUE(retrace_panel_validate(&p, 600, &sound, &message)) << message;
}

TEST(RetracePanel, PercentagesAfterAListing) {
    RetracePanel p = retrace_panel_make();
    retrace_panel_listed(&p, TraceListing{});
    EXPECT_EQ(fields(p, {kTimedOutPct, kMultiplePct, kCertainPct}), (L{"0", "0", "0"})) << "no tick: unchanged";
    // With ticks present the three texts are taken over as they are. The panel neither computes
    // nor reformats them, so 25% and 25.00% stand side by side.
    TraceListing l;
    l.ticks = 4;
    l.timed_out_text = "25%";
    l.marked_text = "0%";
    l.certain_text = "25.00%";
    retrace_panel_listed(&p, l);
    EXPECT_EQ(fields(p, {kTimedOutPct, kMultiplePct, kCertainPct}), (L{"25%", "0%", "25.00%"}));
}

}  // namespace
