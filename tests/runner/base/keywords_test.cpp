/*
 * Checks the reading of keywords in angle brackets and the table that gives each name its number.
 * read_keyword takes a cursor and an end, returns the number or -1, moves the cursor past what it
 * read, and hands back the value as text and as an integer. Table-driven cases cover the lexer,
 * and further tests hold the table to a fixed list of long names and read each of its names back
 * through the lexer. The last test gives check_keyword_table small faulty tables. Errors appear in
 * the diagnostic list, which is shared and so is cleared before each lexer case.
 */
#include "runner/base/keywords.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "tests/support/sim_fixture.h"

namespace runner {
namespace {

// One text for the lexer and all that must come of it. For a case with number -1, value and ivalue
// are not compared, but the cursor and the diagnostic line still are.
struct LexCase {
    const char* name;
    std::string text;
    int number;         // expected result
    std::string value;  // on success
    int ivalue;
    std::string rest;   // text left after the cursor
    std::string line;   // the diagnostic line of an error
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// The number comes from the leading digits of the value and stops at the integer limits: "-12abc"
// gives -12, and "99999999999999999999" gives INT_MAX. After an error the cursor stays where
// reading stopped, so "<fdx 1>" leaves "1>" and "<fd 30;x" leaves ";x". A token or value may have
// 255 characters; with 256 it is refused, and the message shows the first 255. Names that start
// with REM or ! match as a prefix, so "Remark" is 54, while other names must match the whole
// token.
const std::vector<LexCase>& lex_cases() {
    static const std::vector<LexCase> cases = {
        {"lower case", "<fd 30>", 13, "30", 30, "", ""},
        {"upper case", "<FD 30>", 13, "30", 30, "", ""},
        {"blanks kept at the end of the value", "< Fd   30 >", 13, "30 ", 30, "", ""},
        {"all six blanks", "<\t\n\v\f\r fd\v\f30\t>", 13, "30\t", 30, "", ""},
        {"cursor before the token, text after it", "  <d 5> rest", 12, "5", 5, " rest", ""},
        {"several opening brackets", "<<<fd 2>", 13, "2", 2, "", ""},
        {"no value", "<fd>x", 13, "", 0, "x", ""},
        {"value keeps its case", "<sf Hello.WAV>", 63, "Hello.WAV", 0, "", ""},
        {"prefix REM", "<Remark this is ignored>", 54, "this is ignored", 0, "", ""},
        {"prefix !", "<!note>", 54, "", 0, "", ""},
        {"REM is whole token too", "<rem>", 54, "", 0, "", ""},
        {"percent after", "<ms% 500>", 105, "500", 500, "", ""},
        {"percent before", "<%ms 500>", 105, "500", 500, "", ""},
        {"slash name", "</ep>", 10, "", 0, "", ""},
        {"backslash name", "<ms\\ 1>", 129, "1", 1, "", ""},
        {"other names match whole tokens", "<fdx 1>", -1, "", 0, "1>", "Unknown keyword <FDX>"},
        {"unknown keyword", "<nosuchword>", -1, "", 0, ">", "Unknown keyword <NOSUCHWORD>"},
        {"high bytes are neither blank nor cased", "<f\xe4\xa0" "1>", -1, "", 0, ">",
         "Unknown keyword <F\xe4\xa0" "1>"},
        {"empty token", "<>", -1, "", 0, ">", "Unknown keyword <>"},
        {"missing closing bracket", "<fd 30;x", -1, "", 0, ";x", "Keyword missing closing > <30>"},
        {"end of text in the value", "<fd 30", -1, "", 0, "", "End of input reached parsing keyword"},
        {"end of text after the token", "<fd  ", -1, "", 0, "", "End of input reached parsing keyword"},
        {"end of text in the token", "<fd", -1, "", 0, "", "End of input reached parsing keyword"},
        {"end of text before the token", " <<", -1, "", 0, "", "End of input reached parsing keyword"},
        {"empty text", "", -1, "", 0, "", "End of input reached parsing keyword"},
        {"zero byte ends the value", std::string("<fd 7\0>", 7), 13, "7", 7, std::string("\0>", 2), ""},
        {"signed integer", "<t -12abc>", 14, "-12abc", -12, "", ""},
        {"plus sign", "<t +7>", 14, "+7", 7, "", ""},
        {"no digits", "<t x5>", 14, "x5", 0, "", ""},
        {"sign without digits", "<t - 5>", 14, "- 5", 0, "", ""},
        {"largest integer", "<t 2147483647>", 14, "2147483647", INT_MAX, "", ""},
        {"saturates high", "<t 99999999999999999999>", 14, "99999999999999999999", INT_MAX, "", ""},
        {"smallest integer", "<t -2147483648>", 14, "-2147483648", INT_MIN, "", ""},
        {"saturates low", "<t -99999999999>", 14, "-99999999999", INT_MIN, "", ""},
        {"token of 255 characters", "<REM" + repeat('X', 252) + ">", 54, "", 0, "", ""},
        {"token of 256 characters", "<REM" + repeat('x', 253) + ">", -1, "", 0, ">",
         "Keyword token too long <REM" + repeat('X', 252) + ">, limit is 256 chars"},
        {"value of 255 characters", "<sf " + repeat('v', 255) + ">", 63, repeat('v', 255), 0, "", ""},
        {"value of 256 characters", "<sf " + repeat('v', 256) + ">", -1, "", 0, ">",
         "Keyword token too long <" + repeat('v', 255) + ">, limit is 256 chars"},
    };
    return cases;
}

TEST(ReadKeyword, Cases) {
    for (const LexCase& c : lex_cases()) {
        // Quiet reading must give the same number, cursor and values, and differ just in leaving
        // out the diagnostic line.
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? " (quiet)" : ""));
            diag_clear();
            const char* begin = c.text.data();
            // The end comes from the string's size, not from a zero byte, because one case has a
            // zero byte inside its text.
            const char* end = begin + c.text.size();
            const char* cursor = begin;
            // These start values cannot come from any case, so they show that a success writes
            // both results, even for a keyword without a value, which must give an empty text and
            // 0.
            std::string value = "untouched";
            int ivalue = -99;
            int number = read_keyword(quiet, &cursor, end, &value, &ivalue);
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(std::string(cursor, end), c.rest);
            if (c.number >= 0) {
                EXPECT_EQ(value, c.value);
                EXPECT_EQ(ivalue, c.ivalue);
            }
            std::vector<std::string> expected;
            if (!quiet && !c.line.empty()) expected.push_back(c.line);
            EXPECT_EQ(diag_lines(), expected);
        }
    }
}

