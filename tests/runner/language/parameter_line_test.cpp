/*
 * Checks how a job's parameter line is turned into settings, diagnostic lines and calls on the
 * job's services. In the fixture tests a text goes through the parser, and the results are then
 * read from the shared job settings, the diagnostic log and the lists a recording fake has filled.
 * Settings, log, document tables, counters and the installed services are global, so the fixtures
 * reset them and unhook the fake before it is destroyed. Further tests try the colour, multiplier
 * and button name helpers with plain tables. The last group runs on the built-in services, whose
 * devices must be released between runs.
 */
#include "runner/language/job_record.h"
#include "runner/language/parameter_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sim.h"
#include "runner/language/counters.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/prep/document_tables.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "tests/support/sim_fixture.h"

namespace runner {
namespace {

// Compares without regard to case. The sizes are compared first because this form of std::equal
// takes no end for the second range and would read past a shorter b.
bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

// Input side, voice key, test mode and boxes, recorded. The keyboard it sets up has the keys
// the zillion keywords use and the three default response keys.
class FakeServices : public JobServices {
public:
    // Switches a test sets before parsing to choose which service call fails; with the defaults
    // the keyboard is found and the zillion table is granted.
    bool keyboard_available = true;
    bool digital_output = false;
    bool zillion_alloc_ok = true;
    int devices = 0;
    // A deque, because push_back leaves the strings already in it where they are. In a vector,
    // growth could move them, and a ButtonId handed out earlier would then point at nothing valid.
    std::deque<std::string> buttons;  // addresses are the identities
    std::vector<std::string> device_calls;
    // Keeps the mapping calls in order with the name exactly as it was passed in, uncleaned.
    // Unmapping does not shrink this list; it is recorded separately, so a test sees the complete
    // sequence of both.
    std::vector<std::pair<int, std::string>> mapped;
    std::vector<std::pair<int, std::string>> unmapped;  // name "" for a whole list
    std::vector<std::pair<int, std::string>> looking_time;
    std::vector<uint32_t> outputs;
    std::vector<int> voice_timeouts;
    std::vector<int> sleeps;
    std::vector<std::string> calls;  // test-mode calls, in order
    std::vector<std::string> boxes;  // "caption: text"
    int zillion_count = 0;

    void add_keyboard() {
        // The order here is not checked by lookups, which search by name; the order of mapped keys
        // in the tests comes from the parser. The names all start with "+", so a "-" name is never
        // found in the fake.
        for (char c = 'A'; c <= 'Z'; ++c) buttons.push_back(std::string("+") + c);
        for (char c = '0'; c <= '9'; ++c) buttons.push_back(std::string("+") + c);
        for (const char* k : {"+Delete", "+Backspace", "+Numpad .", "+Right Arrow", "+Space", "+Enter",
                              "+Left Shift", "+Right Shift"})
            buttons.push_back(k);
    }

    // Accepts the bare word KEYBOARD in any case and fails for everything else with the message
    // the tests look for. A second successful call would append a second set of keys, and lookups
    // would keep returning the first.
    bool setup_input_device(const std::string& text) override {
        device_calls.push_back(text);
        if (same_text(text, "KEYBOARD") && keyboard_available) {
            add_keyboard();
            ++devices;
            return true;
        }
        diag_print("Input Device <%s> selection failed", text.c_str());
        return false;
    }
    int input_device_count() override { return devices; }
    // Cleans the wanted name, then returns the address of the stored text. Two lookups of one key,
    // such as "+a" and "+A", therefore give the same pointer, and its text is the stored spelling
    // "+A".
    ButtonId find_button(const std::string& name) override {
        const std::string clean = clean_button_name(name);
        for (const std::string& b : buttons) {
            if (same_text(b, clean)) return b.c_str();
        }
        return nullptr;
    }
    bool has_digital_output() override { return digital_output; }
    void write_output(uint32_t v) override { outputs.push_back(v); }
    void release_input() override {}
    bool map_button(ButtonList list, const std::string& name) override {
        // An unknown name is refused before anything is recorded, so mapped holds only keys that
        // existed at the moment of the call. This is what makes mapping before <id> fail.
        if (!find_button(name)) {
            diag_print("Button name <%s> not found on input devices", name.c_str());
            return false;
        }
        mapped.push_back({list, name});
        return true;
    }
    void unmap_list(ButtonList list) override { unmapped.push_back({list, ""}); }
    void unmap_button(ButtonList list, const std::string& name) override { unmapped.push_back({list, name}); }
    // Resolves the recorded names again on each call. Entries passed to the unmap calls are still
    // included, because those calls only log.
    std::vector<ButtonId> list_buttons(ButtonList list) override {
        std::vector<ButtonId> out;
        for (const auto& m : mapped)
            if (m.first == list) out.push_back(find_button(m.second));
        return out;
    }
    bool add_looking_time(int counter, const std::string& name) override {
        looking_time.push_back({counter, name});
        return true;
    }
    bool allocate_zillion_table(int count) override {
        // The count is stored even when the allocation is set to fail, so the requested size can
        // be checked in both cases.
        zillion_count = count;
        return zillion_alloc_ok;
    }
    bool voice_key_timeout_changed(int ms) override {
        voice_timeouts.push_back(ms);
        return true;
    }
    // Writes to the same list as clear and sleep, which lets a test check the order between the
    // three and not just that each took place.
    void print_test_mode_results() override { calls.push_back("print"); }
    void clear_test_mode_stats() override { calls.push_back("clear"); }
    void sleep_ms(int ms) override {
        sleeps.push_back(ms);
        calls.push_back("sleep");
    }
    // Answers at once with kOk, so an error path that shows a box runs on to its end and the test
    // can read caption and text afterwards.
    int message_box(const std::string& text, const std::string& caption) override {
        boxes.push_back(caption + ": " + text);
        return platform::kOk;
    }
};

// Runs the parser with the fake in place of real devices. The fake is a member, so each test gets
// a new one, and the global pointer to it is valid only from SetUp to TearDown.
class ParameterLineTest : public SimTest {
protected:
    FakeServices fake;

