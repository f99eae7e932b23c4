// The results table's text: fields quoted as RFC 4180 has them, and read back.
#include <gtest/gtest.h>

#include "runner/output/results_csv.h"
#include "runner/output/time_sources.h"

namespace {

TEST(ResultsCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
    // A comma, a quote or a line break forces quotes around the field, and quotes inside it are
    // doubled. Spaces, a leading plus, UTF-8 bytes and the empty string stay bare.
    const std::pair<std::string, std::string> cases[] = {
        {"+Right Shift", "+Right Shift"}, {"", ""},  {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""}, {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [value, field] : cases) EXPECT_EQ(runner::csv_field(value), field) << value;
}

TEST(ResultsCsv, ReadsWhatItWritesWithEitherLineEnd) {
    runner::CsvRun run;
    run.subject = "3";
    run.subject_id = "K,\"7\"";
    // The line break inside this field must not end the record. It is a lone LF because the second
    // half of the test strips each CR from the text; a CR in here would vanish too and the two
    // parses would differ.
    run.machine = "lab\npc";
    runner::CsvTrial t;
    t.item = "12";
    t.rt = "-523.46";
    t.zillion = true;
    t.events = {{"250.00", "+A"}, {"400.50", "+Left Shift"}};
    const std::string text = runner::csv_header() + runner::csv_rows(run, {t});
    std::vector<std::vector<std::string>> records;
    std::string error;
    ASSERT_TRUE(runner::csv_parse(text, &records, &error)) << error;
    // The header plus one record for each of the trial's two events. Record 2 is the second
    // event's, and it repeats the run's and the trial's own fields, such as the RT.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].size(), runner::kCsvColumnCount);
    EXPECT_EQ(records[2][1], "K,\"7\"");
    EXPECT_EQ(records[2][3], "lab\npc");
    EXPECT_EQ(records[2][11], "-523.46");
    EXPECT_EQ(records[2][20], "2");
    EXPECT_EQ(records[2][22], "+Left Shift");
    // The same with LF line ends.
    std::string lf;
    for (char c : text) {
        if (c != '\r') lf += c;
    }
    std::vector<std::vector<std::string>> again;
    ASSERT_TRUE(runner::csv_parse(lf, &again, &error)) << error;
    EXPECT_EQ(again, records);
}

TEST(ResultsCsv, MalformedTextIsRefusedWithItsLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"a,b\r\n1,\"open\r\n", "line 2: a quoted field is not closed"},
        {"a,b\r\n1,\"x\"y\r\n", "line 2: text after a closing quote"},
        {"a,b\nc,d\n1,x\"y\n", "line 3: a quote inside a field that is not quoted"},
    };
    for (const auto& [text, why] : cases) {
        std::vector<std::vector<std::string>> records;
        std::string error;
        EXPECT_FALSE(runner::csv_parse(text, &records, &error)) << text;
        EXPECT_EQ(error, why);
    }
}

}  // namespace

namespace {

// The table's time-source columns from the names the services give: a modelled display always
// says so, a missing name is never given as a source.
TEST(TimeSources, TheServicesNamesAsTheTableWritesThem) {
    struct Case {
        std::string display;
        bool measured;
        int changes;
        std::string input, sound;
        runner::TimeSources expected;
    };
    // An unmeasured display gets "(modelled)" unless that is already its name: GLX becomes "GLX
    // (modelled)". One change or two add the same suffix. A display that is empty or "none"
    // becomes "unknown", even when flagged as measured; an empty input becomes "the time of
    // reading" and an empty sound "none".
    const Case cases[] = {
        {"kernel (DRM)", true, 0, "kernel (evdev)", "ALSA hw:0,0", {"kernel (DRM)", "kernel (evdev)", "ALSA hw:0,0"}},
        {"modelled", false, 0, "", "sound server, onsets estimated",
         {"modelled", "the time of reading", "sound server, onsets estimated"}},
        {"GLX", false, 0, "kernel (evdev)", "", {"GLX (modelled)", "kernel (evdev)", "none"}},
        {"display server (Present)", true, 1, "kernel (evdev)", "",
         {"display server (Present) (changed during the run)", "kernel (evdev)", "none"}},
        {"modelled", false, 2, "", "", {"modelled (changed during the run)", "the time of reading", "none"}},
        {"none", false, 0, "", "", {"unknown", "the time of reading", "none"}},  // a backend that names none
        {"", true, 0, "", "", {"unknown", "the time of reading", "none"}},
    };
    for (const Case& c : cases) {
        const runner::TimeSources s = runner::time_sources_named(c.display, c.measured, c.changes, c.input, c.sound);
        EXPECT_EQ(s.display, c.expected.display) << c.display;
        EXPECT_EQ(s.input, c.expected.input) << c.display;
        EXPECT_EQ(s.sound, c.expected.sound) << c.display;
    }
}

// A dry run's names are "simulated" for each of its jobs, whatever the services say, until the
// program's defaults are restored.
TEST(TimeSources, ADryRunStaysSimulatedUntilTheDefaultsAreRestored) {
    // Asks for the sources afresh at each call, so every check sees the state left by the step
    // before it.
    auto names = [] {
        const runner::TimeSources& s = runner::run_time_sources();
        return s.display + "|" + s.input + "|" + s.sound;
    };
    // The names are state shared by the whole process, so the test sets its own starting point.
    runner::time_sources_restore_defaults();
    EXPECT_EQ(names(), "unknown|unknown|unknown");
    runner::use_simulated_time_sources();
    // The reset between jobs must not end the dry run.
    runner::time_sources_job_reset();
    EXPECT_EQ(names(), "simulated|simulated|simulated");
    // A real device name is offered here and must not replace "simulated".
    runner::note_run_time_sources("ALSA hw:0,0");
    EXPECT_EQ(names(), "simulated|simulated|simulated");
    runner::time_sources_restore_defaults();
    EXPECT_EQ(names(), "unknown|unknown|unknown");
    // A further job reset shows that the dry run itself has ended: were it still in force,
    // "simulated" could come back here.
    runner::time_sources_job_reset();
    EXPECT_EQ(names(), "unknown|unknown|unknown");
}

}  // namespace