// Two keywords in a row with the last two arguments left out. The first call must leave the cursor
// right after its closing bracket, or the second would not find "<sd>" and return 168.
TEST(ReadKeyword, ValueAndIntegerAreOptional) {
    std::string text = "<fd 30><sd>";
    const char* cursor = text.data();
    EXPECT_EQ(read_keyword(false, &cursor, text.data() + text.size()), 13);
    EXPECT_EQ(read_keyword(false, &cursor, text.data() + text.size()), 168);
    EXPECT_EQ(cursor, text.data() + text.size());
}

// Indexed by keyword number.
const char* const kLongNames[kKeywordCount] = {
    "SCRAMBLE", "GROUPING", "SCRAMBLESEED", "AZKIIRESPONSES", "ZILLIONRESPONSES", "VIDEOMODE",
    "WRITINGCOLOR", "NUMBEROFITEMS", "METHODOFDISPLAY", "EXTENDEDPARAMETERS", "ENDOFPARAMETERS",
    "METHODOFINPUT", "DELAY", "FRAMEDURATION", "TIMEOUT", "CLOCKUNITS", "NOFEEDBACK", "CORRECTFEEDBACKONLY",
    "WRONGFEEDBACKONLY", "CONTINUOUSRUN", "RESPONSECONTINGENT", "ACOUSTICCONTROL", "REQUESTSCHEDULED",
    "NOFEEDBACKTIME", "DOUBLETAPEPULSE", "NOTIMELIMIT", "NAMINGTASKNEGATION", "ZILLIONENTERKEY",
    "ZILLIONONERESPONSE", "RTFCOLOROVERRIDE", "PROOFQUALITYFONTS", "REQUEST", "NEGATIVERESPONSE",
    "POSITIVERESPONSE", "TAPEPULSE", "VOICEKEY", "MACRODEFINITION", "XPOSITION", "YPOSITION", "GRAPHIC",
    "RTCORRECTION", "NOERASE", "TEXTROW", "PROGRESSIVEX", "BRANCH", "BRANCHIFCORRECT", "BRANCHIFWRONG",
    "BRANCHIFNORESPONSE", "AGAINWHEN", "OUTPUT", "CRPOSITIVE", "CRNEGATIVE", "CRNORESPONSE",
    "CRANYRESPONSE", "REM", "BELL", "CONTINUE", "CLOCKON", "LASTFRAME", "FEEDBACK", "CORRECTFEEDBACK",
    "WRONGFEEDBACK", "TOOLONGFEEDBACK", "SOUND", "BACKGROUNDCOLOR", "FONTMULTIPLIERS", "ERASEALL",
    "DEFAULTBACKGROUNDCOLOR", "DEFAULTWRITINGCOLOR", "DEFAULTFONTMULTIPLIERS", "DEFAULTFONT",
    "DEFAULTFONTSIZE", "DEFAULTFRAMEDURATION", "INPUTDEVICE", "MAPREQUEST", "MAPNEGATIVERESPONSE",
    "MAPPOSITIVERESPONSE", "MAPTAPEPULSE", "MAPVOICEKEY", "UNMAPREQUEST", "UNMAPNEGATIVERESPONSE",
    "UNMAPPOSITIVERESPONSE", "UNMAPTAPEPULSE", "UNMAPVOICEKEY", "UNMAPBUTTON", "VALIDATEZILLIONKEY",
    "INVALIDATEZILLIONKEY", "ZILLIONENTERKEYNAME", "BRANCHIFERRORRATEGT", "BRANCHIFERRORRATELT",
    "SETVISUALPROBE", "FEEDBACKDURATION", "FEEDBACKLINE", "COLORKEY", "TESTMODE", "SETSTARTCUE",
    "SETENDCUE", "SAFEMODE", "ALPHASOURCE", "ALPHABLEND", "DIGITALVIDEO", "PLAYDVFROM", "PLAYDVTO",
    "DVCLOCKON", "DVFRAMEDURATION", "MSFRAMEDURATION", "BINARYRESPONSES", "BMPMULTIPLIERS",
    "DEFAULTBMPMULTIPLIERS", "MULTIWAYBRANCH", "NONTNPROMPT", "CLEARFEEDBACK", "TIMECRITICALFRAME", "PAN",
    "VOLUME", "XY", "STREAMINGAUDIO", "OVERSIZE", "ONLYCLEARBEHIND", "FBONLYCLEARBEHIND",
    "RECORDCLOCKONTIME", "DVOXBEEPSPEC", "VISUALLYSIGNALEXPERIMENTER", "ACOUSTICALLYSIGNALEXPERIMENTER",
    "BRANCHIFRANDOMNUMBERLT", "MULTISCRAMBLEG", "MULTISCRAMBLES", "MULTISCRAMBLEI", "MULTISCRAMBLEDOLLARS",
    "MULTISCRAMBLEBACKSLASH", "OUTPUTHEX", "BRANCHDIAGNOSTICS", "SETCOUNTER", "DECREMENTCOUNTER",
    "BRANCHIFERRORRATELE", "EMITCOUNTER", "INCREMENTCOUNTER", "DECREMENTIFCORRECT", "DECREMENTIFNORESPONSE",
    "DECREMENTIFWRONG", "INCREMENTIFCORRECT", "INCREMENTIFNORESPONSE", "INCREMENTIFWRONG",
    "COUNTERFRAMEDURATION", "INDEXEDBRANCH", "BRANCHIFCOUNTERLE", "BRANCHIFCOUNTERGT",
    "BRANCHIFRANDOMNUMBERLE", "DEFAULTPANNING", "RETURN", "CALL", "CALLIFCOUNTERLE", "CALLIFCOUNTERGT",
    "CALLIFCORRECT", "CALLIFERRORRATEGT", "CALLIFERRORRATELE", "CALLIFNORESPONSE", "CALLIFRANDOMNUMBERLE",
    "CALLIFWRONG", "INDEXEDCALL", "MULTIWAYCALL", "JPEG", "FEEDBACKPRECISION", "OUTPUTFILEPRECISION",
    "CONTINUEPROGRESSIVEX", "VARIABLEGROUPING", "MULTISCRAMBLEVARIABLEGROUP", "MEDIALIFE", "SKIPDISPLAY",
    "MINIMUMSLEEP", "XYJUSTIFICATION", "ABORTITEMKEYNAME", "INVERTOUTPUT", "REVERTOUTPUTHEX",
    "REVERTOUTPUT", "CALLIF", "BRANCHIF", "LOOKINGTIME", "APPENDCOUNTER", "CHAIN", "SAVECOUNTERS",
    "RESTORECOUNTERS",
};