    void SetUp() override {
        // The simulated platform is started before the rest of the setup. Document tables and
        // settings are then put back to their initial state, because the font and size defaults
        // can come from the document.
        start();
        set_job_services(&fake);
        diag_clear();
        document_tables() = DocumentTables{};
        reset_job_settings();
    }
    void TearDown() override {
        // The global pointer is cleared while the fake still exists; the member is destroyed after
        // TearDown, and a pointer left behind would dangle.
        set_job_services(nullptr);
        set_job_state(JOB_STOPPED);
        SimTest::TearDown();
    }

    // A fresh world for one case of a table.
    void fresh() {
        // Assigns into the existing object, so the address given to set_job_services stays right.
        // Button identities from before are gone after this, and switches such as digital_output
        // are back at their defaults, so a case must set them after this call. Settings and
        // document tables are not touched here.
        fake = FakeServices{};
        diag_clear();
        sim::clear_message_boxes();
        set_job_state(JOB_STOPPED);
    }

    // Runs one pass over the text, passed as a begin and end pointer. The read position comes back
    // as an offset, not a pointer, so it can still be used when the text was a temporary. If the
    // parser sets no position, the offset is npos.
    bool parse(const std::string& text, size_t* cursor = nullptr) {
        const char* c = nullptr;
        bool ok = parse_parameter_line(text.data(), text.data() + text.size(), &c);
        if (cursor) *cursor = c ? static_cast<size_t>(c - text.data()) : std::string::npos;
        return ok;
    }

