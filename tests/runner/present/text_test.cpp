// Stimulus text: the segment parser over the RTF subset, the character maps, face lookup,
// font metrics with the installed faces, and the placement arithmetic.
#include "runner/present/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/language/job_settings.h"
#include "runner/prep/document_tables.h"
#include "runner/shell/diag.h"
#include "runner/shell/job_state.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::TextBlock;
using runner::TextSegment;

// A job with the usual word-processor font table and default 12 points.
class TextTest : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::diag_clear();
        runner::reset_job_settings();
        runner::job_settings().default_font = 0;
        runner::job_settings().default_font_size = 24;
        runner::DocumentTables& t = runner::document_tables();
        t = runner::DocumentTables{};
        t.fonts = {{0, "Arial", 32, 0, 2},
                   {1, "Times New Roman", 16, 0, 2},
                   {2, "Courier New", 48, 0, 1},
                   {3, "Symbol", 16, runner::kSymbolCharset, 2},
                   {4, "Nonexistent Face Xyz", 32, 0, 2}};
        runner::set_job_state(runner::JOB_BUILD_ITEM);
    }

    // Parses exactly the bytes of text (a vector, so reading past them is caught by ASan).
    bool parse(const std::string& text, std::vector<TextSegment>* segs) {
        bytes_.assign(text.begin(), text.end());
        return runner::parse_segments(bytes_.data(), bytes_.size(), segs, true);
    }

    // The segments that hold text.
    std::vector<TextSegment> with_text(const std::vector<TextSegment>& segs) {
        std::vector<TextSegment> out;
        for (const TextSegment& s : segs)
            if (!s.text.empty()) out.push_back(s);
        return out;
    }

    TextBlock layout(std::vector<TextSegment>& segs, runner::MultiplierPair m = {}, int scan_lines = 480) {
        TextBlock b;
        EXPECT_TRUE(runner::layout_segments(segs, runner::document_tables(), scan_lines, m, false, &b))
            << last_line();
        return b;
    }

    TextBlock layout_text(const std::string& text, runner::MultiplierPair m = {}) {
        std::vector<TextSegment> segs;
        EXPECT_TRUE(parse(text, &segs)) << last_line();
        return layout(segs, m);
    }

    std::string last_line() {
        std::vector<std::string> l = runner::diag_lines();
        return l.empty() ? "" : l.back();
    }

    std::vector<char> bytes_;
};

// Expected attributes of a segment with text.
struct Seg {
    std::string text;
    int font, size, bold, italic, color, underline, strike;
};

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Seg> segments;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SegmentParse : public TextTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(SegmentParse, GivesTheSegments) {
    const ParseCase& c = GetParam();
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse(c.text, &segs)) << last_line();
    std::vector<TextSegment> got = with_text(segs);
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
    EXPECT_TRUE(runner::diag_lines().empty());
}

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
    std::string message;
};

void PrintTo(const ParseError& c, std::ostream* os) { *os << c.name; }

class SegmentRefused : public TextTest, public ::testing::WithParamInterface<ParseError> {};

TEST_P(SegmentRefused, WithItsMessageThroughTheFatalPath) {
    const ParseError& c = GetParam();
    std::vector<TextSegment> segs;
    EXPECT_FALSE(parse(c.text, &segs));
    EXPECT_EQ(runner::diag_lines(), std::vector<std::string>{c.message});
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
}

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
    EXPECT_FALSE(runner::parse_segments(text.data(), text.size(), &segs, false));
    EXPECT_TRUE(runner::diag_lines().empty());
    EXPECT_EQ(runner::job_state.load(), runner::JOB_BUILD_ITEM);
}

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
        std::vector<char> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(runner::plain_text(bytes.data(), bytes.size()), c.plain) << c.text;
    }
    EXPECT_TRUE(runner::diag_lines().empty());
}

TEST(TextMapping, WindowsAnsiAndSymbol) {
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
        EXPECT_EQ(runner::cp1252_to_unicode(c.byte), c.ansi) << int(c.byte);
        EXPECT_EQ(runner::symbol_to_unicode(c.byte), c.symbol) << int(c.byte);
    }
}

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
        bool fallback = true;
        EXPECT_EQ(runner::text_face_for(runner::FontEntry{0, c.face, 0, 0, 0}, false, false, &fallback), c.installed);
        EXPECT_FALSE(fallback) << c.face;
    }
    bool fallback = false;
    EXPECT_FALSE(runner::text_face_for(runner::FontEntry{0, "Nonexistent Face Xyz", 32, 0, 2}, false, false, &fallback)
                     .empty());
    EXPECT_TRUE(fallback);
}

