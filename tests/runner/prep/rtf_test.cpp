// The RTF converter: golden conversions, the tables it builds, its failures and the
// conversion of a file saved by a real word processor.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "runner/prep/document_tables.h"
#include "runner/prep/rtf.h"
#include "runner/base/diag.h"

namespace {

using runner::DocumentTables;

// Feeds RTF text held in memory to the converter and compares the success flag, the written text,
// the tables and the diagnostic lines, which convert() gathers into one value. The golden table
// drives one parameterised test; the separate tests look at the font and colour tables, make the
// output fail at a chosen write, and run a file saved by a word processor. The converter has to be
// started just after the document's opening brace, so convert() and the write-failure test both
// skip one byte.
struct Conversion {
    bool ok = false;
    std::string text;
    DocumentTables tables;
    std::vector<std::string> diag;
};

// Converts a whole RTF document, as the RTF entry does: from just after its opening brace.
Conversion convert(const std::string& rtf, bool ignore_unknown = false) {
    // The tests compare the whole list of diagnostics, so lines left from an earlier run would
    // count as this one's.
    runner::diag_clear();
    Conversion c;
    std::string input = rtf;  // exactly the bytes, so reading past the end is caught by ASan
    // An empty input has no brace to skip, so start then stays equal to the end instead of passing
    // it. Positions in messages do count the skipped brace: in {\rtf1 a}b the closing brace is
    // reported at byte 9, counting from one.
    const char* start = input.data() + (input.empty() ? 0 : 1);
    // The text is collected while the conversion runs, so after a failure c.text still holds what
    // came before the fault: for "a\emdash b" in quotes that is "{a.
    c.ok = runner::rtf_convert(start, input.data() + input.size(), runner::rtf_output_to_string(c.text),
                               c.tables, ignore_unknown);
    c.diag = runner::diag_lines();
    return c;
}

// Gives an empty string for an empty list, on which back() must not be called.
std::string last_line(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }

// The message for a control word the converter does not know inside quoted text.
std::string unknown_in_quotes(const std::string& word) {
    // The word is passed without its backslash, and a control symbol goes the same way: "-" is
    // reported as <\->.
    return "RTF control word <\\" + word +
           "> used in quoted text, not supported; tick \"Ignore unknown RTF\" (or give --ignore-unknown-rtf) to "
           "drop such words";
}

// One row of the table. The fields error and warning are alternatives: the warning is looked at
// when error is empty, and with both empty the conversion must succeed without a single diagnostic
// line.
struct Golden {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // The whole document with its opening brace, which convert() steps over.
    std::string rtf;
    // Matters for unknown words inside quotes: they are dropped when it is set and stop the
    // conversion when it is not. Outside quotes they vanish either way, as \emdash does, and \cs
    // inside quotes fails even when it is set.
    bool ignore_unknown;
    std::string text;  // the output (also when the conversion fails: what was written so far)
    std::string error; // the diagnostic line of a failure; empty: success
    std::string warning = "";  // the one diagnostic line of a success; empty: none
};

// GoogleTest finds this function by the type of its argument and prints the row's name, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

class RtfGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(RtfGolden, Converts) {
    const Golden& g = GetParam();
    Conversion c = convert(g.rtf, g.ignore_unknown);
    // Compared before the success flag, since a row that fails also says what text was written up
    // to that point.
    EXPECT_EQ(c.text, g.text);
    if (g.error.empty()) {
        EXPECT_TRUE(c.ok);
        // A success may still carry a warning, as with bytes after the document's end, so the flag
        // alone does not tell the whole result.
        if (g.warning.empty()) EXPECT_TRUE(c.diag.empty()) << last_line(c.diag);
        else EXPECT_EQ(c.diag, std::vector<std::string>{g.warning});
    } else {
        EXPECT_FALSE(c.ok);
        // Holds a failure to one message, and stops the test before diag[0] could reach into an
        // empty list.
        ASSERT_EQ(c.diag.size(), 1u);
        EXPECT_EQ(c.diag[0], g.error);
    }
}

// Ends with \f0\fs24, which become the defaults, so a quote that follows directly needs no \f or
// \fs of its own. The last space is the delimiter of \fs24 and not text.
const std::string kTwoFonts = "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times;}}\\pard\\f0\\fs24 ";

// The first brace is the one convert() skips, yet it counts as a level: kRtfMaxDepth braces still
// let the x through, and one more fails before the x is reached.
std::string nested(int depth) { return std::string(depth, '{') + "x" + std::string(depth, '}'); }

const Golden kGolden[] = {
    {"WorkedExample", kTwoFonts + "+1 \"hello\";}", false, "+1 \"{hello\";", ""},
    {"BoldBeforeQuote", kTwoFonts + "+1 \\b \"hello\";}", false, "+1 \"{\\b hello\";", ""},
    {"FontAndSizeOtherThanDefault", kTwoFonts + "\\f1\\fs36 \"x\";}", false, "\"{\\f1 \\fs36 x\";", ""},
    {"ItalicUnderlineStrike", kTwoFonts + "\\i\\ul\\strike \"x\"\\ulnone\\strike0\\i0 \"y\"}", false,
     "\"{\\i \\ul \\strike x\"\"{y\"", ""},
    {"ColourZeroNotWritten",
     "{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\\cf0 \"a\" \\cf2 \"b\"}", false,
     "\"{a\" \"{\\cf2 b\"", ""},
    {"CurlyQuotesByHex", "{\\rtf1 +1 \\'93word\\'94 ;}", false, "+1 \"{word\" ;", ""},
    {"CurlyQuotesByName", "{\\rtf1 \\ldblquote a\\rdblquote  b}", false, "\"{a\" b", ""},
    {"AtMostTwoHexDigits", "{\\rtf1 \\'9341\\'94}", false, "\"{41\"", ""},
    {"SemicolonClosesQuote", "{\\rtf1 \"a;b\" c\"}", false, "\"{a;b\"{ c\"", ""},
    {"Tab", "{\\rtf1 a\\tab b}", false, "a    b", ""},
    {"ParLineAndNAreCrLf", "{\\rtf1 a\\par b\\line c\\n d}", false, "a\r\nb\r\nc\r\nd", ""},
    {"SourceLineBreaksDropped", "{\\rtf1 a\r\nb\n\"c\r\nd\"}", false, "ab\"{cd\"", ""},
    {"CharacterWords", "{\\rtf1 \\lquote a\\rquote\\endash b\\~c}", false, "'a'-b c", ""},
    {"EscapedCharsOutsideQuotes", "{\\rtf1 \\\\ \\{x\\}}", false, "\\ {x}", ""},
    {"EscapedCharsCopiedInQuotes", "{\\rtf1 \"\\\\\\{\\}\"}", false, "\"{\\\\\\{\\}\"", ""},
    {"FormatWordsCopiedInQuotes", "{\\rtf1 \"x\\b y\\b0 z\\fs30 w\"}", false, "\"{x\\b y\\b0 z\\fs30 w\"", ""},
    {"HexCopiedInQuotesDroppedOutside", "{\\rtf1 caf\\'e9 \"caf\\'e9\"}", false, "caf \"{caf\\'e9\"", ""},
    {"BracesWrittenInQuotes", "{\\rtf1 \"a{b}c\"}", false, "\"{a{b}c\"", ""},
    {"FormatIsGroupLocal", "{\\rtf1 {\\b \"x\"} \"y\"}", false, "\"{\\b x\" \"{y\"", ""},
    {"PlainResetsToEnclosingFormat", "{\\rtf1 \\i {\\b\\plain \"x\"}}", false, "\"{\\i x\"", ""},
    {"LayoutWordsVanish", "{\\rtf1\\ansi\\deff0\\lang1033\\widctlpar\\qc\\li720 \\sa120 a}", false, "a", ""},
    {"GeneratorAndInfoVanish",
     "{\\rtf1{\\*\\generator Word;}{\\info{\\title T}{\\author A}}{\\stylesheet{\\s1 H;}}x}", false, "x", ""},
    {"FieldResultIsText", "{\\rtf1 {\\field{\\*\\fldinst PAGE }{\\fldrslt 3}}}", false, "3", ""},
    {"FieldInQuotesIsCopied", "{\\rtf1 \"{\\field{\\*\\fldinst HYPERLINK \"u\"}{\\fldrslt t}}\"}", false,
     "\"{{\\field {\\fldinst HYPERLINK u}{\\fldrslt t}}\"", ""},
    {"TextAfterDocumentIgnored", "{\\rtf1 a}b", false, "a", "",
     "*** The RTF document's closing brace is at byte 9: the 1 bytes after it are ignored"},
    {"EmdashOutsideQuotesVanishes", "{\\rtf1 a\\emdash b}", false, "ab", ""},
    {"EmdashInQuotesFails", "{\\rtf1 \"a\\emdash b\"}", false, "\"{a", unknown_in_quotes("emdash")},
    {"EmdashInQuotesIgnored", "{\\rtf1 \"a\\emdash b\"}", true, "\"{ab\"", ""},
    {"UnknownSymbolInQuotesFails", "{\\rtf1 \"a\\-b\"}", false, "\"{a", unknown_in_quotes("-")},
    {"StyleInQuotesFails", "{\\rtf1 \"a\\cs15 b\"}", true, "\"{a",
     "Style sheets present in quoted text, not supported"},
    {"MissingBrace", "{\\rtf1 {\\b a}", false, "a", "Missing } in RTF file"},
    {"LongControlWord", "{\\rtf1 \\" + std::string(32, 'a') + " x}", false, "",
     "Invalid RTF control word <\\" + std::string(31, 'a') + "> longer than 32 chars"},
    {"ControlWordOf31Letters", "{\\rtf1 \\" + std::string(31, 'a') + " x}", false, "x", ""},
    {"BackslashAtEnd", "{\\rtf1 a\\", false, "a", "Invalid RTF control word at end of file"},
    {"HexQuoteAtEnd", "{\\rtf1 a\\'", false, "a", "Invalid RTF control word at end of file"},
    {"HexDigitThenEnd", "{\\rtf1 a\\'9", false, "a", "Missing } in RTF file"},
    {"DeepestNestingAccepted", nested(runner::kRtfMaxDepth), false, "x", ""},
    {"TooDeepNesting", nested(runner::kRtfMaxDepth + 1), false, "",
     "RTF groups nested deeper than 1000 levels"},
    {"HostileNesting", std::string(100000, '{'), false, "", "RTF groups nested deeper than 1000 levels"},
    // Numeric parameters take every digit (none is left as text), saturated to int32; a copied
    // word keeps its digits as they stand.
    {"ElevenDigitsInQuotes", "{\\rtf1 +2 \"+\" / * \"{\\fs240000000000 X}\" ;}", false,
     "+2 \"{+\" / * \"{{\\fs240000000000 X}\" ;", ""},
    {"TwentyDigitsEverywhere",
     "{\\rtf1\\fs99999999999999999999 <azk>\\par +1 \"A\\fs-99999999999999\" / * \"B\";}", false,
     "<azk>\r\n+1 \"{A\\fs-99999999999999 \" / * \"{\\fs-2147483648 B\";", ""},
    {"FiveThousandDigits", "{\\rtf1\\fs" + std::string(5000, '9') + " x}", false, "x", ""},
    // \binN: the N bytes after it are data, whatever they hold.
    {"BinaryDataWithBraces",
     "{\\rtf1 +1 \"A\" ;\\par{\\*\\shppict{\\pict\\pngblip\\bin8 \x89PN}}}G\x01}}\\par +2 \"B\" ;}", false,
     "+1 \"{A\" ;\r\n\r\n+2 \"{B\" ;", ""},
    {"BinaryDataWithAnOpeningBrace", "{\\rtf1 a{\\pict\\bin3 {{{}b}", false, "ab", ""},
    {"BinaryDataWithoutDelimiter", "{\\rtf1 a{\\pict\\bin2}}}b}", false, "ab", ""},
    {"BinaryDataPastTheEnd", "{\\rtf1 a{\\pict\\bin99 }}", false, "a", "Missing } in RTF file"},
    {"BinWithoutCountSkipsNothing", "{\\rtf1 a\\bin b\\bin0 c\\bin-5 d}", false, "abcd", ""},
    {"BinaryDataInQuotesIgnored", "{\\rtf1 \"a\\bin2 }\"b\"}", true, "\"{ab\"", ""},
    {"BinaryDataInQuotesRefused", "{\\rtf1 \"a\\bin2 }\"b\"}", false, "\"{a", unknown_in_quotes("bin")},
    // After the document's closing brace: blanks pass, anything else is warned about.
    {"BlanksAfterDocument", std::string("{\\rtf1 a} \t\r\n\0\r\n", 16), false, "a", ""},
    {"BraceTooManyEndsTheDocument", "{\\rtf1 +1 \"A\" ;}\\par +2 \"B\" ;}", false, "+1 \"{A\" ;", "",
     "*** The RTF document's closing brace is at byte 16: the 14 bytes after it are ignored"},
    // \uN in quoted text: a code page character as its byte, any other as \uN for the renderer;
    // \ucN fallback characters skipped (a fallback that already is the byte is read as before).
    {"UnicodeWithQuestionMarkFallback", "{\\rtf1 \"caf\\u233?\" \\u8364?}", false, "\"{caf\\'e9\" ?", ""},
    {"UnicodeWithItsOwnByteAsFallback", "{\\rtf1 \"caf\\u233\\'e9\\u233\\'E9\"}", false, "\"{caf\\'e9\\'E9\"", ""},
    {"UnicodeEuro", "{\\rtf1 \"\\u8364\\'3f\"}", false, "\"{\\'80\"", ""},
    {"UnicodeGreek", "{\\rtf1 \"\\u945\\'3f\\u946\\'3f x\"}", false, "\"{\\u945 \\u946  x\"", ""},
    {"UnicodeNegativeIsAbove32767", "{\\rtf1 \"\\u-10916?\"}", false, "\"{\\u54620 \"", ""},
    {"UnicodeSurrogatePair", "{\\rtf1 \"\\u-10179?\\u-8704?\"}", false, "\"{\\u128512 \"", ""},
    {"UnicodeLoneSurrogates", "{\\rtf1 \"\\u-10179?x\\u-8704?\"}", false, "\"{x\\u65533 \"", ""},
    {"UnicodeNoFallback", "{\\rtf1 \"\\uc0\\u945 x\"}", false, "\"{\\u945 x\"", ""},
    {"UnicodeTwoFallbackCharacters", "{\\rtf1 \"\\uc2\\u945 ab c\"}", false, "\"{\\u945  c\"", ""},
    {"UnicodeFallbackIsAControlWord", "{\\rtf1 \"\\u8212\\emdash x\"}", false, "\"{\\'97x\"", ""},
    {"UnicodeFallbackEndsAtABrace", "{\\rtf1 \"{\\uc3\\u945 a}b\"}", false, "\"{{\\u945 }b\"", ""},
    {"UnicodeFallbackSkipsLineEnds", "{\\rtf1 \"\\u945\r\n?b\"}", false, "\"{\\u945 b\"", ""},
    {"UnicodeUcIsGroupLocal", "{\\rtf1 \"{\\uc0 \\u945}\\u946 ?\"}", false, "\"{{\\u945 }\\u946 \"", ""},
    {"UnicodeAsciiIsTypedText", "{\\rtf1 \"a\\u123?\\u92?\\u125?b\\u34?c\"}", false, "\"{a\\{\\\\\\}b\"c\"{}", ""},
    {"UnicodeControlCharacterShowsNothing", "{\\rtf1 \"a\\u9?b\"}", false, "\"{ab\"", ""},
    {"UnicodeOutsideQuotesDropped", "{\\rtf1 a\\u233?b}", false, "a?b", ""},
    {"UnicodeInSkippedGroup", "{\\rtf1 {\\*\\x \\u945?}\"a\"}", false, "\"{a\"", ""},
    // Curly double quotes by \uN: German quotes inside a typed quote are characters; a curly
    // quote closes a quote that a curly quote opened (LibreOffice, pandoc), as before.
    {"GermanQuotesInsideTypedQuotes", "{\\rtf1 +1 \"\\u8222\\'84Haus\\u8220\\'93\" ;}", false,
     "+1 \"{\\'84Haus\\'93\" ;", ""},
    {"EnglishQuotesInsideTypedQuotes", "{\\rtf1 \"say \\u8220\\'93hi\\u8221\\'94\"}", false,
     "\"{say \\'93hi\\'94\"", ""},
    {"CurlyQuotesAroundTheStimulus", "{\\rtf1 +1 \\u8220\\'93ONE\\u8221\\'94 ;}", false, "+1 \"{ONE\" ;", ""},
    {"PandocCurlyQuotes", "{\\rtf1 +1 \\u8220\"ONE\\u8221\" ;}", false, "+1 \"{ONE\" ;", ""},
    {"PandocGermanQuotesAroundTheStimulus", "{\\rtf1 +1 \\u8222\"ONE\\u8220\" ;}", false, "+1 \"{ONE\" ;", ""},
    {"WordCurlyQuotesInTypedQuotesStillToggle", "{\\rtf1 \"a\\ldblquote b\"}", false, "\"{a\"b\"{}", ""},
    {"FontNameTooLong", "{\\rtf1{\\fonttbl{\\f0 " + std::string(70, 'N') + ";}}}", false, "",
     "Font face name too long <" + std::string(64, 'N') + ">"},
};

// The generator names each test after its row, so a single row can be picked with a test filter
// and a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Table, RtfGolden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

TEST(RtfTables, WorkedExampleTablesAndDefaults) {
    Conversion c = convert(kTwoFonts + "+1 \"hello\";}");
    ASSERT_TRUE(c.ok);
    // Font and size come from the \f0\fs24 that follows the font table, the first ones in the
    // body.
    EXPECT_EQ(c.tables.default_font, 0);
    EXPECT_EQ(c.tables.default_size, 24);
    ASSERT_EQ(c.tables.fonts.size(), 3u);
    EXPECT_EQ(c.tables.fonts[0].face, "Arial");
    EXPECT_EQ(c.tables.fonts[0].number, 0);
    // The family word is stored as a number: 32 for \fswiss and 16 for \froman here, 48 for
    // \fmodern and 80 for \fdecor in a later test.
    EXPECT_EQ(c.tables.fonts[0].family, 32);
    EXPECT_EQ(c.tables.fonts[1].face, "Times");
    EXPECT_EQ(c.tables.fonts[1].number, 1);
    EXPECT_EQ(c.tables.fonts[1].family, 16);
    EXPECT_EQ(c.tables.fonts[2].face, "");  // the entry after the last ';'
    // The same number as Arial's, so the number alone does not tell this entry from a real font;
    // the empty face does.
    EXPECT_EQ(c.tables.fonts[2].number, 0);
}

TEST(RtfTables, EveryFontGroupFillsItsOwnEntry) {
    Conversion c = convert("{\\rtf1{\\fonttbl{\\f0 A;}{\\f1 B;}{\\f2 C;}{\\f3 D;}}}");
    ASSERT_TRUE(c.ok);
    // An entry is ended by its ; and not by the closing brace of its group, so four groups give
    // four fonts and one more entry begun by the last ;.
    ASSERT_EQ(c.tables.fonts.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.tables.fonts[i].number, i);
        EXPECT_EQ(c.tables.fonts[i].face, std::string(1, char('A' + i)));
    }
}