    // Looks for the whole line, letter for letter; a message that only contains the wanted text
    // does not count.
    static bool has_line(const std::string& line) {
        std::vector<std::string> lines = diag_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Joins the log into one string for failure messages, with brackets that show where each line
    // starts and ends.
    static std::string all_lines() {
        std::string s;
        for (const std::string& l : diag_lines()) s += "[" + l + "] ";
        return s;
    }
};

// Starts with a line feed, which ends the parameter line, and carries one item. Without the item,
// a correct parameter line would still be refused with "Item file is empty".
const char* const kItem = "\n+1 \"A\" / * \"B\" ;";

// One row of the big table. The text is an owned string because most rows are put together with
// the item at run time. A null check means that only the result and the diagnostic line matter.
struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    std::string line;  // a diagnostic line that must be there ("" none)
    std::function<void(const JobSettings&)> check;
};

std::vector<ParseCase> parse_cases() {
    const std::string item = kItem;
    return {
        {"letter forms and defaults", "<azk> <cr> <fd 30> <vm 640 480 480 8 0>" + item, true, "",
         [](const JobSettings& s) {
             // Only the format, the continuous run flag, the frame duration and the video mode are
             // named in this line. Values such as the time-out of 4000, clock units of 1 and the
             // zillion limit of 100 must come from the defaults.
             EXPECT_EQ(s.response_format, kFormatAzk);
             EXPECT_EQ(s.job_flags, kFlagContinuousRun);
             EXPECT_EQ(s.default_frame_duration, 30);
             EXPECT_EQ(s.video_mode.width, 640);
             EXPECT_EQ(s.delay, 48);
             EXPECT_EQ(s.timeout_ms, 4000);
             EXPECT_EQ(s.clock_units, 1);
             EXPECT_EQ(s.input_kinds, 7u);
             EXPECT_EQ(s.background_color, 0xFEFEFEu);
             EXPECT_EQ(s.zillion_limit, 100);
         }},
        {"bare letters", "N 20 D 0" + item, true, "",
         [](const JobSettings& s) {
             EXPECT_EQ(s.number_of_items, 20);
             // The bare letter form gives the size of the number plus 2: "D 0" gives 2 here, and
             // "D -3" in the next row gives 5. It does not switch counting to the request.
             EXPECT_EQ(s.delay, 2);
             EXPECT_FALSE(s.delay_from_request);
         }},
        {"negative bare delay", "D -3" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.delay, 5); }},
        {"delay keyword counts from the request", "<D 5>" + item, true, "",
         [](const JobSettings& s) {
             // The keyword takes the number as it is, 5 and not 7, and turns on counting from the
             // request. An empty <d> behaves like the letter form with 0: the delay is 2 and the
             // switch stays off.
             EXPECT_EQ(s.delay, 5);
             EXPECT_TRUE(s.delay_from_request);
         }},
        {"empty delay keyword is 0", "<d>" + item, true, "",
         [](const JobSettings& s) {
             EXPECT_EQ(s.delay, 2);
             EXPECT_FALSE(s.delay_from_request);
         }},
        {"empty timeout keyword is refused", "<t>" + item, false,
         "Missing value for <TIMEOUT>, give the time-out in milliseconds",
         [](const JobSettings& s) { EXPECT_EQ(s.timeout_ms, 4000); }},
        {"a title is read as letters", "Title" + item, false, "No L parameter in Stimora",
         [](const JobSettings& s) { EXPECT_EQ(s.timeout_ms, 4000); }},
        {"letter numbers do not cross the line end", "<ep>T\n5 <eop>" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.timeout_ms, 4000); }},
        {"extended parameters over several lines", "<ep> <zil>\n<fd 30>\r\nN 3\n<eop>" + item, true, "",
         [](const JobSettings& s) {
             // Between <ep> and <eop> line ends do not finish the parameters, whether written as
             // LF or CR LF, and both keywords and bare letters are accepted on the later lines.
             EXPECT_EQ(s.response_format, kFormatZillion);
             EXPECT_EQ(s.default_frame_duration, 30);
             EXPECT_EQ(s.number_of_items, 3);
         }},
        {"extended parameters without an end", "<ep> <azk>\n<fd 30>\n+1 \"A\" ;", false,
         "Missing <endparameters> keyword", nullptr},
        {"one line", "<azk> <fd 30>", false, "Item file is empty", nullptr},
        {"one line and its line end", "<azk> <fd 30>\r\n", false, "Item file is empty", nullptr},
        {"keyword cut by the end", "<azk> <fd 30", false, "End of input reached parsing keyword", nullptr},
        {"red writing colour", "<wc 255000000>" + item, true, "",
         [](const JobSettings& s) {
             // The decimal number is read as three groups of three digits, red first. 255000000
             // has red 255, which lands in the lowest byte, while plain 255 is blue and lands in
             // the highest of the three bytes.
             EXPECT_EQ(s.writing_color, 0x0000FFu);
             EXPECT_TRUE(s.job_flags & kFlagRtfColorOverride);
         }},
        {"blue writing colour by letter", "W 255" + item, true, "",
         [](const JobSettings& s) {
             EXPECT_EQ(s.writing_color, 0xFF0000u);
             EXPECT_TRUE(s.job_flags & kFlagRtfColorOverride);
         }},
        {"white background", "<dbgc 255255255>" + item, true, "",
         [](const JobSettings& s) {
             EXPECT_EQ(s.background_color, 0xFFFFFFu);
             // Only the writing colour sets the override flag; changing the background must leave
             // it clear.
             EXPECT_FALSE(s.job_flags & kFlagRtfColorOverride);
         }},
        {"one font multiplier", "<fm 1.5>" + item, true, "",
         [](const JobSettings& s) {
             // A single number goes to the second member, and the first keeps its default of 0.
             // With two numbers, as in the next row, they fill first and second in order.
             EXPECT_FLOAT_EQ(s.font_multipliers.first, 0.0f);
             EXPECT_FLOAT_EQ(s.font_multipliers.second, 1.5f);
         }},
        {"two font multipliers", "<fm 0.5,2>" + item, true, "",
         [](const JobSettings& s) {
             EXPECT_FLOAT_EQ(s.font_multipliers.first, 0.5f);
             EXPECT_FLOAT_EQ(s.font_multipliers.second, 2.0f);
         }},
        {"bitmap multipliers with a word between", "<dbm 0.5 x 2>" + item, true, "",
         [](const JobSettings& s) {
             // Whatever stands between two numbers is skipped, so the "x" does not spoil the pair.
             EXPECT_FLOAT_EQ(s.bmp_multipliers.first, 0.5f);
             EXPECT_FLOAT_EQ(s.bmp_multipliers.second, 2.0f);
         }},
        {"one response without zillion", "<zor>" + item, false,
         "Job not in Zillion mode for <ZOR> (need <ZIL> parameter)", nullptr},
        {"one response off without zillion", "<zor 0>" + item, true, "",
         [](const JobSettings& s) { EXPECT_FALSE(s.job_flags & kFlagZillionOneResponse); }},
        {"one response in zillion", "<zil 5> <zor>" + item, true, "",
         [](const JobSettings& s) {
             // <zor> is accepted because <zil 5> has put the job in zillion mode. Without it <zor>
             // is refused, yet <zor 0> passes, since switching the option off needs no zillion
             // mode.
             EXPECT_TRUE(s.job_flags & kFlagZillionOneResponse);
             EXPECT_EQ(s.zillion_limit, 5);
         }},
        {"typed responses without zillion", "<zek>" + item, false,
         "Job not in Zillion mode for <ZEK> (need <ZIL> parameter)", nullptr},
        {"two video mode numbers", "<vm 800 600>" + item, false, "Invalid Video Mode <800 600>", nullptr},
        {"video mode with commas", "<vm 800,600,600,32,0>" + item, true, "",
         [](const JobSettings& s) {
             // A video mode needs five numbers, separated all by commas or all by blanks. Two
             // numbers are refused, and so is a mixture such as "800,600 600 32 0".
             EXPECT_EQ(s.video_mode.width, 800);
             EXPECT_EQ(s.video_mode.shown_lines, 600);
             EXPECT_EQ(s.video_mode.mode_height, 600);
             EXPECT_EQ(s.video_mode.bits_per_pixel, 32);
             EXPECT_EQ(s.video_mode.refresh_hz, 0);
         }},
        {"video mode with blanks", "<vm 800 600 600 32 75>" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.video_mode.refresh_hz, 75); }},
        {"video mode mixing both", "<vm 800,600 600 32 0>" + item, false, "Invalid Video Mode <800,600 600 32 0>",
         nullptr},
        {"octal display method stops at 9", "M 19" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.job_flags, 1u); }},
        {"octal method keywords", "<mdsp 17> <moi 37>" + item, true, "",
         [](const JobSettings& s) {
             // The digits are octal: 17 means 15 and 37 means 31. In the row before, "M 19" stops
             // at the 9, which is no octal digit, and leaves just 1.
             EXPECT_EQ(s.job_flags, 017u);
             EXPECT_EQ(s.input_kinds, 037u);
         }},
        {"flag keywords set and clear", "M 3 <nfb 0> <ntl> <minsleep 1>" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.job_flags, kFlagCorrectFeedbackOnly | kFlagNoTimeLimit | kFlagMinimumSleep); }},
        {"input kind keywords", "<req 0> <vox>" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.input_kinds, kInputNegative | kInputPositive | kInputVoiceKey); }},
        {"time-critical frames", "#" + item, true, "",
         [](const JobSettings& s) { EXPECT_TRUE(s.time_critical_frames); }},
        {"binary format", "<dtp>" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.response_format, kFormatBinary); }},
        {"scrambling keywords are skipped", "<scramble 1> <g 2> <ss 7> <vg 1>" + item, true, "", nullptr},
        {"item keyword", "<x 5>" + item, false, "Missplaced keyword <XPOSITION> in parameter line", nullptr},
        {"multiscrambling keyword", "<msg 1>" + item, false, "Missplaced keyword <MULTISCRAMBLEG> in parameter line",
         nullptr},
        {"oversize", "<os 1, 2,3 ,4>" + item, true, "",
         [](const JobSettings& s) {
             // Commas are required here, but blanks around them do no harm. The same four numbers
             // with blanks alone are refused in the next row.
             EXPECT_EQ(s.oversize.left, 1);
             EXPECT_EQ(s.oversize.bottom, 4);
         }},
        {"oversize without commas", "<os 1 2 3 4>" + item, false, "Invalid OverSize specification <1 2 3 4>", nullptr},
        {"chain target cleaned", "<chain \"{\\b next}\">" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.chain_target, "next"); }},
        {"clear feedback", "<clfb>" + item, true, "",
         [](const JobSettings& s) {
             // The feedback texts become empty strings, and the flag for no feedback time is set
             // as well.
             EXPECT_EQ(s.correct_feedback, "");
             EXPECT_EQ(s.too_late_feedback, "");
             EXPECT_TRUE(s.job_flags & kFlagNoFeedbackTime);
         }},
        {"safe mode note", "<safemode 2>" + item, true, "Job is running in SAFEMODE 2",
         [](const JobSettings& s) { EXPECT_EQ(s.safe_mode, 2); }},
        {"looking time without a comma", "<lt 3 +A>" + item, false, "Missing comma in LOOKINGTIME keyword <3 +A>",
         nullptr},
        {"comment keyword", "<rem anything at all> <! more>" + item, true, "", nullptr},

        // Values that would divide by zero or overflow later are refused.
        {"clock units 0", "<cu 0>" + item, false, "Invalid value 0 for <CLOCKUNITS>, must be 1 or more", nullptr},
        {"clock units empty", "<cu>" + item, false, "Invalid value 0 for <CLOCKUNITS>, must be 1 or more", nullptr},
        {"clock units letter", "C0" + item, false, "Invalid value 0 for <CLOCKUNITS>, must be 1 or more", nullptr},
        {"clock units negative", "C -5" + item, false, "Invalid value -5 for <CLOCKUNITS>, must be 1 or more",
         nullptr},
        {"clock units 10", "<cu 10>" + item, true, "", [](const JobSettings& s) { EXPECT_EQ(s.clock_units, 10); }},
        {"zillion limit negative", "<zil -1>" + item, false,
         "Invalid value -1 for <ZILLIONRESPONSES>, must be 0 or more", nullptr},
        {"zillion limit 0 keeps 100", "<zil 0>" + item, true, "",
         [](const JobSettings& s) {
             // Zero is not an error: the limit keeps its default of 100 and the job still changes
             // to the zillion format. Only negative limits are refused.
             EXPECT_EQ(s.zillion_limit, 100);
             EXPECT_EQ(s.response_format, kFormatZillion);
         }},
        {"feedback precision too large", "<fbp 16>" + item, false,
         "Invalid value 16 for <FEEDBACKPRECISION>, must be 0 to 15", nullptr},
        {"output precision negative", "<ofp -1>" + item, false,
         "Invalid value -1 for <OUTPUTFILEPRECISION>, must be 0 to 15", nullptr},
        {"precisions at their limits", "<fbp 15> <ofp 0>" + item, true, "",
         [](const JobSettings& s) {
             // Both ends of the allowed range 0 to 15 are accepted; the rows before try the
             // nearest values outside it, 16 and -1.
             EXPECT_EQ(s.feedback_precision, 15);
             EXPECT_EQ(s.output_file_precision, 0);
         }},
        {"timeout negative", "<t -1>" + item, false, "Invalid value -1 for <TIMEOUT>, must be 0 or more", nullptr},
        {"timeout letter negative", "T-20" + item, false, "Invalid value -20 for <TIMEOUT>, must be 0 or more",
         nullptr},
        {"feedback duration negative", "<fbd -5>" + item, false,
         "Invalid value -5 for <FEEDBACKDURATION>, must be 0 or more", nullptr},
        {"feedback duration 0", "<fbd 0>" + item, true, "",
         [](const JobSettings& s) { EXPECT_EQ(s.feedback_duration, 0); }},
        {"frame duration negative", "<fd -5>" + item, false, "Invalid value -5 for <FRAMEDURATION>, must be 0 or more",
         nullptr},
        {"default frame duration negative", "<dfd -1>" + item, false,
         "Invalid value -1 for <FRAMEDURATION>, must be 0 or more", nullptr},
        {"frame duration letter negative", "F-30" + item, false,
         "Invalid value -30 for <FRAMEDURATION>, must be 0 or more", nullptr},
        {"huge letter numbers saturate", "N 99999999999999 D -2147483648" + item, true, "",
         [](const JobSettings& s) {
             // Numbers too large for a 32-bit int stop at 2147483647 and do not wrap. For the
             // delay, both the size of -2147483648 and the added 2 would go past that limit.
             EXPECT_EQ(s.number_of_items, 2147483647);
             EXPECT_EQ(s.delay, 2147483647);
         }},
    };
}

