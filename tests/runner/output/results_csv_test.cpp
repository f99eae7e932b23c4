// The results table's text: fields quoted as RFC 4180 has them, and read back.
#include <gtest/gtest.h>

#include "runner/output/results_csv.h"

namespace {

TEST(ResultsCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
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