TEST(RtfTables, FontTableWithoutGroupsAndFontAttributes) {
    Conversion c = convert("{\\rtf1{\\fonttbl\\f0\\fmodern\\fcharset2\\fprq1 Courier\r\nNew;\\f5\\fdecor Sym;}}");
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.tables.fonts.size(), 3u);
    // Line breaks in the RTF source are dropped, not turned into blanks, so a name broken across
    // two lines is joined without a space.
    EXPECT_EQ(c.tables.fonts[0].face, "CourierNew");
    EXPECT_EQ(c.tables.fonts[0].family, 48);
    EXPECT_EQ(c.tables.fonts[0].charset, 2);
    EXPECT_EQ(c.tables.fonts[0].pitch, 1);
    // The place in the list and the font's own number are separate things: the second entry has
    // index 1 and number 5. Code that looks up a \f value has to compare the numbers.
    EXPECT_EQ(c.tables.fonts[1].number, 5);
    EXPECT_EQ(c.tables.fonts[1].family, 80);
}

TEST(RtfTables, ColourTableWithEmptyFirstEntry) {
    Conversion c = convert("{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}}");
    ASSERT_TRUE(c.ok);
    // The ; right after \colortbl ends an empty entry, so the first real colour has index 1, the
    // index that \cf1 names. Two colours, the empty entry and the one begun by the last ; make
    // four.
    ASSERT_EQ(c.tables.colors.size(), 4u);
    EXPECT_EQ(c.tables.colors[0].red + c.tables.colors[0].green + c.tables.colors[0].blue, 0);
    EXPECT_EQ(c.tables.colors[1].red, 255);
    EXPECT_EQ(c.tables.colors[2].green, 128);
    EXPECT_EQ(c.tables.colors[2].blue, 255);
}