TEST_F(ParameterLineTest, CasesTable) {
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        // Clears the log and the fake before each row; otherwise a message from an earlier row
        // could satisfy this row's line check.
        fresh();
        EXPECT_EQ(parse(c.text), c.ok) << all_lines();
        if (!c.line.empty()) {
            EXPECT_TRUE(has_line(c.line)) << all_lines();
        }
        // Runs after a refused line too. That is how rows such as the empty time-out show that the
        // old value of 4000 was kept.
        if (c.check) c.check(job_settings());
    }
}

// Where the items begin.
TEST_F(ParameterLineTest, ReadCursor) {
    // The cursor is an offset into text. In the first row <azk> fills 0 to 4 and the line feed is
    // at 5, so the item starts at 6; in the third row <eop> fills 10 to 14, which gives 15.
    struct Case {
        std::string text;
        size_t cursor;
    };
    const std::vector<Case> cases = {
        {"<azk>\n+1 \"A\" ;", 6},
        {"<azk>\r\n+1 \"A\" ;", 6},         // just after the CR; item reading skips the LF
        {"<ep><azk>\n<eop> +1 \"A\" ;", 15},  // just after <EOP>
        {"<azk><eop>\n+1 \"A\" ;", 10},      // <EOP> ends a one-line parameter line too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fresh();
        size_t cursor = 0;
        ASSERT_TRUE(parse(c.text, &cursor)) << all_lines();
        EXPECT_EQ(cursor, c.cursor);
    }
}

