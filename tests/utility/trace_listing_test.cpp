// The retrace listing, from rings written as the retrace thread writes them.
#include <gtest/gtest.h>

#include <vector>

#include "core/retrace.h"
#include "utility/retrace_tune.h"

namespace {

// The retrace thread's writes: pre-increment, wrap at the ring's end; nine entries per tick.
struct Ring {
    std::vector<double> e = std::vector<double>(core::kTraceEntries, 0.0);
    int index = 0;
    Ring() { e[0] = -99.0; }
    void put(double v) {
        if (++index == core::kTraceEntries) index = 0;
        e[size_t(index)] = v;
    }
    // A tick whose iteration began at start: it slept `slept` of `asked`, and ended with outcome.
    void tick(double start, double outcome, double slept = 13.02, double asked = 13, double elapsed = 16.5) {
        put(0.01);            // longest status query
        put(-2.0);
        put(start + elapsed); // published tick time
        put(elapsed);
        put(outcome);
        put(asked);
        put(slept);
        put(start);
        put(-1.0);
    }
    utility::TraceListing list(int32_t ticks) const {
        return utility::list_retraces(e.data(), int(e.size()), index, ticks);
    }
};

TEST(TraceListing, FoundTicksListedInTimeOrderWithoutTheTwoOldest) {
    Ring r;
    for (int i = 0; i < 4; ++i) r.tick(100.0 + 16.67 * i, -3.0);
    utility::TraceListing l = r.list(4);
    ASSERT_EQ(l.lines.size(), 2u);
    EXPECT_EQ(l.lines[0], "  133.34 vsync 3, slept for 13.02 (13), found after 16.50, occured at 149.84, lost time 0.01");
    EXPECT_EQ(l.lines[1], "  150.01 vsync 4, slept for 13.02 (13), found after 16.50, occured at 166.51, lost time 0.01");
    EXPECT_EQ(l.ticks, 4);
    EXPECT_EQ(l.timed_out_text, "0%");
    EXPECT_EQ(l.marked_text, "0%");
    EXPECT_EQ(l.certain_text, "0.00%");
}

TEST(TraceListing, MarksOfMisses) {
    struct Case {
        const char* name;
        std::vector<double> outcomes;  // oldest first
        std::vector<std::string> ends; // how each listed line ends (oldest first)
        const char* timed_out;
        const char* marked;
        const char* certain;
    } cases[] = {
        // A time-out after a time-out: the newer line gets " ***".
        {"-4 after -4", {-3, -4, -4, -3, -3}, {"0.01 ***", "0.01", "0.01"}, "40%", "20%", "0.00%"},
        // A single time-out is not marked.
        {"single -4", {-3, -3, -4, -3, -3}, {"0.01", "0.01", "0.01"}, "20%", "0%", "0.00%"},
        // A certain miss marks the line after it with " ######".
        {"-5", {-3, -5, -3, -3, -3}, {"0.01 ######", "0.01", "0.01"}, "20%", "20%", "20.00%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring r;
        for (size_t i = 0; i < c.outcomes.size(); ++i) r.tick(100.0 + 16.67 * double(i), c.outcomes[i]);
        utility::TraceListing l = r.list(int32_t(c.outcomes.size()));
        ASSERT_EQ(l.lines.size(), c.ends.size());
        for (size_t i = 0; i < c.ends.size(); ++i) {
            const std::string& line = l.lines[i];
            EXPECT_EQ(line.substr(line.size() - c.ends[i].size()), c.ends[i]) << line;
            if (c.ends[i] == "0.01") {
                EXPECT_EQ(line.find('*'), std::string::npos) << line;
            }
        }
        EXPECT_EQ(l.timed_out_text, c.timed_out);
        EXPECT_EQ(l.marked_text, c.marked);
        EXPECT_EQ(l.certain_text, c.certain);
    }
    Ring r;
    r.tick(100.0, -3.0);
    r.tick(116.67, -4.0);
    r.tick(133.34, -4.0);
    r.tick(150.01, -3.0);
    EXPECT_NE(r.list(4).lines[0].find(", timeout after 16.50, occured at"), std::string::npos) << r.list(4).lines[0];
}

// A ring written past its end has no start marker left: the walk stops after one ring's worth
// (320 ticks exactly, as a tick is nine entries).
TEST(TraceListing, WrappedRing) {
    Ring r;
    for (int i = 0; i < 400; ++i) r.tick(100.0 + 16.67 * i, i == 390 ? -4.0 : -3.0);
    utility::TraceListing l = r.list(400);
    EXPECT_EQ(l.ticks, 320);
    EXPECT_EQ(l.lines.size(), 318u);
    EXPECT_EQ(l.timed_out, 1);
    EXPECT_EQ(l.timed_out_text, "0%");
    EXPECT_EQ(l.certain_text, "0.00%");
    // The newest line is tick 400, the oldest listed tick 83.
    EXPECT_NE(l.lines.back().find(" vsync 400,"), std::string::npos) << l.lines.back();
    EXPECT_NE(l.lines.front().find(" vsync 83,"), std::string::npos) << l.lines.front();
}

TEST(TraceListing, FewTicks) {
    Ring empty;
    utility::TraceListing none = empty.list(0);
    EXPECT_EQ(none.ticks, 0);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.timed_out_text, "") << "no tick met: the percentages stay as they were";

    for (int n : {1, 2}) {
        Ring r;
        for (int i = 0; i < n; ++i) r.tick(100.0 + 16.67 * i, -4.0);
        utility::TraceListing l = r.list(n);
        EXPECT_TRUE(l.lines.empty()) << n;
        EXPECT_EQ(l.ticks, n);
        EXPECT_EQ(l.timed_out_text, "100%") << n;
    }
}

// A reset written while a tick was half appended leaves its tail after the marker: the walk
// stops at the marker and lists nothing of it.
TEST(TraceListing, TickCutByAReset) {
    Ring r;
    r.put(-2.0);
    r.put(116.0);
    r.put(16.0);
    r.put(-3.0);
    r.put(13.0);
    r.put(13.1);
    r.put(100.0);
    r.put(-1.0);
    for (int i = 1; i <= 3; ++i) r.tick(100.0 + 16.67 * i, -3.0);
    utility::TraceListing l = r.list(4);
    EXPECT_EQ(l.ticks, 4);
    ASSERT_EQ(l.lines.size(), 2u);
    std::vector<utility::RetraceTestResult::Tick> ticks = utility::trace_ticks(r.e.data(), int(r.e.size()), r.index);
    ASSERT_EQ(ticks.size(), 3u) << "the cut tick is not complete";
    EXPECT_DOUBLE_EQ(ticks[0].start_ms, 116.67);
    EXPECT_DOUBLE_EQ(ticks[0].slept_ms, 13.02);
    EXPECT_DOUBLE_EQ(ticks[0].requested_ms, 13.0);
    EXPECT_EQ(ticks[0].outcome, -3);
}

}  // namespace