TEST(RtfTables, DefaultsComeFromTheFirstFontAndSizeInText) {
    // The stylesheet's \f and \fs are skipped; the first in text wins, also inside quotes.
    Conversion c = convert("{\\rtf1{\\stylesheet{\\s0\\f9\\fs40 Normal;}}\"\\f2 a\" \\fs30\\f4\\fs50 b}");
    ASSERT_TRUE(c.ok);
    // The \f2 stands inside quotes and still sets the default font, which leaves \f4 too late. The
    // size is open until \fs30 outside the quotes, and \fs50 then changes nothing.
    EXPECT_EQ(c.tables.default_font, 2);
    EXPECT_EQ(c.tables.default_size, 30);

    Conversion none = convert("{\\rtf1 plain}");
    // A value of -1 means that the text named no font or size. The converter reports it as it is
    // and leaves the choice of a fallback to its caller.
    EXPECT_EQ(none.tables.default_font, -1);
    EXPECT_EQ(none.tables.default_size, -1);
}

TEST(RtfTables, NumericParametersAreBoundedAndSaturated) {
    // Every digit belongs to the parameter; the value saturates to int32.
    Conversion c = convert("{\\rtf1\\f99999999999 \\fs-99999999999 x}");
    ASSERT_TRUE(c.ok);
    // The value stops at the limit instead of wrapping round, and no digit spills over into the
    // text, which is just x.
    EXPECT_EQ(c.tables.default_font, INT_MAX);
    EXPECT_EQ(c.tables.default_size, INT_MIN);
    EXPECT_EQ(c.text, "x");

    Conversion dash = convert("{\\rtf1\\fs- x}");  // a '-' without digits is not a parameter
    // A word without digits counts as having the parameter 1. The - then ends the word and is
    // ordinary text, and so is the space after it, which is no longer a delimiter.
    EXPECT_EQ(dash.tables.default_size, 1);
    EXPECT_EQ(dash.text, "- x");
}