// Every pass starts from the defaults: nothing of an earlier job's settings is left.
TEST_F(ParameterLineTest, EachJobStartsFromTheDefaults) {
    // The two passes run with no reset between them, so the second one has to restore the defaults
    // by itself.
    ASSERT_TRUE(parse(std::string("<zil 7> <cu 3> <chain next> <fm 2,3>") + kItem));
    ASSERT_TRUE(parse(std::string("<azk>") + kItem));
    const JobSettings& s = job_settings();
    EXPECT_EQ(s.zillion_limit, 100);
    EXPECT_EQ(s.clock_units, 1);
    EXPECT_EQ(s.chain_target, "");
    EXPECT_FLOAT_EQ(s.font_multipliers.first, 0.0f);
}

// With no INPUTDEVICE the keyboard is set up before the enter key is looked for.
TEST_F(ParameterLineTest, DefaultKeyboardComesBeforeTheEnterKey) {
    ASSERT_TRUE(parse(std::string("<zil>") + kItem)) << all_lines();
    // The only device call is the one the parser makes on its own, since the line names no device.
    // The enter key can only be found after it, and the table size is the default limit of 100.
    EXPECT_EQ(fake.device_calls, std::vector<std::string>{"KEYBOARD"});
    ASSERT_NE(job_settings().zillion_enter_key, nullptr);
    EXPECT_STREQ(job_settings().zillion_enter_key, "+Enter");
    EXPECT_EQ(fake.zillion_count, 100);
}

TEST_F(ParameterLineTest, NamedDeviceIsNotSetUpAgain) {
    ASSERT_TRUE(parse(std::string("<id KEYBOARD>") + kItem)) << all_lines();
    // The single call is the one from <id>; a second would mean that the default keyboard was
    // added on top of the named one.
    EXPECT_EQ(fake.device_calls.size(), 1u);
}

TEST_F(ParameterLineTest, NoKeyboard) {
    // Here the line itself is acceptable. The pass fails afterwards, when the default keyboard
    // cannot be set up, and reports this through the services' message box.
    fake.keyboard_available = false;
    EXPECT_FALSE(parse(std::string("<azk>") + kItem));
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0], "Error: No default KEYBOARD input device found, manual specification of it's name and "
                             "reponse keys is required");
}

TEST_F(ParameterLineTest, ZillionTableCannotBeHad) {
    fake.zillion_alloc_ok = false;
    EXPECT_FALSE(parse(std::string("<zil 5000>") + kItem));
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0], "Error: Error allocating 5000 zillion responses");
}

TEST_F(ParameterLineTest, TypedZillionKeysWithKeyboard) {
    ASSERT_TRUE(parse(std::string("<zil> <id keyboard> <zek>") + kItem)) << all_lines();
    std::vector<std::string> keys;
    for (const auto& m : fake.mapped) {
        EXPECT_EQ(m.first, kListZillionKeys);
        keys.push_back(m.second);
    }
    // 26 letters, 10 digits and 6 special keys make 42. So the letters have indexes 0 to 25, the
    // digits 26 to 35, and the special keys start at 36.
    ASSERT_EQ(keys.size(), 42u);
    EXPECT_EQ(keys[0], "+A");
    EXPECT_EQ(keys[25], "+Z");
    EXPECT_EQ(keys[26], "+0");
    EXPECT_EQ(keys[35], "+9");
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 36, keys.end()),
              (std::vector<std::string>{"+Delete", "+Backspace", "+Numpad .", "+Right Arrow", "+Space", "+Enter"}));
    EXPECT_TRUE(job_settings().job_flags & kFlagZillionEnterKey);
}

// Before the default keyboard exists no key is found: one warning, and the line goes on.
TEST_F(ParameterLineTest, TypedZillionKeysWithoutKeyboard) {
    ASSERT_TRUE(parse(std::string("<zil> <zek>") + kItem)) << all_lines();
    EXPECT_TRUE(fake.mapped.empty());
    std::vector<std::string> lines = diag_lines();
    // Counts the messages that begin with this text. Exactly one is wanted, so the mapping has to
    // stop at the first missing key and not warn for all 42.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Unable to map key") == 0; }),
              1);
    EXPECT_TRUE(has_line("Unable to map key <+A>, no keyboard device?"));
}

