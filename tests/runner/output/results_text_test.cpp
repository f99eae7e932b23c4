// The texts of the results formats: item lines, headers, file names, the subject counter.
#include "runner/output/results.h"

#include <gtest/gtest.h>

namespace {

using runner::ItemResult;
using runner::ZillionEvent;

// The expected texts use this row of 70 asterisks above and below the data-loss block and above
// each subject line.
const std::string kStars(70, '*');

// The rows fix the column layout: the item number is right-aligned in 6 characters, then come a
// space and the RT right-aligned in 9, so 523.456 at 2 decimals becomes "    523.46". Wider values
// push the line out instead of being cut, and the space still keeps 1234567 apart from 1234567.25.
TEST(AzkItemLine, Table) {
    struct Case {
        const char* name;
        long item;
        double rt;
        int precision;
        bool with_cot;
        // Used only when with_cot is true; a value of 0 is then still printed, as the row with COT
        // and aborted shows.
        double cot;
        bool aborted;
        const char* line;
    };
    const Case cases[] = {
        {"item 12, RT 523.456, 2 decimals", 12, 523.456, 2, false, 0, false, "\n    12    523.46"},
        {"a wrong response is negative", 3, -612.0, 2, false, 0, false, "\n     3   -612.00"},
        {"no response: minus the time-out", 7, -4000.0, 2, false, 0, false, "\n     7  -4000.00"},
        {"an RT of 0 is written like any other", 4, 0.0, 2, false, 0, false, "\n     4      0.00"},
        {"with the clock-on time", 12, 523.456, 2, true, 1234.5, false, "\n    12    523.46   1234.50"},
        {"aborted", 12, 523.456, 2, false, 0, true, "\n    12    523.46 *** ABORTED ***"},
        {"COT and aborted", 2, 1.0, 1, true, 0.0, true, "\n     2       1.0       0.0 *** ABORTED ***"},
        {"no decimals", 123456, 523.5, 0, false, 0, false, "\n123456       524"},
        {"wider than the columns", 1234567, 1234567.25, 2, false, 0, false, "\n1234567 1234567.25"},
        {"15 decimals", 1, 1.5, 15, false, 0, false, "\n     1 1.500000000000000"},
    };
    for (const Case& c : cases) {
        // A null pointer, not a zero time, leaves the COT column out.
        EXPECT_EQ(runner::azk_item_line(c.item, c.rt, c.precision, c.with_cot ? &c.cot : nullptr, c.aborted), c.line)
            << c.name;
    }
}

// Button names as the input devices hold them: identities are the addresses of these texts.
const char kPlusA[] = "+A";
const char kMinusButton0[] = "-Button 0";
const char kPlusEnter[] = "+Enter";

// Event times and clock_on share one time scale, and the writer prints their difference: an event
// at 1523.456 with the clock on at 1000 gives 523.46, and one at 990 gives -10.0. The rt field is
// not set here, so a case that prints it must fill it in.
ItemResult zil_result(double clock_on, std::vector<ZillionEvent> events) {
    ItemResult r;
    r.clock_started = true;
    r.clock_on_ms = clock_on;
    r.events = std::move(events);
    return r;
}

// Fourteen events of 10-character entries (" 100.00,+A" ...) 100 to 113 ms after clock-on.
std::vector<ZillionEvent> fourteen_events() {
    std::vector<ZillionEvent> e;
    // The times run from 5100 to 5113, so a case using them needs its clock-on at 5000 to get
    // three-digit offsets and entries of equal length.
    for (int k = 0; k < 14; ++k) e.push_back({kPlusA, 5000.0 + 100 + k});
    return e;
}

// An item's text comes in three parts. The head holds the item number and any COT, abort mark,
// typed text and single RT; the entries hold the events; the loss block is empty unless the buffer
// filled up. With no events the head itself says so and ends with a full stop.
TEST(ZilItemLine, Table) {
    struct Case {
        const char* name;
        ItemResult result;
        int precision;
        bool with_cot;
        double cot;
        bool typed;
        bool one_response;
        // The number of events at which the loss block appears; it is also the number quoted in
        // that block.
        int capacity;
        runner::ZilItemLine expected;
    };
    ItemResult aborted = zil_result(1000, {});
    aborted.aborted = true;
    ItemResult typed = zil_result(1000, {{kPlusA, 1400}, {kPlusEnter, 1700.25}});
    typed.typed_text = "A";
    // Set by hand to agree with the last event, 1700.25 - 1000, because the head prints this field
    // and not a value worked out from the events.
    typed.rt = 700.25;
    // In the line-break row, twelve entries make 120 characters, which is not over 125, so the
    // thirteenth still joins the line. That makes 130, and the fourteenth starts a new one.
    const Case cases[] = {
        {"no events", zil_result(1000, {}), 2, false, 0, false, false, 100, {"\nItem 5, No Responses.", "", ""}},
        {"no events, with COT and aborted", aborted, 2, true, 250.5, false, false, 100,
         {"\nItem 5, COT 250.50 *** ABORTED ***, No Responses.", "", ""}},
        {"the first entry starts a new line; offsets from clock-on, not divided",
         zil_result(1000, {{kPlusA, 1523.456}, {kMinusButton0, 1600}}), 2, false, 0, false, false, 100,
         {"\nItem 5", "\n 523.46,+A 600.00,-Button 0", ""}},
        {"an event before clock-on is negative", zil_result(1000, {{kPlusA, 990}}), 1, false, 0, false, false, 100,
         {"\nItem 5", "\n -10.0,+A", ""}},
        {"typed text and the one response RT", typed, 2, false, 0, true, true, 100,
         {"\nItem 5, (A), 700.25", "\n 400.00,+A 700.25,+Enter", ""}},
        {"a break once the line holds more than 125 characters", zil_result(5000, fourteen_events()), 2, false, 0,
         false, false, 100,
         {"\nItem 5",
          "\n 100.00,+A 101.00,+A 102.00,+A 103.00,+A 104.00,+A 105.00,+A 106.00,+A 107.00,+A 108.00,+A 109.00,+A"
          " 110.00,+A 111.00,+A 112.00,+A\n 113.00,+A",
          ""}},
        {"a full buffer adds the data-loss block", zil_result(0, {{kPlusA, 1}, {kPlusA, 2}, {kPlusA, 3}}), 0, false,
         0, false, false, 3,
         {"\nItem 5", "\n 1,+A 2,+A 3,+A",
          "\n" + kStars + "\nTHERE WERE MORE THAN 3 EVENTS, DATA LOSS WILL HAVE OCCURED\n" + kStars}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner::ZilItemLine got = runner::zil_item_line(5, c.result, c.precision, c.with_cot ? &c.cot : nullptr,
                                                        c.typed, c.one_response, c.capacity);
        // The parts are compared one by one so that a failure shows which of them differs.
        EXPECT_EQ(got.head, c.expected.head);
        EXPECT_EQ(got.entries, c.expected.entries);
        EXPECT_EQ(got.loss_block, c.expected.loss_block);
    }
}

// Pins the boundary: a count equal to the capacity already brings the block, while one event fewer
// leaves it empty.
TEST(ZilItemLine, HundredEventsAtTheDefaultCapacityNameHundred) {
    std::vector<ZillionEvent> events(100, ZillionEvent{kPlusA, 10.0});
    runner::ZilItemLine got = runner::zil_item_line(1, zil_result(0, events), 2, nullptr, false, false, 100);
    EXPECT_EQ(got.loss_block, "\n" + kStars + "\nTHERE WERE MORE THAN 100 EVENTS, DATA LOSS WILL HAVE OCCURED\n" + kStars);
    got = runner::zil_item_line(1, zil_result(0, std::vector<ZillionEvent>(99, ZillionEvent{kPlusA, 10.0})), 2,
                                nullptr, false, false, 100);
    EXPECT_EQ(got.loss_block, "");
}

// The other texts in these tests are built with bare line feeds; this conversion supplies the
// carriage returns, also for two line feeds in a row.
TEST(Crlf, EveryLineFeedGetsItsCarriageReturn) {
    EXPECT_EQ(runner::crlf("\nItem 1\n\nx"), "\r\nItem 1\r\n\r\nx");
    EXPECT_EQ(runner::crlf("no breaks"), "no breaks");
    // Long texts with many line feeds grow as much as they need.
    std::string many(2000, '\n');
    EXPECT_EQ(runner::crlf(many).size(), 4000u);
}

// Only the last extension of the last path component is replaced, so the dot in the folder
// "exp.v2" stays and "words.list.rtf" keeps ".list". A leading dot starts a name, not an
// extension. A path that names no file, such as one ending in a slash or "..", gives an empty
// string.
TEST(ResultsFileName, Table) {
    struct Case {
        const char* item_path;
        int format;
        const char* name;
    };
    const std::string deep = "/lab/" + std::string(150, 'd') + "/exp.rtf";
    const Case cases[] = {
        {"words.list.rtf", runner::kFormatAzk, "words.list.azk"},
        {"/lab/exp/words.rtf", runner::kFormatZillion, "/lab/exp/words.zil"},
        {"/data/exp.v2/words", runner::kFormatAzk, "/data/exp.v2/words.azk"},
        {"./exp.v2/words", runner::kFormatAzk, "./exp.v2/words.azk"},
        {"/lab/.hidden", runner::kFormatAzk, "/lab/.hidden.azk"},
        {"exp.", runner::kFormatAzk, "exp.azk"},
        {"/lab/exp/", runner::kFormatAzk, ""},
        {"", runner::kFormatAzk, ""},
        {"/lab/..", runner::kFormatAzk, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::results_file_name(c.item_path, c.format), c.name) << c.item_path;
    // A long path is never cut: the name stays in the item file's folder.
    EXPECT_EQ(runner::results_file_name(deep, runner::kFormatAzk), "/lab/" + std::string(150, 'd') + "/exp.azk");
}

TEST(RunHeader, Table) {
    const runner::RunStamp when{2024, 5, 6, 13, 4, 5};
    struct Case {
        const char* name;
        const char* id;
        bool azk;
        bool cot;
        std::string text;
    };
    // The date is written month first, so 6 May appears as 05/06, and 1000/60 ms is rounded to
    // 16.67.
    const std::string subject = "\n" + kStars + "\nSubject 7, 05/06/2024 13:04:05 on LAB-PC, refresh 16.67ms";
    // The last row asks for COT and still gets no column heading, since headings belong to the azk
    // format alone. An empty ID drops the whole ", ID" part.
    const Case cases[] = {
        {"azk with an ID", "S01", true, false, subject + ", ID S01\n  Item       RT"},
        {"azk with COT, no ID", "", true, true, subject + "\n  Item       RT       COT"},
        {"zil has no column heading", "S01", false, true, subject + ", ID S01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runner::run_header(7, when, "LAB-PC", 1000.0 / 60.0, c.id, c.azk, c.cot), c.text) << c.name;
    }
    EXPECT_EQ(runner::results_file_header("LAB-PC"),
              "\nSubjects incorporated to date: 001\nData file started on machine LAB-PC\n");
}

// Counting on works up to 999: 998 gives 999, but 999 gives 0, the result for every row that has
// no next number.
TEST(NextSubjectNumber, Table) {
    struct Case {
        runner::SubjectCounter counter;
        int next;
    };
    const Case cases[] = {
        {{true, 30, 3, 1}, 2},
        {{true, 30, 3, 998}, 999},
        {{true, 30, 3, 999}, 0},
        {{true, 30, 4, 1234}, 0},
        {{false, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::next_subject_number(c.counter), c.next) << c.counter.value;
}

// The first try carries no suffix; the try number is appended from 2 on, which keeps names made in
// the same second apart.
TEST(KeptSpoolName, DateTimeThenTry) {
    const runner::RunStamp when{2024, 5, 6, 13, 4, 5};
    EXPECT_EQ(runner::kept_spool_name(when, 1), "job1-20240506-130405.zil");
    EXPECT_EQ(runner::kept_spool_name(when, 2), "job1-20240506-130405-2.zil");
}

}  // namespace
