// Stimulus text: the segment parser over the RTF subset, the character maps, face lookup,
// font metrics with the installed faces, and the placement arithmetic.
#include "runner/language/job_record.h"
#include "runner/present/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/image.h"
#include "runner/base/job_settings.h"
#include "runner/prep/document_tables.h"
#include "runner/prep/rtf.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::TextBlock;
using runner::TextSegment;

// A job with the usual word-processor font table and default 12 points.
class TextTest : public SimTest {
protected:
    // Sizes are in half points, so 24 is 12 points. The two default settings are assigned after
    // restore_defaults() so that they are the values the tests run with. The job state is put at
    // JOB_BUILD_ITEM last, which lets a test tell a refused text, which moves it to JOB_TERMINATE,
    // from one that leaves the state alone.
    void SetUp() override {
        start();
        runner::restore_defaults();
        runner::job_settings().default_font = 0;
        runner::job_settings().default_font_size = 24;
        runner::DocumentTables& t = runner::document_tables();
        t = runner::DocumentTables{};
        // The first member is the number that \fN refers to. Entry 3 carries the symbol character
        // set, entry 4 names a face that is not installed, for the fall-back tests, and number 9
        // is left out on purpose for MissingFontNumberIsFatal.
        t.fonts = {{0, "Arial", 32, 0, 2},
                   {1, "Times New Roman", 16, 0, 2},
                   {2, "Courier New", 48, 0, 1},
                   {3, "Symbol", 16, runner::kSymbolCharset, 2},
                   {4, "Nonexistent Face Xyz", 32, 0, 2}};
        runner::force_job_state(runner::JOB_BUILD_ITEM);
    }

    // Parses exactly the bytes of text (a vector, so reading past them is caught by ASan).
    bool parse(const std::string& text, std::vector<TextSegment>* segs) {
        bytes_.assign(text.begin(), text.end());
        // The last argument asks for errors to be reported. QuietParseReportsNothing calls the
        // parser directly with false instead, and expects neither a line nor a change of state.
        return runner::parse_segments(bytes_.data(), bytes_.size(), segs, true);
    }

    // The segments that hold text.
    std::vector<TextSegment> with_text(const std::vector<TextSegment>& segs) {
        // Segments without text are dropped, so the expected lists need not say where the parser
        // leaves one behind, for example after a control word at the end of a group.
        std::vector<TextSegment> out;
        for (const TextSegment& s : segs)
            if (!s.text.empty()) out.push_back(s);
        return out;
    }

    // Works on the caller's segments in place: width, ascent, descent and offset are read from
    // them afterwards, and draw_segments() needs them laid out. A failure is recorded but does not
    // stop the test, so the block returned may then hold just its initial values.
    TextBlock layout(std::vector<TextSegment>& segs, runner::MultiplierPair m = {}, int scan_lines = 480) {
        TextBlock b;
        EXPECT_TRUE(runner::layout_segments(segs, runner::document_tables(), scan_lines, m, false, &b))
            << last_line();
        return b;
    }

    // For tests that need the totals of the block alone; the laid-out segments are local and gone
    // on return.
    TextBlock layout_text(const std::string& text, runner::MultiplierPair m = {}) {
        std::vector<TextSegment> segs;
        EXPECT_TRUE(parse(text, &segs)) << last_line();
        return layout(segs, m);
    }

    // Gives an empty string when nothing was reported, so it can be streamed into any failure
    // message.
    std::string last_line() {
        std::vector<std::string> l = runner::diag_lines();
        return l.empty() ? "" : l.back();
    }

    // Replaced by each parse(). As a member it outlives the call that filled it.
    std::vector<char> bytes_;
};

// Expected attributes of a segment with text.
struct Seg {
    std::string text;
    // The cases below fill these by position. Size is in half points, color is the number given to
    // \cf, and the rest are 0 or 1.
    int font, size, bold, italic, color, underline, strike;
};

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Seg> segments;
};

// GoogleTest calls this to describe a parameter; printing the name keeps raw bytes such as \xE9
// out of the test output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SegmentParse : public TextTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(SegmentParse, GivesTheSegments) {
    const ParseCase& c = GetParam();
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse(c.text, &segs)) << last_line();
    std::vector<TextSegment> got = with_text(segs);
    // Stops the test here on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), c.segments.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const Seg& e = c.segments[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(got[i].text, e.text);
        EXPECT_EQ(got[i].font, e.font);
        EXPECT_EQ(got[i].size, e.size);
        EXPECT_EQ(got[i].bold, e.bold);
        EXPECT_EQ(got[i].italic, e.italic);
        EXPECT_EQ(got[i].color, e.color);
        EXPECT_EQ(got[i].underline, e.underline);
        EXPECT_EQ(got[i].strike, e.strike);
    }
    // Text that is accepted must also be accepted silently: a warning would fail the case even
    // with the right segments.
    EXPECT_TRUE(runner::diag_lines().empty());
}