TEST_F(ParameterLineTest, KeyNames) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"enter key named", "<id keyboard> <zekn \"+Space\">", true, ""},
        {"enter key unknown", "<id keyboard> <zekn +Nope>", false, "Enter key name <+Nope> not found on input devices"},
        {"abort key named", "<id keyboard> <aikn +a>", true, ""},
        {"abort key unknown", "<aikn +A>", false, "Abort Item key name <+A> not found on input devices"},
        {"mapping before the device", "<mpr +A>", false, "Button name <+A> not found on input devices"},
        {"unknown device", "<id joystick 1>", false, "Input Device <joystick 1> selection failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        EXPECT_EQ(parse(c.text + kItem), c.ok) << all_lines();
        if (!c.line.empty()) {
            EXPECT_TRUE(has_line(c.line)) << all_lines();
        }
    }
    fresh();
    // Both names are looked up, but only one mapping is recorded, in the zillion key list; naming
    // an abort key alone adds no mapping.
    ASSERT_TRUE(parse(std::string("<id keyboard> <zekn +Space> <aikn +A>") + kItem));
    EXPECT_STREQ(job_settings().zillion_enter_key, "+Space");
    EXPECT_STREQ(job_settings().abort_item_key, "+A");
    ASSERT_EQ(fake.mapped.size(), 1u);
    EXPECT_EQ(fake.mapped[0].first, kListZillionKeys);
}

// A key looked up before any <id> cannot be found (the default keyboard comes after the line):
// the message says to name the device first.
TEST_F(ParameterLineTest, KeyBeforeAnyDeviceSaysToNameTheDevice) {
    const std::string hint =
        "No input device is named yet: name the device first with <id ...>, for example <id KEYBOARD>";
    // The flag says whether the hint must appear. With a keyboard already named, an unknown key is
    // just a wrong name, and the hint must stay away.
    struct Case {
        const char* text;
        bool hint;
    };
    const Case cases[] = {
        {"<mr +A>", true},          {"<mpr +A>", true},           {"<vzk +A>", true},
        {"<aikn +A>", true},        {"<zekn +Enter>", true},      {"<id keyboard> <mr +Nope>", false},
        {"<id keyboard> <aikn +Nope>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fresh();
        EXPECT_FALSE(parse(c.text + std::string(kItem)));
        EXPECT_EQ(has_line(hint), c.hint) << all_lines();
    }
}

// LOOKINGTIME names the counter its looking times go to: it is there, at 0, from the start.
TEST_F(ParameterLineTest, LookingTimeCreatesItsCounter) {
    // Counters are global and are not reset by the fixture, so the test clears them before and
    // after.
    counters_clear();
    // Counter 3 exists with the value 7 beforehand, which shows that an existing counter is put
    // back to 0 as well, not only a missing one created.
    ASSERT_TRUE(counter_set(3, 7));
    ASSERT_TRUE(parse(std::string("<id keyboard> <lt 3, +G> <lt 5, +H> <lt -1, +I>") + kItem)) << all_lines();
    ASSERT_NE(find_counter_quiet(3), nullptr);
    EXPECT_EQ(find_counter_quiet(3)->value, 0);
    ASSERT_NE(find_counter_quiet(5), nullptr);
    EXPECT_EQ(find_counter_quiet(5)->value, 0);
    EXPECT_EQ(find_counter_quiet(-1), nullptr);  // -1: looking times without a counter
    counters_clear();
}

TEST_F(ParameterLineTest, MappingKeywordsReachTheirLists) {
    ASSERT_TRUE(parse(std::string("<id keyboard> <mr +A> <mnr +B> <mpr +C> <mtp +D> <mvk +E> <vzk +F> <umpr> "
                                  "<umb +A> <umb> <izk +F> <izk> <lt 2, +G>") +
                      kItem))
        << all_lines();
    // Pairs are compared in the order of the calls. +G is not among them, because a looking time
    // key goes to its own service call.
    EXPECT_EQ(fake.mapped, (std::vector<std::pair<int, std::string>>{{kListRequest, "+A"},
                                                                     {kListNegative, "+B"},
                                                                     {kListPositive, "+C"},
                                                                     {kListTapePulse, "+D"},
                                                                     {kListVoiceKey, "+E"},
                                                                     {kListZillionKeys, "+F"}}));
    // A keyword without a name unmaps the whole list, recorded with an empty name. <umb> has no
    // list of its own and goes through every list from kListRequest to kListVoiceKey, so the loops
    // depend on these values being consecutive.
    std::vector<std::pair<int, std::string>> unmapped = {{kListPositive, ""}};
    for (int l = kListRequest; l <= kListVoiceKey; ++l) unmapped.push_back({l, "+A"});
    for (int l = kListRequest; l <= kListVoiceKey; ++l) unmapped.push_back({l, ""});
    unmapped.push_back({kListZillionKeys, "+F"});
    unmapped.push_back({kListZillionKeys, ""});
    EXPECT_EQ(fake.unmapped, unmapped);
    // The text after the comma arrives with its leading blank; the parser leaves cleaning the name
    // to the service.
    EXPECT_EQ(fake.looking_time, (std::vector<std::pair<int, std::string>>{{2, " +G"}}));
}

TEST_F(ParameterLineTest, DigitalOutputKeywords) {
    struct Case {
        const char* name;
        std::string text;
        bool digital;
        bool ok;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"invert without a board", "<io>", false, false, "Invert Output specified with no <InputDevice PIO12> parameter"},
        {"revert without a board", "<ro 10,1>", false, false,
         "Revert Output specified with no <InputDevice PIO12> parameter"},
        {"revert without a value", "<ro 10>", true, false, "Invalid Revert Output keyword <10>"},
        {"revert hex not a number", "<rox 10, zz>", true, false, "Invalid Revert Output keyword <10, zz>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Must follow fresh(), which replaces the fake and with it this switch.
        fake.digital_output = c.digital;
        EXPECT_EQ(parse(c.text + kItem), c.ok) << all_lines();
        EXPECT_TRUE(has_line(c.line)) << all_lines();
    }
    // The two "no board" messages are fatal errors: a box each.
    fresh();
    EXPECT_FALSE(parse(std::string("<io>") + kItem));
    // This box is counted in the simulator, not in the fake's boxes, so it does not pass through
    // the services' message_box.
    EXPECT_EQ(sim::message_boxes().size(), 1u);

    fresh();
    fake.digital_output = true;
    ASSERT_TRUE(parse(std::string("<io> <ro 12.5 , 255> <rox 3,ff>") + kItem)) << all_lines();
    const JobSettings& s = job_settings();
    EXPECT_TRUE(s.invert_output);
    EXPECT_TRUE(s.revert_output);
    // The second keyword wins, so the delay is 3 and not 12.5.
    EXPECT_DOUBLE_EQ(s.revert_delay_ms, 3.0);
    EXPECT_EQ(s.revert_value, 0xFFu);
    // Each of the two keywords writes its value to the output at once. 255 is read as decimal and
    // ff as hexadecimal, so both writes carry the same number.
    EXPECT_EQ(fake.outputs, (std::vector<uint32_t>{255, 0xFF}));
}

TEST_F(ParameterLineTest, DefaultFont) {
    DocumentTables& doc = document_tables();
    // The font numbers have a gap on purpose: the setting must become the font's own number 3, not
    // its position 1 in the table.
    doc.fonts = {{0, "Arial", 0, 0, 0}, {3, "Times New Roman", 0, 0, 0}};
    ASSERT_TRUE(parse(std::string("<df Times New Roman>") + kItem)) << all_lines();
    EXPECT_EQ(job_settings().default_font, 3);

    // The document tables survive this call, so the fonts set above are still there for the
    // failing lookup and its listing.
    fresh();
    EXPECT_FALSE(parse(std::string("<df arial>") + kItem));  // case matters
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"Unable to find default font \"arial\"", "Available fonts are:",
                                                      "    \"Arial\"", "    \"Times New Roman\""}));
}