// Several names can share one number, so the 404 entries outnumber the keywords. keyword_name must
// return the long name among them, which is compared with the fixed list above.
TEST(KeywordTable, HoldsEveryNumberWithItsLongNameFirst) {
    size_t entries = 0;
    std::set<int> numbers;
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        ++entries;
        EXPECT_GE(e->number, 0) << e->name;
        EXPECT_LT(e->number, kKeywordCount) << e->name;
        numbers.insert(e->number);
        // The lexer turns a token into capitals before it compares, as the unknown keyword
        // messages show, so a table name with a small letter could not be matched.
        for (const char* p = e->name; *p; ++p) EXPECT_FALSE(*p >= 'a' && *p <= 'z') << e->name;
    }
    EXPECT_EQ(entries, 404u);
    // As the numbers lie between 0 and kKeywordCount - 1, a set of kKeywordCount different ones
    // leaves no gap.
    EXPECT_EQ(numbers.size(), size_t(kKeywordCount));
    for (int n = 0; n < kKeywordCount; ++n) EXPECT_STREQ(keyword_name(n), kLongNames[n]) << n;
    // The number just past the end, a negative one and one far beyond must not index the table.
    for (int n : {kKeywordCount, -1, 200}) EXPECT_STREQ(keyword_name(n), "Unknown") << n;
    // Three fixed points, near the start, in the middle and at the end, tie the named constants to
    // the table's numbers. A constant inserted or dropped between them would shift the later ones.
    EXPECT_EQ(int(KW_FRAMEDURATION), 13);
    EXPECT_EQ(int(KW_REM), kKeywordRem);
    EXPECT_EQ(int(KW_RESTORECOUNTERS), kKeywordCount - 1);
}