// An output that fails at its n-th write.
struct FailingOutput {
    // Writes that may still succeed. It goes down at each call, so 2 lets two writes through and
    // refuses the third and those after it.
    int writes_left;
    // A static function, because RtfOutput takes a plain function and a target pointer that is
    // handed back at each call. The bytes are thrown away, as the failure tests look at the
    // messages and not at the text.
    static bool put(void* target, const char*, size_t) { return --static_cast<FailingOutput*>(target)->writes_left >= 0; }
};

struct WriteFailure {
    std::string rtf;
    // The number of writes before the one that must fail, counted from the start of the document.
    int good_writes;
    std::string error;
};

TEST(RtfWriteFailure, EachWriteSiteReportsItsOwnMessage) {
    // To place a failure, count the writes. For {\b "a"} they are the quote mark, the open bracket
    // and then the remembered \b, so two good writes make the third one fail. For {"\b a"} the
    // quote mark, the bracket and the copied word come first, so 3 hits the space after the word.
    // In {"a} the document's closing brace arrives while the quote is still open and is written as
    // the fourth item.
    const WriteFailure cases[] = {
        {"{a}", 0, "Error writing char to RTF parsed file"},
        {"{;}", 0, "Error writing char to RTF parsed file"},
        {"{\"a\"}", 0, "Error writing quote to RTF parsed file"},
        {"{\"a\"}", 1, "Error writing token open bracket to RTF parsed file"},
        {"{\\b \"a\"}", 2, "Error writing remembered boolean control word to RTF parsed file"},
        {"{\\cf3 \"a\"}", 2, "Error writing remembered int control word to RTF parsed file"},
        {"{\"\\b a\"}", 2, "Error writing control word to RTF parsed file"},
        {"{\"\\b a\"}", 3, "Error writing space after control word to RTF parsed file"},
        {"{\"{a}\"}", 2, "Error writing { to RTF parsed file"},
        {"{\"a}", 3, "Error writing } to RTF parsed file"},
        {"{\\ldblquote}", 0, "Error writing double quote to RTF parsed file"},
        {"{\\rquote}", 0, "Error writing quote to RTF parsed file"},
        {"{\\tab}", 0, "Error writing tab to RTF parsed file"},
        {"{\\endash}", 0, "Error writing endash to minus conversion to RTF parsed file"},
        {"{\\~}", 0, "Error writing non breaking space to RTF parsed file"},
        {"{\\par}", 0, "Error writing newline to RTF parsed file"},
        {"{\\{}", 0, "Error writing control char to RTF parsed file"},
    };
    for (const WriteFailure& w : cases) {
        runner::diag_clear();
        // A fresh counter for each row, as the run before has used its own up.
        FailingOutput target{w.good_writes};
        runner::RtfOutput out;
        out.put = FailingOutput::put;
        out.target = &target;
        DocumentTables tables;
        std::string input = w.rtf;
        // Starts one byte in, past the opening brace, just as convert() does.
        EXPECT_FALSE(runner::rtf_convert(input.data() + 1, input.data() + input.size(), out, tables, false))
            << w.rtf;
        // The whole list is compared, so a failed write must stop the conversion at once without a
        // second message on top.
        EXPECT_EQ(runner::diag_lines(), std::vector<std::string>{w.error}) << w.rtf;
    }
}