TEST_F(ParameterLineTest, DefaultFontAndSizeFromTheDocument) {
    // The document's values are used when the line names none; <dfs 40> then takes precedence over
    // the 28.
    document_tables().default_font = 2;
    document_tables().default_size = 28;
    ASSERT_TRUE(parse(std::string("<azk>") + kItem));
    EXPECT_EQ(job_settings().default_font, 2);
    EXPECT_EQ(job_settings().default_font_size, 28);
    ASSERT_TRUE(parse(std::string("<dfs 40>") + kItem));
    EXPECT_EQ(job_settings().default_font_size, 40);
}

TEST_F(ParameterLineTest, TestMode) {
    ASSERT_TRUE(parse(std::string("<testmode 9>") + kItem));
    EXPECT_EQ(job_settings().test_mode, 9);
    EXPECT_EQ(job_settings().test_mode_title, "RT Latency");
    EXPECT_TRUE(has_line("Job is running in TESTMODE 9"));
    // No test mode was running before, so nothing is printed; the pass only sleeps and clears.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"sleep", "clear"}));
    EXPECT_EQ(fake.sleeps, std::vector<int>{100});

    // An item turning a running test mode off prints its results first.
    fake.calls.clear();
    // Goes straight to the function that applies one keyword, with the value given both as text
    // and as number. Test mode 9 is still on from the parse above, which is why results are
    // printed before the sleep and the clear.
    ASSERT_TRUE(apply_setting_keyword(KW_TESTMODE, "0", 0));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"print", "sleep", "clear"}));
    EXPECT_EQ(job_settings().test_mode, 0);
    EXPECT_TRUE(has_line("TESTMODE off"));
}

TEST_F(ParameterLineTest, TimeoutReachesTheVoiceKey) {
    ASSERT_TRUE(parse(std::string("T 2500 <t 3000>") + kItem));
    // The voice key is told of each change as it is read, not just of the final value.
    EXPECT_EQ(fake.voice_timeouts, (std::vector<int>{2500, 3000}));
    EXPECT_EQ(job_settings().timeout_ms, 3000);
}

// Items use the same keywords; their refusals are the same.
TEST_F(ParameterLineTest, ItemSettingsRefuseBadValues) {
    EXPECT_FALSE(apply_setting_keyword(KW_OUTPUTFILEPRECISION, "500", 500));
    // The refused value is not stored: 2 is the default that SetUp put there.
    EXPECT_EQ(job_settings().output_file_precision, 2);
    EXPECT_FALSE(set_job_timeout(-1));
    EXPECT_EQ(job_settings().timeout_ms, 4000);
    // A keyword that belongs to items gives true here, so a caller cannot tell from the result
    // that a setting was changed.
    EXPECT_TRUE(apply_setting_keyword(KW_XPOSITION, "5", 5));  // not a setting: nothing
}

TEST(JobSettings, ColourDecoding) {
    // The colour is red + green * 256 + blue * 65536, cut to 24 bits. The parts are added, not
    // merged bit by bit: for 294, 967 and 295 that is 0x126 + 0x3C700 + 0x1270000 = 0x12AC826,
    // which leaves 0x2AC826.
    struct Case {
        uint32_t number;
        uint32_t colour;
    };
    const std::vector<Case> cases = {
        {255000000, 0x0000FF}, {255, 0xFF0000},        {255255255, 0xFFFFFF}, {0, 0},
        {1002003, 0x030201},   {256, 0x000000},        // a part above 255 spills out of 24 bits
        {256000, 0x010000},    {4294967295u, 0x2AC826},  // parts 294, 967, 295
    };
    for (const Case& c : cases) EXPECT_EQ(decode_color(c.number), c.colour) << c.number;
}