TEST_F(TextTest, FallBackIsWrittenOnce) {
    runner::text_release_fonts();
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
    EXPECT_LE(b.line_height, 26);
    EXPECT_GT(b.width, 20);
    TextBlock twice = layout_text("Hello", runner::MultiplierPair{0.0f, 2.0f});
    EXPECT_NEAR(twice.line_height, 2 * b.line_height, 2);
    EXPECT_NEAR(twice.width, 2 * b.width, 4);
}

TEST_F(TextTest, BoldIsWiderAndAWidthFactorWidens) {
    int plain = layout_text("Wide words").width;
    EXPECT_GT(layout_text("\\b Wide words").width, plain);
    // A width factor of 1.0 asks for an average character as wide as it is high: far wider
    // than the face's own (about half the height).
    EXPECT_GT(layout_text("Wide words", runner::MultiplierPair{1.0f, 1.0f}).width, plain * 3 / 2);
}

TEST_F(TextTest, SegmentsShareTheBaselineAndAddUp) {
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse("small{\\fs72 BIG}", &segs));
    TextBlock b = layout(segs);
    std::vector<const TextSegment*> t;
    int sum = 0;
    for (const TextSegment& s : segs)
        if (!s.text.empty()) {
            t.push_back(&s);
            sum += s.width;
        }
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(b.width, sum);
    EXPECT_EQ(b.ascent, t[1]->ascent);
    EXPECT_EQ(t[1]->offset, 0);
    EXPECT_EQ(t[0]->offset, t[1]->ascent - t[0]->ascent);
    EXPECT_GT(t[0]->offset, 0);
    EXPECT_EQ(b.line_height, t[1]->ascent + t[1]->descent);
}

TEST_F(TextTest, MissingFontNumberIsFatal) {
    std::vector<TextSegment> segs;
    ASSERT_TRUE(parse("ok \\f9 x", &segs));
    TextBlock b;
    EXPECT_FALSE(runner::layout_segments(segs, runner::document_tables(), 480, {}, false, &b));
    EXPECT_EQ(last_line(), "Font number 9 not found in font table!");
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
}

TEST_F(TextTest, OddSizesStillLayOut) {
    for (const char* text : {"\\fs0 x", "\\fs-40 x", "\\fs100000 x"}) {
        TextBlock b = layout_text(text);
        EXPECT_GT(b.line_height, 0) << text;
        EXPECT_LE(b.line_height, 4 * 480 * 2) << text;
    }
}

struct PlaceCase {
    const char* name;
    runner::TextPosition pos;
    int justification;
    runner::FrameRect expected;
};

TEST(TextPlacement, RowsPositionsAndJustification) {
    TextBlock b;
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
        runner::ProgressiveX running;
        runner::FrameRect f = runner::place_text(b, c.pos, 640, 480, c.justification, &running);
        EXPECT_EQ(f.left, c.expected.left) << c.name;
        EXPECT_EQ(f.top, c.expected.top) << c.name;
        EXPECT_EQ(f.right, c.expected.right) << c.name;
        EXPECT_EQ(f.bottom, c.expected.bottom) << c.name;
        EXPECT_FALSE(running.active) << c.name;
    }
}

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
    int previous = runner::place_text(b, {-1, -1, 1, 1000000, 1000000}, 640, 480, 0, &running).left;
    for (int k = 0; k < 3000; ++k) {
        runner::FrameRect f = runner::place_text(b, {-1, -1, 1, 0, 0}, 640, 480, 0, &running);
        ASSERT_GE(f.left, previous) << "frame " << k;
        ASSERT_GE(f.right, f.left) << "frame " << k;
        previous = f.left;
    }
}

TEST(TextPlacement, OversizeMargin) {
    TextBlock b;
    b.width = 200;
    b.line_height = 40;
    runner::FrameRect f{100, 200, 300, 240};
    runner::FrameRect w = runner::widen_by_oversize(f, b, runner::Oversize{});  // 2, 1, 5, 5
    EXPECT_EQ(w.left, 96);
    EXPECT_EQ(w.top, 200);  // 40 x 1 / 100 = 0 (integer arithmetic)
    EXPECT_EQ(w.right, 310);
    EXPECT_EQ(w.bottom, 242);
    w = runner::widen_by_oversize(f, b, runner::Oversize{10, 50, 0, 25});
    EXPECT_EQ(w.left, 80);
    EXPECT_EQ(w.top, 180);
    EXPECT_EQ(w.right, 300);
    EXPECT_EQ(w.bottom, 250);
}

}  // namespace