// Every name of the table, in either case, lexes to its own number.
TEST(KeywordTable, EveryNameReadsAsItsNumber) {
    // The table ends at the entry without a name. A name hidden behind an earlier entry would come
    // back with that entry's number and fail here, unless both have the same number.
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        std::string lower = e->name;
        // Only the letters A to Z are changed, so digits and signs in a name stay as they are and
        // the locale plays no part.
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        for (const std::string& name : {std::string(e->name), lower}) {
            std::string text = "<" + name + " 1>";
            const char* cursor = text.data();
            EXPECT_EQ(read_keyword(true, &cursor, text.data() + text.size()), e->number) << name;
        }
    }
}

// Uses the simulated platform, because check_keyword_table reports through message boxes.
class CheckKeywordTable : public SimTest {};

// The order of entries decides what can be reached. With REM first, the token REMOVE already
// matches it as a prefix, so REMOVE is lost and REM is reported. With REMOVE first, both can be
// found and no box appears. The same holds for ! and names that begin with it. For other names
// only an exact repeat counts, even when the numbers differ, as with FD under 13 and 12.
TEST_F(CheckKeywordTable, OneBoxPerNameTheLexerCannotTellApart) {
    struct Case {
        const char* name;
        std::vector<KeywordEntry> table;  // without the end entry
        std::vector<std::string> boxes;
    };
    const std::vector<Case> cases = {
        {"distinct names", {{"FD", 13}, {"D", 12}, {"REM", 54}}, {}},
        {"duplicate", {{"FD", 13}, {"XY", 115}, {"FD", 12}}, {"Multiple use of keyword FD"}},
        {"name starting with REM", {{"REM", 54}, {"REMOVE", 7}}, {"Multiple use of keyword REM"}},
        {"REM after a longer name is still reachable", {{"REMOVE", 7}, {"REM", 54}}, {}},
        {"name starting with !", {{"!", 54}, {"!X", 3}}, {"Multiple use of keyword !"}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_message_boxes();
        std::vector<KeywordEntry> table = c.table;
        // The entry without a name is what ends the walk through a table. The cases leave it out,
        // so it has to be added before the check.
        table.push_back({nullptr, 0});
        check_keyword_table(table.data());
        std::vector<std::string> texts;
        for (const sim::MessageBox& box : sim::message_boxes()) {
            EXPECT_EQ(box.caption, "Error");
            texts.push_back(box.text);
        }
        EXPECT_EQ(texts, c.boxes);
    }
    // The last case leaves a box behind, which would otherwise count against the program's own
    // table. Called without an argument, the check takes that table and must find nothing.
    sim::clear_message_boxes();
    check_keyword_table();
    EXPECT_TRUE(sim::message_boxes().empty());
}

}  // namespace
}  // namespace runner