TEST(JobSettings, MultiplierPairs) {
    // The count tells how many numbers were read. One number fills only second, and text that does
    // not start with a number gives 0. In "2-3" the minus only separates the two, so the second
    // value is 3.
    struct Case {
        const char* value;
        int count;
        float first;
        float second;
    };
    const std::vector<Case> cases = {
        {"1.5", 1, 9.0f, 1.5f},   {"0.5,2", 2, 0.5f, 2.0f}, {"0.5 x 2", 2, 0.5f, 2.0f}, {".5", 1, 9.0f, 0.5f},
        {"3. 4", 2, 3.0f, 4.0f},  {"", 0, 9.0f, 8.0f},      {"x1", 0, 9.0f, 8.0f},      {"2-3", 2, 2.0f, 3.0f},
    };
    for (const Case& c : cases) {
        // The odd starting values make it visible which members were left alone: "1.5" keeps the 9
        // in first, and an empty text keeps both.
        MultiplierPair p{9.0f, 8.0f};
        EXPECT_EQ(read_multiplier_pair(c.value, &p), c.count) << c.value;
        EXPECT_FLOAT_EQ(p.first, c.first) << c.value;
        EXPECT_FLOAT_EQ(p.second, c.second) << c.value;
    }
}

TEST(JobServices, ButtonNameCleaning) {
    // Cleaning drops leading blanks, quotes, RTF braces and control words together with the blank
    // that ends them. Escapes turn into their character, so \'e9 becomes one byte. The expected
    // string there is split in two because the hex escape would otherwise take the following "e"
    // as another digit.
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"+A", "+A"},
        {"  \"+Left Shift\"", "+Left Shift"},
        {"+A\"", "+A"},
        {"{\\b +Enter}", "+Enter"},
        {"\\f1\\fs24 +Space", "+Space"},
        {"n\\'e9e", "n\xe9" "e"},
        {"a\\\\b\\{c\\}", "a\\b{c}"},
        {"+Space ", "+Space "},  // trailing blanks stay
    };
    for (const Case& c : cases) EXPECT_EQ(clean_button_name(c.in), c.out) << c.in;
}

// The built-in services, as a job without a fake uses them.
class DefaultServicesTest : public SimTest {
protected:
    void SetUp() override {
        start();
        // The built-in services are one shared object that keeps its devices between tests.
        // Releasing them first means that no keyboard from an earlier test is found.
        default_job_services().release_input();
        diag_clear();
    }
    void TearDown() override {
        default_job_services().release_input();
        SimTest::TearDown();
    }
};

TEST_F(DefaultServicesTest, KeyboardAndMouse) {
    JobServices& svc = default_job_services();
    EXPECT_EQ(svc.find_button("+Space"), nullptr);
    ASSERT_TRUE(svc.setup_input_device("KEYBOARD"));
    // The device name may be quoted and followed by numbers; it is still recognised as the mouse,
    // in lower case too.
    ASSERT_TRUE(svc.setup_input_device("\"mouse\" 5, 2"));
    EXPECT_EQ(svc.input_device_count(), 2);
    // Lookups ignore case and quotes, but what comes back is the device's own spelling. Unlike in
    // the fake, names with "-" exist here.
    struct Case {
        const char* lookup;
        const char* found;
    };
    for (const Case& c : std::vector<Case>{{"+space", "+Space"},
                                           {"-Space", "-Space"},
                                           {"\"+Enter\"", "+Enter"},
                                           {"+Numpad .", "+Numpad ."},
                                           {"+Right Arrow", "+Right Arrow"},
                                           {"+Button 2", "+Button 2"},
                                           {"+Q", "+Q"},
                                           {"+7", "+7"}}) {
        ButtonId id = svc.find_button(c.lookup);
        ASSERT_NE(id, nullptr) << c.lookup;
        EXPECT_STREQ(id, c.found);
    }
    // The same name twice is the same identity.
    EXPECT_EQ(svc.find_button("+A"), svc.find_button("+a"));
    // The default mapping is in place: mapping a default key again only informs.
    EXPECT_TRUE(svc.map_button(kListPositive, "+Right Shift"));
    // The whole log is compared, so this also shows that setting up both devices and all the
    // lookups above wrote nothing.
    EXPECT_EQ(diag_lines(), std::vector<std::string>{"Button name <+Right Shift> already mapped"});
}

TEST_F(DefaultServicesTest, DeviceErrors) {
    JobServices& svc = default_job_services();
    EXPECT_FALSE(svc.setup_input_device("PIO12"));
    // An opening quote without its partner is refused with its own message, even though the name
    // itself would be known.
    EXPECT_FALSE(svc.setup_input_device("\"KEYBOARD"));
    EXPECT_FALSE(svc.map_button(kListRequest, "+A"));
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"Input Device <PIO12> selection failed",
                                                      "Missing quote in input device name <\"KEYBOARD>",
                                                      "Button name <+A> not found on input devices"}));
    // A failed setup must not leave a half-added device that is counted.
    EXPECT_EQ(svc.input_device_count(), 0);
}

// The whole pass on the built-in services.
TEST_F(DefaultServicesTest, ParameterLine) {
    const std::string text = std::string("<zil> <zek> <zor>") + kItem;
    const char* cursor = nullptr;
    // The keyboard is not there yet when <zek> is read.
    ASSERT_TRUE(parse_parameter_line(text.data(), text.data() + text.size(), &cursor));
    // The line is still accepted with this one warning. The default keyboard is added after the
    // line has been read, in time for the enter key below but too late for <zek>.
    EXPECT_EQ(diag_lines(), std::vector<std::string>{"Unable to map key <+A>, no keyboard device?"});
    ASSERT_NE(job_settings().zillion_enter_key, nullptr);
    EXPECT_STREQ(job_settings().zillion_enter_key, "+Enter");

    // Without the release the keyboard from the first pass would still be there, and the second
    // pass would not show that <id> placed before <zek> is enough.
    default_job_services().release_input();
    diag_clear();
    const std::string named = std::string("<zil> <id keyboard> <zek>") + kItem;
    ASSERT_TRUE(parse_parameter_line(named.data(), named.data() + named.size(), &cursor));
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(diag_lines().empty()) << diag_lines().front();
}

}  // namespace
}  // namespace runner