// The blank after a control word ends the word and is not text: "a\b b\b0 c" gives "a", "b" and
// "c", while the second blank of "\b  x" stays. A SYMBOL field yields the character its
// instruction numbers, with the format of its result: SYMBOL 97 with the result "x" in \f3\fs30
// gives "a" in font 3, size 30. Number 61623 is 0xF0B7, of which the low byte 0xB7 is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, SegmentParse,
    ::testing::Values(
        ParseCase{"GroupEndsBold", "{\\b bold} plain", {{"bold", 0, 24, 1, 0, 0, 0, 0}, {" plain", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"HexEscape", "caf\\'e9!", {{"caf\xE9!", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"LiteralSymbols", "a\\\\b\\{c\\}", {{"a\\b{c}", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"WordMidTextStartsASegment",
                  "a\\b b\\b0 c",
                  {{"a", 0, 24, 0, 0, 0, 0, 0}, {"b", 0, 24, 1, 0, 0, 0, 0}, {"c", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"EveryAttribute", "\\f1\\fs48\\i\\cf2\\ul\\strike x", {{"x", 1, 48, 0, 1, 2, 1, 1}}},
        ParseCase{"UlNone", "\\ul a\\ulnone b", {{"a", 0, 24, 0, 0, 0, 1, 0}, {"b", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"PlainGoesToTheJobDefaults",
                  "{\\b\\i\\f2\\fs40\\cf1 x\\plain y}",
                  {{"x", 2, 40, 1, 1, 1, 0, 0}, {"y", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"NestedGroupInherits",
                  "{\\i a{\\b b}c}",
                  {{"a", 0, 24, 0, 1, 0, 0, 0}, {"b", 0, 24, 1, 1, 0, 0, 0}, {"c", 0, 24, 0, 1, 0, 0, 0}}},
        ParseCase{"NegativeParameter", "\\cf-3 x", {{"x", 0, 24, 0, 0, -3, 0, 0}}},
        ParseCase{"OnlyOneBlankIsSkipped", "\\b  x", {{" x", 0, 24, 1, 0, 0, 0, 0}}},
        ParseCase{"SymbolFieldTakesTheResultFont",
                  "{\\field{\\fldinst SYMBOL 183 \\\\f Symbol \\\\s 12}{\\fldrslt \\f3 \\'b7}}",
                  {{"\xB7", 3, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"SymbolFieldResultInANestedGroup",
                  "a{\\field{\\fldinst SYMBOL 97}{\\fldrslt{\\f3\\fs30 x}}}b",
                  {{"a", 0, 24, 0, 0, 0, 0, 0}, {"a", 3, 30, 0, 0, 0, 0, 0}, {"b", 0, 24, 0, 0, 0, 0, 0}}},
        ParseCase{"PrivateUseSymbolCode", "{\\field{\\fldinst SYMBOL 61623}{\\fldrslt \\f3 x}}",
                  {{"\xB7", 3, 24, 0, 0, 0, 0, 0}}}));

struct ParseError {
    const char* name;
    std::string text;
    // The complete diagnostic line, compared for equality rather than searched for.
    std::string message;
};

void PrintTo(const ParseError& c, std::ostream* os) { *os << c.name; }

class SegmentRefused : public TextTest, public ::testing::WithParamInterface<ParseError> {};

// A refusal must do three things together: return false, write exactly one line, and set the job
// state to JOB_TERMINATE.
TEST_P(SegmentRefused, WithItsMessageThroughTheFatalPath) {
    const ParseError& c = GetParam();
    std::vector<TextSegment> segs;
    EXPECT_FALSE(parse(c.text, &segs));
    EXPECT_EQ(runner::diag_lines(), std::vector<std::string>{c.message});
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
}

// The cut-off escapes end at the last byte of the buffer, so a parser that reads on for its hex
// digits goes past the end. The two long words bracket the length limit: 30 letters still reach
// the "not supported" message, 31 are refused for their length. The 300 open braces must hit a
// limit on nesting instead of growing without end.
INSTANTIATE_TEST_SUITE_P(
    Texts, SegmentRefused,
    ::testing::Values(
        ParseError{"Tab", "a\\tab b", "RTF control word <\\tab> used, not supported"},
        ParseError{"OtherSymbol", "a\\~b", "RTF control word <\\~> used, not supported"},
        ParseError{"BadHex", "a\\'zz", "RTF control word <\\'zz> used, not supported"},
        ParseError{"BackslashAtEnd", "abc\\", "Invalid RTF control word at end of text"},
        ParseError{"HexCutAfterOneDigit", "abc\\'e", "Invalid RTF control word at end of text"},
        ParseError{"HexCutAtQuote", "abc\\'", "Invalid RTF control word at end of text"},
        ParseError{"ThirtyLetters", "\\" + std::string(30, 'q') + " x",
                   "RTF control word <\\" + std::string(30, 'q') + "> used, not supported"},
        ParseError{"ThirtyOneLetters", "\\" + std::string(31, 'q') + " x",
                   "Invalid RTF control word <\\" + std::string(31, 'q') + "> longer than 32 chars"},
        ParseError{"FieldWithoutInstruction", "{\\field{\\fldrslt x}}", "RTF \\field is missing \\fldinst"},
        ParseError{"EmptyInstruction", "{\\field{\\fldinst }{\\fldrslt x}}", "RTF \\fldinst is missing text"},
        ParseError{"UnknownInstruction", "{\\field{\\fldinst HYPERLINK x}{\\fldrslt y}}",
                   "RTF \\fldinst \"HYPERLINK x\" unknown"},
        ParseError{"SymbolWithoutNumber", "{\\field{\\fldinst SYMBOL abc}{\\fldrslt y}}",
                   "RTF \\fldinst SYMBOL is missing number"},
        ParseError{"FieldWithoutResult", "{\\field{\\fldinst SYMBOL 65}}", "RTF \\field is missing \\fldrslt"},
        ParseError{"NestingTooDeep", std::string(300, '{') + "x", "Error building text segment"}));

TEST_F(TextTest, QuietParseReportsNothing) {
    std::vector<TextSegment> segs;
    std::string text = "a\\tab b";
    // Called directly, since the parse() helper passes true. The same text with reporting on is
    // the "Tab" case above, which ends the job.
    EXPECT_FALSE(runner::parse_segments(text.data(), text.size(), &segs, false));
    EXPECT_TRUE(runner::diag_lines().empty());
    EXPECT_EQ(runner::job_state.load(), runner::JOB_BUILD_ITEM);
}

// plain_text() takes what the parser refuses: an unknown word goes together with the blank that
// ends it, so "a\tab b" becomes "ab", and an escape cut off by the end of the text is dropped.
// \'e9 still becomes its byte.
TEST_F(TextTest, PlainTextNeverFails) {
    struct Case {
        std::string text, plain;
    } cases[] = {
        {"{\\b bold} pl\\'e9in", "bold pl\xE9in"},
        {"a\\tab b", "ab"},  // refused by the parser, stripped leniently
        {"x\\", "x"},
        {"x\\'e", "x"},
    };
    for (const Case& c : cases) {
        // An exact-size copy, as in parse(), since two of the cases end in the middle of an
        // escape.
        std::vector<char> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(runner::plain_text(bytes.data(), bytes.size()), c.plain) << c.text;
    }
    EXPECT_TRUE(runner::diag_lines().empty());
}

TEST(TextMapping, WindowsAnsiAndSymbol) {
    // A 0 in either column means that the byte has no character in that map. The rows pick bytes
    // where the maps agree (the blank), differ (the letters) or where just one of them is defined.
    struct Case {
        uint8_t byte;
        uint32_t ansi, symbol;
    } cases[] = {
        {0x41, 0x41, 0x0391},   // A / Alpha
        {0x61, 0x61, 0x03B1},   // a / alpha
        {0x20, 0x20, 0x20},
        {0x80, 0x20AC, 0},      // euro / none
        {0x93, 0x201C, 0},      // left double quote
        {0x81, 0, 0},           // undefined in both
        {0xB7, 0xB7, 0x2022},   // middle dot / bullet
        {0xE9, 0xE9, 0x23A1},   // e acute / left square bracket upper corner
        {0xFF, 0xFF, 0},
    };
    for (const Case& c : cases) {
        // The byte is cast to int for the message, as a uint8_t would be printed as a character.
        EXPECT_EQ(runner::cp1252_to_unicode(c.byte), c.ansi) << int(c.byte);
        EXPECT_EQ(runner::symbol_to_unicode(c.byte), c.symbol) << int(c.byte);
    }
}

// The multiplier is applied to the size first and the result cut to whole half points, then scaled
// by an eighth of the scan lines over 72. For 480 lines the eighth is 60; for 600 it is 75, so
// size 20 gives 20 x 75 = 1500, and 1500 / 72 = 20.8 rounds to 21.
TEST(TextLayout, CharacterHeight) {
    struct Case {
        int size;
        float multiplier;
        int scan_lines;
        int height;
    } cases[] = {
        {24, 1.0f, 480, 20},  // 24 x 60 / 72
        {24, 2.0f, 480, 40},
        {24, 1.5f, 480, 30},
        {20, 1.0f, 600, 21},  // 1500 / 72 = 20.8, rounded
        {25, 0.5f, 480, 10},  // int(12.5) = 12 half points
        {0, 1.0f, 480, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runner::text_char_height(c.size, c.multiplier, c.scan_lines), c.height)
            << c.size << " " << c.multiplier << " " << c.scan_lines;
}

TEST_F(TextTest, OfficeFacesMapToTheMetricCompatibleFaces) {
    struct Case {
        const char* face;
        const char* installed;
    } cases[] = {
        {"Arial", "Liberation Sans"},
        {"Times New Roman", "Liberation Serif"},
        {"Courier New", "Liberation Mono"},
        {"Liberation Sans", "Liberation Sans"},
    };
    for (const Case& c : cases) {
        // Starts at the opposite of the expected value, so the check fails if the function leaves
        // the flag unwritten. The uninstalled face below starts from false for the same reason.
        bool fallback = true;
        EXPECT_EQ(runner::text_face_for(runner::FontEntry{0, c.face, 0, 0, 0}, false, false, &fallback), c.installed);
        EXPECT_FALSE(fallback) << c.face;
    }
    bool fallback = false;
    // An unknown face still gets a usable name; the flag alone tells the caller that it is a
    // substitute.
    EXPECT_FALSE(runner::text_face_for(runner::FontEntry{0, "Nonexistent Face Xyz", 32, 0, 2}, false, false, &fallback)
                     .empty());
    EXPECT_TRUE(fallback);
}

TEST_F(TextTest, FallBackIsWrittenOnce) {
    // Fonts are released first, so the count below does not depend on which faces tests earlier in
    // the same process have looked up.
    runner::text_release_fonts();
    // One text asks for the face in two weights and the next asks for it again. Neither the second
    // weight nor the second layout may add a line.
    layout_text("\\f4 one \\b two");
    layout_text("\\f4 three");
    int lines = 0;
    for (const std::string& l : runner::diag_lines())
        if (l.find("Nonexistent Face Xyz") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1);
}

TEST_F(TextTest, MetricsFollowTheCharacterHeight) {
    TextBlock b = layout_text("Hello");
    // h = 20 pixels: the line is the face's ascent and descent at that em height.
    EXPECT_GE(b.line_height, 20);
    // The upper limit leaves room for ascent and descent to exceed the em height, but not for a
    // face scaled to the wrong size.
    EXPECT_LE(b.line_height, 26);
    EXPECT_GT(b.width, 20);
    // The first factor is for width, the second for height. A width factor of 0 leaves the face
    // its own proportions, so doubling the height doubles the width as well. The tolerances allow
    // for rounding to whole pixels at each size.
    TextBlock twice = layout_text("Hello", runner::MultiplierPair{0.0f, 2.0f});
    EXPECT_NEAR(twice.line_height, 2 * b.line_height, 2);
    EXPECT_NEAR(twice.width, 2 * b.width, 4);
}

// Widths are compared with each other and not with fixed numbers, which would tie the test to one
// release of the installed fonts.
TEST_F(TextTest, BoldIsWiderAndAWidthFactorWidens) {
    int plain = layout_text("Wide words").width;
    EXPECT_GT(layout_text("\\b Wide words").width, plain);
    // A width factor of 1.0 asks for an average character as wide as it is high: far wider
    // than the face's own (about half the height).
    EXPECT_GT(layout_text("Wide words", runner::MultiplierPair{1.0f, 1.0f}).width, plain * 3 / 2);
}

// The offset is how far a segment is moved down so that its baseline meets the common one: the
// ascent of the block less its own. At 480 lines "BIG" is 72 x 60 / 72 = 60 pixels high and
// "small" is 20, so "BIG" sets the ascent and gets offset 0, and "small" gets the difference.
TEST_F(TextTest, SegmentsShareTheBaselineAndAddUp) {
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse("small{\\fs72 BIG}", &segs));
    TextBlock b = layout(segs);
    std::vector<const TextSegment*> t;
    int sum = 0;
    for (const TextSegment& s : segs)
        if (!s.text.empty()) {
            // The pointers stay valid because segs is not resized after this point.
            t.push_back(&s);
            sum += s.width;
        }
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(b.width, sum);
    EXPECT_EQ(b.ascent, t[1]->ascent);
    EXPECT_EQ(t[1]->offset, 0);
    EXPECT_EQ(t[0]->offset, t[1]->ascent - t[0]->ascent);
    EXPECT_GT(t[0]->offset, 0);
    // The line height is the largest ascent plus the largest descent, and here both belong to the
    // bigger segment.
    EXPECT_EQ(b.line_height, t[1]->ascent + t[1]->descent);
}

// The parser takes any font number; the font table is consulted at layout. That is why parse()
// succeeds here and layout_segments() is the call that fails and ends the job.
TEST_F(TextTest, MissingFontNumberIsFatal) {
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse("ok \\f9 x", &segs));
    TextBlock b;
    EXPECT_FALSE(runner::layout_segments(segs, runner::document_tables(), 480, {}, false, &b));
    EXPECT_EQ(last_line(), "Font number 9 not found in font table!");
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
}

// Layout has to bring such sizes into a usable range by itself, as the parser passes them on.
// Unlimited, \fs100000 would be 100000 x 60 / 72, about 83333 pixels high, against the 3840
// allowed here; 0 and -40 must still give a line of some height.
TEST_F(TextTest, OddSizesStillLayOut) {
    for (const char* text : {"\\fs0 x", "\\fs-40 x", "\\fs100000 x"}) {
        TextBlock b = layout_text(text);
        EXPECT_GT(b.line_height, 0) << text;
        EXPECT_LE(b.line_height, 4 * 480 * 2) << text;
    }
}

struct PlaceCase {
    const char* name;
    // By position: X, Y, row, progressive start, progressive step. -1 leaves X or Y unset while 0
    // is a real coordinate, and a start of 0 begins no progressive text.
    runner::TextPosition pos;
    int justification;
    runner::FrameRect expected;
};

// Row 1 has its top at half the screen height, 240, and rows are line height plus leading apart,
// 20 + 2 = 22: row 0 is at 218 and row 3 at 240 + 2 x 22 = 284. A set Y overrides the row. Without
// X the text is centred, (640 - 100) / 2 = 270, and its frame is one pixel wider than the text, up
// to 371. With X, the frame is exactly 100 wide.
TEST(TextPlacement, RowsPositionsAndJustification) {
    TextBlock b;
    // The justification moves the frame relative to the given point on both axes. For (100, 50), 0
    // puts the upper left corner there, 1 the centre (100 - 50 = 50, 50 - 10 = 40) and 2 the lower
    // right corner (0, 30).
    b.width = 100;
    b.line_height = 20;
    b.leading = 2;
    const PlaceCase cases[] = {
        {"row 1 starts at the middle", {-1, -1, 1, 0, 0}, 0, {270, 240, 371, 260}},
        {"row 0 is one line above", {-1, -1, 0, 0, 0}, 0, {270, 218, 371, 238}},
        {"row 3", {-1, -1, 3, 0, 0}, 0, {270, 284, 371, 304}},
        {"X and Y, justification 0", {100, 50, 0, 0, 0}, 0, {100, 50, 200, 70}},
        {"X and Y, justification 1", {100, 50, 0, 0, 0}, 1, {50, 40, 150, 60}},
        {"X and Y, justification 2", {100, 50, 0, 0, 0}, 2, {0, 30, 100, 50}},
        {"X 0 is set", {0, -1, 1, 0, 0}, 0, {0, 240, 100, 260}},
        {"Y only: centred across", {-1, 10, 5, 0, 0}, 0, {270, 10, 371, 30}},
    };
    for (const PlaceCase& c : cases) {
        // A fresh state for each case; ordinary placement must not turn it active, or later frames
        // would be drawn at a running position.
        runner::ProgressiveX running;
        runner::FrameRect f = runner::place_text(b, c.pos, 640, 480, c.justification, &running);
        EXPECT_EQ(f.left, c.expected.left) << c.name;
        EXPECT_EQ(f.top, c.expected.top) << c.name;
        EXPECT_EQ(f.right, c.expected.right) << c.name;
        EXPECT_EQ(f.bottom, c.expected.bottom) << c.name;
        EXPECT_FALSE(running.active) << c.name;
    }
}

// place_text() returns the running position and then advances it for the next frame. The advance
// is the given step, or the text width when the step is 0: 50, 150, 250 against 50, 80, 110 for a
// step of 30. Frames that give neither start nor step go on with the earlier ones, even where X is
// set, as the 300 in the first case shows. A new start replaces the position.
TEST(TextPlacement, ProgressiveTextAdvances) {
    TextBlock b;
    b.width = 100;
    b.line_height = 20;
    struct Step {
        runner::TextPosition pos;
        int left;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"step 0 advances by the text width", {{{-1, -1, 1, 50, 0}, 50}, {{-1, -1, 1, 0, 0}, 150}, {{300, -1, 1, 0, 0}, 250}}},
        {"a step of its own", {{{-1, -1, 1, 50, 30}, 50}, {{-1, -1, 1, 0, 0}, 80}, {{-1, -1, 1, 0, 0}, 110}}},
        {"a new P restarts", {{{-1, -1, 1, 50, 0}, 50}, {{-1, -1, 1, 400, 0}, 400}, {{-1, -1, 1, 0, 0}, 500}}},
    };
    for (const Case& c : cases) {
        // One state serves all steps of a case, since it carries the position and the step from
        // frame to frame.
        runner::ProgressiveX running;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            runner::FrameRect f = runner::place_text(b, c.steps[i].pos, 640, 480, 0, &running);
            EXPECT_EQ(f.left, c.steps[i].left) << c.name << " frame " << i;
            EXPECT_EQ(f.right, c.steps[i].left + 100) << c.name << " frame " << i;
        }
    }
}

// A running position stepped on frame after frame stops far off the screen; it never wraps
// round to the other side.
TEST(TextPlacement, ProgressivePositionNeverWraps) {
    TextBlock b;
    b.width = 100;
    b.line_height = 20;
    runner::ProgressiveX running;
    // Frame k of the loop would be at (k + 2) million. INT_MAX is about 2147.48 million, so the
    // sum no longer fits from k = 2146 on, and the 3000 frames go well past that point.
    int previous = runner::place_text(b, {-1, -1, 1, 1000000, 1000000}, 640, 480, 0, &running).left;
    for (int k = 0; k < 3000; ++k) {
        runner::FrameRect f = runner::place_text(b, {-1, -1, 1, 0, 0}, 640, 480, 0, &running);
        ASSERT_GE(f.left, previous) << "frame " << k;
        // The right edge is a second sum that could overflow on its own, before the left one does.
        ASSERT_GE(f.right, f.left) << "frame " << k;
        previous = f.left;
    }
}

// Each sum is held at the limit of int separately. A far row up has its top at INT_MIN and still
// gets its height, so the bottom is INT_MIN + 20; at the other end there is no room for height and
// top and bottom are both INT_MAX.
TEST(TextPlacement, ExtremePositionsSaturate) {
    TextBlock b;
    b.width = 100;
    b.line_height = 20;
    b.leading = 2;
    struct Case {
        const char* name;
        runner::TextPosition pos;
        int justification;
        runner::FrameRect expected;
        // The position left for the next frame: INT_MAX after the progressive case, as INT_MAX -
        // 10 plus the step does not fit, and an untouched 0 for the others.
        int running_x;
    } cases[] = {
        {"far right and down", {INT_MAX, INT_MAX, 1, 0, 0}, 0, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, 0},
        {"far row", {-1, -1, INT_MAX, 0, 0}, 0, {270, INT_MAX, 371, INT_MAX}, 0},
        {"far row up", {-1, -1, INT_MIN, 0, 0}, 0, {270, INT_MIN, 371, INT_MIN + 20}, 0},
        {"far progressive step", {-1, -1, 1, INT_MAX - 10, INT_MAX}, 0, {INT_MAX - 10, 240, INT_MAX, 260}, INT_MAX},
    };
    for (const Case& c : cases) {
        runner::ProgressiveX running;
        runner::FrameRect f = runner::place_text(b, c.pos, 640, 480, c.justification, &running);
        EXPECT_EQ(f.left, c.expected.left) << c.name;
        EXPECT_EQ(f.top, c.expected.top) << c.name;
        EXPECT_EQ(f.right, c.expected.right) << c.name;
        EXPECT_EQ(f.bottom, c.expected.bottom) << c.name;
        EXPECT_EQ(running.x, c.running_x) << c.name;
    }
}

// INT_MIN has no positive counterpart in an int, so a parser that collects the digits as a
// positive int and negates at the end would overflow. The number travels from the parser to the
// layout message, which shows whether it survived.
TEST_F(TextTest, MostNegativeParameterIsKept) {
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse("\\f-2147483648 x", &segs));
    TextBlock b;
    EXPECT_FALSE(runner::layout_segments(segs, runner::document_tables(), 480, {}, false, &b));
    EXPECT_EQ(last_line(), "Font number -2147483648 not found in font table!");
}

TEST(TextPlacement, OversizeMargin) {
    TextBlock b;
    b.width = 200;
    b.line_height = 40;
    runner::FrameRect f{100, 200, 300, 240};
    // The margins are percentages, in the order left, top, right, bottom; left and right are taken
    // of the text width, top and bottom of the line height. For 200 x 40 the defaults give 4, 0,
    // 10 and 2 pixels, added outside the frame.
    runner::FrameRect w = runner::widen_by_oversize(f, b, runner::Oversize{});  // 2, 1, 5, 5
    EXPECT_EQ(w.left, 96);
    EXPECT_EQ(w.top, 200);  // 40 x 1 / 100 = 0 (integer arithmetic)
    EXPECT_EQ(w.right, 310);
    EXPECT_EQ(w.bottom, 242);
    // Left 200 x 10 / 100 = 20, top 40 x 50 / 100 = 20, right 0, bottom 40 x 25 / 100 = 10. The
    // margins start from f again, not from the frame widened above.
    w = runner::widen_by_oversize(f, b, runner::Oversize{10, 50, 0, 25});
    EXPECT_EQ(w.left, 80);
    EXPECT_EQ(w.top, 180);
    EXPECT_EQ(w.right, 300);
    EXPECT_EQ(w.bottom, 250);
}

// ---------------------------------------------------------------------------------------------
// Characters beyond the code page: \uN from the converter, UTF-8 item files.

// UTF-8 of a code point, for expectations.
std::string utf8(uint32_t code) {
    std::string s;
    if (code < 0x80) {
        s += char(code);
    } else if (code < 0x800) {
        // For example 0x3BB: the upper bits, 0x0E, give 0xCE and the lower six, 0x3B, give 0xBB,
        // the pair written out in the "Utf8Document" case.
        s += char(0xC0 | (code >> 6));
        s += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        s += char(0xE0 | (code >> 12));
        s += char(0x80 | ((code >> 6) & 0x3F));
        s += char(0x80 | (code & 0x3F));
    } else {
        s += char(0xF0 | (code >> 18));
        s += char(0x80 | ((code >> 12) & 0x3F));
        s += char(0x80 | ((code >> 6) & 0x3F));
        s += char(0x80 | (code & 0x3F));
    }
    return s;
}

// The same characters as \uN words (the converter's form) and as UTF-8 (a UTF-8 item file's).
std::string as_words(const std::vector<uint32_t>& codes) {
    std::string s;
    // The blank ends the number and is not drawn; without it a digit that follows would be read as
    // part of the number. Characters below 0x80 go in as they are, so a list must not contain a
    // backslash or a brace.
    for (uint32_t c : codes) s += c < 0x80 ? std::string(1, char(c)) : "\\u" + std::to_string(c) + " ";
    return s;
}
std::string as_utf8(const std::vector<uint32_t>& codes) {
    std::string s;
    for (uint32_t c : codes) s += utf8(c);
    return s;
}

struct UnicodeParse {
    const char* name;
    std::string text;
    // Copied into the document tables before parsing; it decides how raw bytes above 0x7F are
    // read.
    bool utf8_document;
    std::vector<std::pair<std::string, bool>> segments;  // text and whether it is UTF-8
    int bold_of_first = 0;
};

void PrintTo(const UnicodeParse& c, std::ostream* os) { *os << c.name; }

class UnicodeSegments : public TextTest, public ::testing::WithParamInterface<UnicodeParse> {};

TEST_P(UnicodeSegments, HoldOneKindOfText) {
    const UnicodeParse& c = GetParam();
    // Set before parse(), which has no argument for it: the parser takes it from the global
    // tables, and SetUp() clears them for the next test.
    runner::document_tables().utf8_text = c.utf8_document;
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse(c.text, &segs)) << last_line();
    std::vector<TextSegment> got = with_text(segs);
    ASSERT_EQ(got.size(), c.segments.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(got[i].text, c.segments[i].first);
        EXPECT_EQ(got[i].unicode, c.segments[i].second);
    }
    // Indexing 0 needs no check of its own, as the sizes matched and each case expects at least
    // one segment.
    EXPECT_EQ(got[0].bold, c.bold_of_first);
    EXPECT_TRUE(runner::diag_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeSegments,
    ::testing::Values(
        UnicodeParse{"WordIsACharacter", "\\u955 x", false, {{utf8(0x3BB) + "x", true}}},
        UnicodeParse{"AsciiBeforeJoinsTheCharacter", "ab\\u955 ", false, {{"ab" + utf8(0x3BB), true}}},
        UnicodeParse{"CodePageByteBeforeStaysApart", "caf\\'e9\\u955 ", false,
                     {{"caf\xE9", false}, {utf8(0x3BB), true}}},
        UnicodeParse{"CodePageByteAfterStaysApart", "\\u955 \\'e9!", false, {{utf8(0x3BB), true}, {"\xE9!", false}}},
        UnicodeParse{"RawByteOfAnRtfDocumentIsCodePage", "\\u955 \xE9", false,
                     {{utf8(0x3BB), true}, {"\xE9", false}}},
        UnicodeParse{"NegativeNumberIsAbove32767", "\\u-10916 ", false, {{utf8(0xD55C), true}}},
        UnicodeParse{"BeyondTheLastCharacter", "\\u1114111 \\u1114112 \\u55357 ", false,
                     {{utf8(0x10FFFF) + utf8(0xFFFD) + utf8(0xFFFD), true}}},
        UnicodeParse{"FormatApplies", "{\\b \\u955 }x", false, {{utf8(0x3BB), true}, {"x", false}}, 1},
        UnicodeParse{"Utf8Document", "caf\xC3\xA9 \xCE\xBB", true, {{"caf\xC3\xA9 \xCE\xBB", true}}},
        UnicodeParse{"HexInAUtf8DocumentIsCodePage", "\xC3\xA9\\'e9", true, {{"\xC3\xA9", true}, {"\xE9", false}}}),
    [](const ::testing::TestParamInfo<UnicodeParse>& info) { return std::string(info.param.name); });

TEST_F(TextTest, UnicodeWordWithoutNumberIsRefused) {
    std::vector<TextSegment> segs;
    EXPECT_FALSE(parse("a\\u b", &segs));
    EXPECT_EQ(last_line(), "RTF control word <\\u> used, not supported");
}

class TextPixels : public TextTest {
protected:
    // The text drawn black on a white 32-bit image, from (10, 20).
    platform::Image draw(const std::string& text, bool utf8_document = false) {
        // Has to be set before parse(), and is put back below so that a later direct parse() in
        // the same test reads its text as RTF again.
        runner::document_tables().utf8_text = utf8_document;
        std::vector<TextSegment> segs;
        EXPECT_TRUE(parse(text, &segs)) << last_line();
        // Drawing uses the widths and offsets that layout writes into the segments, so this cannot
        // be left out although the block it returns is not needed.
        layout(segs);
        platform::Image img;
        EXPECT_TRUE(platform::image_create(&img, 480, 160, 32));
        platform::image_fill(img, platform::Rect{0, 0, img.width, img.height}, 0xFFFFFF);
        // One colour for each segment, including those without text, since the array is indexed
        // alongside segs. A \cf in the text therefore has no effect here.
        std::vector<uint32_t> black(segs.size(), 0);
        runner::draw_segments(img, segs, black.data(), 10, 20, runner::FrameRect{0, 0, img.width, img.height});
        runner::document_tables().utf8_text = false;
        return img;
    }
    // Looks at one byte of each pixel, which is enough for black on white. Smoothed edge pixels
    // count when they are darker than half.
    static int ink(const platform::Image& img) {
        int n = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) n += (platform::image_get_pixel(img, x, y) & 0xFF) < 128;
        return n;
    }
    // Equal hashes stand for equal pixels, so position, size and shape of the text must all agree.
    static bool same(const platform::Image& a, const platform::Image& b) {
        return platform::image_hash(a) == platform::image_hash(b);
    }
};

struct Script {
    const char* name;
    std::vector<uint32_t> codes;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class ScriptPixels : public TextPixels, public ::testing::WithParamInterface<Script> {};

// Each character is drawn with a glyph of its own (not the missing-character box, not the
// "?" the code page gave), and the converter's \uN and a UTF-8 file's bytes draw alike.
TEST_P(ScriptPixels, EveryCharacterHasItsGlyph) {
    const Script& s = GetParam();
    // At \fs48 a character is 48 x 60 / 72 = 40 pixels high, large enough for different glyphs to
    // give clearly different pixels.
    platform::Image words = draw("\\fs48 " + as_words(s.codes));
    platform::Image bytes = draw("\\fs48 " + as_utf8(s.codes), true);
    EXPECT_TRUE(same(words, bytes));
    platform::Image box = draw("\\fs48 \\u1114109 ");  // a private character no face has
    platform::Image question = draw("\\fs48 ?");
    for (uint32_t c : s.codes) {
        SCOPED_TRACE(c);
        // Drawn one at a time because the comparison above would also pass if both forms came out
        // as boxes.
        platform::Image one = draw("\\fs48 " + as_words({c}));
        // A blank would differ from both the box and the question mark, so some ink is required as
        // well.
        EXPECT_GT(ink(one), 20);
        EXPECT_FALSE(same(one, box));
        EXPECT_FALSE(same(one, question));
    }
}

// The last argument makes the script part of the test name. GoogleTest wants such names unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptPixels,
                         ::testing::Values(Script{"Greek", {0x3BB, 0x3CC, 0x3B3, 0x3BF, 0x3C2}},
                                           Script{"Cyrillic", {0x416, 0x438, 0x437, 0x43D, 0x44C}},
                                           Script{"Hebrew", {0x5E9, 0x5DC, 0x5D5, 0x5DD}},
                                           Script{"Cjk", {0x6771, 0x4EAC, 0x8A9E}}),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST_F(TextPixels, RightToLeftTextIsDrawnInReadingOrder) {
    // Each one-character segment is drawn left to right: so are these references.
    const std::string shalom = "\\u1513 \\u1500 \\u1493 \\u1501 ";
    // The letters in reverse: the last one in reading order comes first, at the left, as
    // right-to-left text appears on the screen.
    platform::Image visual = draw("{\\u1501 }{\\u1493 }{\\u1500 }{\\u1513 }");
    platform::Image logical = draw("{\\u1513 }{\\u1500 }{\\u1493 }{\\u1501 }");
    EXPECT_TRUE(same(draw(shalom), visual));
    // Shows that the two orders can be told apart; otherwise the check before it would prove
    // nothing.
    EXPECT_FALSE(same(visual, logical));
    // Numbers inside right-to-left text keep their own order.
    EXPECT_TRUE(same(draw(shalom + " 12"), draw("{12 }{\\u1501 }{\\u1493 }{\\u1500 }{\\u1513 }")));
}

TEST_F(TextPixels, CharactersTheFaceLacksComeFromAFaceThatHasThem) {
    // Released first so that the note counted below is written by this test's drawing and not
    // already spent by an earlier one.
    runner::text_release_fonts();
    const std::string tokyo = "\\fs48 \\u26481 \\u20140 ";
    runner::document_tables().fonts.push_back({5, "WenQuanYi Micro Hei", 32, 0, 2});
    bool fallback = true;
    // Stops the test if the CJK face is not installed, since both drawings would then use some
    // substitute and could match for the wrong reason.
    ASSERT_EQ(runner::text_face_for(runner::document_tables().fonts.back(), false, false, &fallback),
              "WenQuanYi Micro Hei");
    // Arial (Liberation Sans) has no CJK: its characters are drawn in the installed CJK face,
    // at the size asked for.
    platform::Image from_arial = draw(tokyo);
    EXPECT_TRUE(same(from_arial, draw("\\f5 " + tokyo)));
    // A further draw of the same characters from Arial, which must not repeat the note.
    draw(tokyo);
    int notes = 0;
    for (const std::string& l : runner::diag_lines())
        notes += l == "Characters that <Liberation Sans> lacks are drawn in <WenQuanYi Micro Hei>";
    EXPECT_EQ(notes, 1);

    // The line is as high as the faces it is drawn in.
    std::vector<TextSegment> mixed, cjk_only;
    ASSERT_TRUE(parse("A\\u26481 ", &mixed));
    ASSERT_TRUE(parse("\\f5 \\u26481 ", &cjk_only));
    TextBlock both = layout(mixed);
    TextBlock own = layout(cjk_only);
    // At least as high, not equal: the "A" is set in Liberation Sans, whose ascent or descent may
    // be the larger one.
    EXPECT_GE(both.line_height, own.line_height);
}

TEST_F(TextPixels, ACharacterNoFaceHasIsNamedOnce) {
    runner::text_release_fonts();
    // The character comes three times in two drawings, and the complete list of lines must still
    // hold a single entry. 1114109 is 0x10FFFD, the code in the message.
    draw("\\u1114109 x\\u1114109 ");
    draw("\\u1114109 ");
    EXPECT_EQ(runner::diag_lines(), std::vector<std::string>{"No installed font has the character U+10FFFD, it is drawn as a box"});
}

TEST_F(TextPixels, CodePageTextDrawsAsBefore) {
    // A segment of code page bytes and the same letters by code point draw the same pixels.
    EXPECT_TRUE(same(draw("\\fs40 caf\\'e9 \\'84x\\'93"), draw("\\fs40 caf\xC3\xA9 \xE2\x80\x9Ex\xE2\x80\x9C", true)));
}

// The stimuli of an item file saved by LibreOffice Writer (languages.fodt beside the
// converter's fixtures): German quotes, Greek, Cyrillic, Hebrew, Chinese and an accented
// letter, each drawn as the characters typed.
TEST_F(TextPixels, WordProcessorStimuliInManyScripts) {
    // Found from the path of this source file, two levels up, so the test needs the source tree in
    // place when it runs but not a particular working directory.
    std::filesystem::path p =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "prep" / "fixtures" / "languages.rtf";
    std::ifstream in(p, std::ios::binary);
    std::string rtf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Also catches a file that could not be opened, as the string is then empty.
    ASSERT_EQ(rtf.compare(0, 5, "{\\rtf"), 0);
    runner::DocumentTables& t = runner::document_tables();
    // Drops the fonts that SetUp() put in, so that the text is drawn with the tables the converter
    // fills.
    t = runner::DocumentTables{};
    std::string text;
    // The converter is given the text from just after the opening brace, hence the + 1.
    ASSERT_TRUE(runner::rtf_convert(rtf.data() + 1, rtf.data() + rtf.size(), runner::rtf_output_to_string(text), t,
                                    true))
        << last_line();
    // The converter leaves the document's defaults in the tables, while the parser starts from the
    // job settings. Without this copy the stimuli that name no size would be drawn at the size
    // from SetUp().
    runner::job_settings().default_font = t.default_font;
    runner::job_settings().default_font_size = t.default_size;

    // The second quoted text of each item line: the stimulus.
    std::vector<std::string> stimuli;
    // The pattern is five characters long and ends with the opening quote, so open is the first
    // character of the stimulus. The search goes on from the closing quote, which keeps it from
    // finding the same stimulus twice.
    for (size_t at = 0; (at = text.find("/ * \"", at)) != std::string::npos;) {
        size_t open = at + 5, close = text.find('"', open);
        // Checked before the length is computed from close.
        ASSERT_NE(close, std::string::npos);
        stimuli.push_back(text.substr(open, close - open));
        at = close;
    }
    // LibreOffice keeps the size of Hebrew and Chinese apart from the size of other letters
    // (\afs), which the converter drops: those two are at the default size.
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> expected = {
        {"\\fs72 ", {0x201E, 'H', 'a', 'u', 's', 0x201C}},
        {"\\fs72 ", {0x391, 0x3B8, 0x3AE, 0x3BD, 0x3B1}},
        {"\\fs72 ", {0x41C, 0x43E, 0x441, 0x43A, 0x432, 0x430}},
        {"", {0x5E9, 0x5DC, 0x5D5, 0x5DD}},
        {"", {0x6771, 0x4EAC}},
        {"\\fs72 ", {'c', 'a', 'f', 0xE9}},
    };
    ASSERT_EQ(stimuli.size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(stimuli[i]);
        platform::Image got = draw(stimuli[i]);
        // Two blank images would be equal, so the stimulus must leave ink before the comparison
        // counts.
        EXPECT_GT(ink(got), 40);
        EXPECT_TRUE(same(got, draw(expected[i].first + as_utf8(expected[i].second), true)));
    }
}

}  // namespace