// A lexical-decision item file written in LibreOffice Writer (wordprocessor.fodt beside it)
// and saved as RTF by it: fonts, bold, italic and colours inside quoted text.
std::string fixture_text() {
    // The path is built from that of this source file, so the fixture has to stay in the fixtures
    // folder beside it.
    return test_support::read_file((std::filesystem::path(__FILE__).parent_path() / "fixtures" / "wordprocessor.rtf").string());
}

TEST(RtfWordProcessor, ConvertsWithIgnoreUnknown) {
    std::string rtf = fixture_text();
    // Stops early when the fixture is missing or is not RTF, before the comparisons below fail one
    // after another for that reason.
    ASSERT_EQ(rtf.compare(0, 5, "{\\rtf"), 0);
    Conversion c = convert(rtf, true);
    ASSERT_TRUE(c.ok) << last_line(c.diag);

    // Inside quotes, control words are copied in the order the file has them, with a space after
    // each, so \fs36 comes before \b in one item and after \cf6 in another. The braces there are
    // the word processor's own groups, apart from the { that follows an opening quote.
    const std::string expected =
        "<azk> <N 5> <T 2000> <fd 30> <cr> <id KEYBOARD>\r\n"
        "<! lexical decision: + word, - nonword>\r\n"
        "+101 \"{+\" / * \"{}{\\fs36 \\b \\f6 HOUSE}{\" ;\r\n"
        "-102 \"{+\" / * \"{}{\\fs36 \\i \\f7 BLORK}{\" ;\r\n"
        "+103 \"{+\" / * \"{}{\\cf6 \\fs36 garden}{\" ;\r\n"
        "-104 \"{+\" /    * \"{}{\\cf2 \\i \\b \\f6 FLIMP}{\" ;\r\n"
        "0 \"{Thank you\" <l> ;\r\n";
    EXPECT_EQ(c.text, expected);

    // Body text starts with \f5\fs24 (Arial, 12 pt); the stylesheet's are skipped.
    EXPECT_EQ(c.tables.default_font, 5);
    EXPECT_EQ(c.tables.default_size, 24);

    const auto& fonts = c.tables.fonts;
    ASSERT_EQ(fonts.size(), 10u);  // nine fonts and the entry after the last ';'
    EXPECT_EQ(fonts[0].face, "Times New Roman");
    EXPECT_EQ(fonts[0].family, 16);
    EXPECT_EQ(fonts[1].face, "Symbol");
    EXPECT_EQ(fonts[1].charset, 2);
    EXPECT_EQ(fonts[3].face, "Liberation Serif");  // its {\*\falt ...} leaves no trace
    EXPECT_EQ(fonts[5].number, 5);
    EXPECT_EQ(fonts[5].face, "Arial");
    EXPECT_EQ(fonts[5].family, 32);
    // The same face as entry 0 and still an entry of its own: fonts are not merged by name, since
    // the text refers to them by number.
    EXPECT_EQ(fonts[6].face, "Times New Roman");
    EXPECT_EQ(fonts[7].number, 7);
    EXPECT_EQ(fonts[7].face, "Courier New");
    EXPECT_EQ(fonts[7].family, 48);
    // The pitch belongs to its own font: \fprq before the name fills this entry and not its
    // neighbours.
    EXPECT_EQ(fonts[7].pitch, 1);
    EXPECT_EQ(fonts[8].face, "DejaVu Sans");
    EXPECT_EQ(fonts[8].family, 0);

    const auto& colors = c.tables.colors;
    ASSERT_EQ(colors.size(), 18u);  // empty entry 0, sixteen colours, the entry after the last ';'
    EXPECT_EQ(colors[0].red + colors[0].green + colors[0].blue, 0);
    EXPECT_EQ(colors[2].blue, 255);
    EXPECT_EQ(colors[2].red + colors[2].green, 0);
    // The index is what \cf names in the text: \cf6 on the word garden leads to this pure red, and
    // \cf2 on FLIMP to the pure blue of entry 2.
    EXPECT_EQ(colors[6].red, 255);
    EXPECT_EQ(colors[6].green + colors[6].blue, 0);
    EXPECT_EQ(colors[16].red, 192);
}

// The same file without the setting stops at the first unknown word inside quotes, \hich, and
// reports that one alone, although others may follow.
TEST(RtfWordProcessor, FailsOnItsOwnControlWordsWithoutIgnoreUnknown) {
    Conversion c = convert(fixture_text(), false);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.diag, std::vector<std::string>{unknown_in_quotes("hich")});
}

}  // namespace
