// stimora --check on item files with one kind of item error each (tests/runner/language/
// fixtures/): the message box, the diagnostic list's last line and the exit status.

#include "runner/shell/shell.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The path is built from __FILE__, so fixtures are looked up in the source tree beside this test
// and not next to the built program. The tree has to be present at the path the compiler was
// given.
std::string fixture(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
}

using shell_test::Result;

// Runs the program with --check on one file. The tests read the exit status, the error text as one
// string and the output as a list of lines from the result.
Result check(const std::string& file) { return shell_test::run_stimora({"--check", file}); }

class CheckItems : public test_support::ProgramRunTest {};

// Each fixture is expected to stop with status 1 and a single message, which appears both in the
// error text and in the output.
TEST_F(CheckItems, EveryKindOfItemError) {
    struct Case {
        const char* file;
        const char* box;  // the one message box (without "Error: ")
    };
    // The texts are compared character by character, odd spellings and quotes included, so a
    // reworded message in the program needs the same change here.
    const Case cases[] = {
        {"missing_item_number.itm", "Missing Item Number <+ 2 \"C\" ;>"},
        {"misplaced_start_keyword.itm", "Missplaced keyword <BRANCH> at beginning of item"},
        {"clock_on_without_indicator.itm", "Missing Correct Response indicator in item with Clockon"},
        {"indicator_without_clock_on.itm", "Missing Clockon in item"},
        {"unrecognized_switch.itm", "UNRECOGNIZED SWITCH CHARACTER 'H' (h / * \"D\" ;)"},
        {"unsupported_switch.itm", "VV switch not supported in Stimora"},
        {"parameter_keyword_in_item.itm", "Missplaced parameter keyword <NUMBEROFITEMS> in item"},
        {"comma_after_sound.itm", "Comma Frame Separator cannot be used with Sound Frames"},
        {"counter_frame_duration.itm", "Counter 3 value -1 <= 0, cannot use as frame duration"},
        {"output_without_board.itm", "Output specified with no <InputDevice PIO12> parameter"},
        {"xy_contents.itm", "Invalid <XY> contents <0.5>"},
        {"braces.itm", "{} VM commands found, missmatched quotes maybe?"},
        {"lost_media.itm", "Lost Graphic/Sound Data File \"nosuch.jpg\""},
        {"last_frame_animate.itm", "LAST FRAME CANNOT USE 'A' SWITCH (it should be a blank frame)"},
        {"response_contingent.itm", "Response Contingent frame without Correct Response indicator"},
        {"multiple_media_types.itm", "Cannot have Multiple media types per frame, possible missing frame delimeter"},
        {"missing_quote.itm", "Missing \" in item"},
        {"multiple_texts.itm", "Frame has multiple text segments, possible missing frame delimeter"},
        {"no_media_name.itm", "No media File Name"},
        {"incomplete_item.itm", "INCOMPLETE ITEM"},
        {"multiple_branches.itm", "Multiple branches per item not allowed, use <mwb> instead"},
        {"uninitialized_counter.itm", "Use of uninitialized counter 4, <set> must be used first"},
        {"response_contingent_last_part.itm", "Missing Clockon (*) in the last part of response contingent item 1"},
        {"video_clock_on.itm", "<DVCLOCKON> in a frame without <DIGITALVIDEO>, use * to start the clock"},
        {"multiway_unmapped_button.itm", "Error in multiwaybranch, button \"+Q\" not found on mapped responses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Result r = check(fixture(c.file));
        EXPECT_EQ(r.status, 1);
        // Equality with the whole error text also proves that there was no second message box.
        EXPECT_EQ(r.err, std::string("Error: ") + c.box + "\n");
        // Guards the size() - 2 index below. A failed ASSERT leaves the whole test, so the cases
        // after it do not run.
        ASSERT_GE(r.out.size(), 2u);
        // The message comes directly before the closing JOB ABORTED line.
        EXPECT_EQ(r.out[r.out.size() - 2], c.box);
        EXPECT_EQ(r.out.back(), "JOB ABORTED");
    }
}

// A branch to an absent item is reported differently: no message box, so the error text is empty,
// and the explanation follows JOB ABORTED instead of preceding it. The status is still 1.
TEST_F(CheckItems, MissingBranchDestination) {
    Result r = check(fixture("missing_branch_destination.itm"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out[r.out.size() - 2], "JOB ABORTED");
    EXPECT_EQ(r.out.back(), "Branch destination item number 999 not found in itemfile (branch in item 1)");
}

// A correct file ends with JOB ABORTED too, so that line says nothing about success. Status 0 and
// the empty error text are what tell it from a faulty file.
TEST_F(CheckItems, CorrectFileWithAnImage) {
    Result r = check(fixture("correct.itm"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "JOB ABORTED");
}

}  // namespace
