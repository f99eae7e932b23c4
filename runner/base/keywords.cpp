// The keyword table and the lexer for <NAME value> tokens.
#include "runner/base/keywords.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/report.h"
#include "core/text_chars.h"
#include "runner/base/diag.h"

namespace runner {

// Grouped as the callers accept them; within a keyword the long name comes first.
const KeywordEntry keyword_table[] = {
    {"SCRAMBLE", 0},
    {"S", 0},
    {"GROUPING", 1},
    {"G", 1},
    {"SCRAMBLESEED", 2},
    {"SS", 2},
    {"VARIABLEGROUPING", 165},
    {"VG", 165},
    {"EXTENDEDPARAMETERS", 9},
    {"EP", 9},
    {"ENDOFPARAMETERS", 10},
    {"EOP", 10},
    {"/EP", 10},
    {"MULTISCRAMBLEG", 125},
    {"MSG", 125},
    {"MULTISCRAMBLEGROUP", 125},
    {"MULTISCRAMBLES", 126},
    {"MSS", 126},
    {"MULTISCRAMBLESCRAMBLE", 126},
    {"MULTISCRAMBLEI", 127},
    {"MSI", 127},
    {"MULTISCRAMBLESCRAMBLESEED", 127},
    {"MSSS", 127},
    {"MULTISCRAMBLEDOLLARS", 128},
    {"MSD", 128},
    {"MS#", 128},
    {"MULTISCRAMBLEBACKSLASH", 129},
    {"MSB", 129},
    {"MS\\", 129},
    {"MULTISCRAMBLEVARIABLEGROUP", 166},
    {"MULTISCRAMBLEVG", 166},
    {"MSVG", 166},
    {"AZKIIRESPONSES", 3},
    {"AZKII", 3},
    {"A", 3},
    {"AZK", 3},
    {"ZILLIONRESPONSES", 4},
    {"ZILLION", 4},
    {"Z", 4},
    {"ZIL", 4},
    {"VIDEOMODE", 5},
    {"VM", 5},
    {"NUMBEROFITEMS", 7},
    {"N", 7},
    {"NOI", 7},
    {"CLOCKUNITS", 15},
    {"CU", 15},
    {"INPUTDEVICE", 73},
    {"ID", 73},
    {"ZILLIONENTERKEYNAME", 87},
    {"ZEKN", 87},
    {"BINARYRESPONSES", 106},
    {"DTP", 106},
    {"ABORTITEMKEYNAME", 171},
    {"AIKN", 171},
    {"INVERTOUTPUT", 172},
    {"IO", 172},
    {"REVERTOUTPUTHEX", 173},
    {"ROX", 173},
    {"REVERTOUTPUT", 174},
    {"RO", 174},
    {"METHODOFDISPLAY", 8},
    {"MDSP", 8},
    {"MOD", 8},
    {"METHODOFINPUT", 11},
    {"MOI", 11},
    {"MIP", 11},
    {"TIMEOUT", 14},
    {"T", 14},
    {"NOFEEDBACK", 16},
    {"NFB", 16},
    {"CORRECTFEEDBACKONLY", 17},
    {"CFBO", 17},
    {"WRONGFEEDBACKONLY", 18},
    {"WFBO", 18},
    {"CONTINUOUSRUN", 19},
    {"CR", 19},
    {"RESPONSECONTINGENT", 20},
    {"RC", 20},
    {"ACOUSTICCONTROL", 21},
    {"AC", 21},
    {"REQUESTSCHEDULED", 22},
    {"RS", 22},
    {"NOFEEDBACKTIME", 23},
    {"NFBT", 23},
    {"DOUBLETAPEPULSE", 24},
    {"DBTP", 24},
    {"NOTIMELIMIT", 25},
    {"NTL", 25},
    {"NAMINGTASKNEGATION", 26},
    {"NTN", 26},
    {"ZILLIONENTERKEY", 27},
    {"ZEK", 27},
    {"ZILLIONTYPEDRESPONSES", 27},
    {"ZTR", 27},
    {"ZILLIONONERESPONSE", 28},
    {"ZOR", 28},
    {"RTFCOLOROVERRIDE", 29},
    {"RCO", 29},
    {"PROOFQUALITYFONTS", 30},
    {"PQF", 30},
    {"REQUEST", 31},
    {"REQ", 31},
    {"NEGATIVERESPONSE", 32},
    {"NEG", 32},
    {"POSITIVERESPONSE", 33},
    {"POS", 33},
    {"TAPEPULSE", 34},
    {"TAPE", 34},
    {"VOICEKEY", 35},
    {"VOX", 35},
    {"REM", 54},
    {"!", 54},
    {"DEFAULTBACKGROUNDCOLOR", 67},
    {"DBGC", 67},
    {"DBC", 67},
    {"DEFAULTWRITINGCOLOR", 68},
    {"DW", 68},
    {"DWC", 68},
    {"DEFAULTFONTMULTIPLIERS", 69},
    {"DFM", 69},
    {"DEFAULTFONT", 70},
    {"DF", 70},
    {"DEFAULTFONTSIZE", 71},
    {"DFS", 71},
    {"DEFAULTFRAMEDURATION", 72},
    {"DFD", 72},
    {"MAPREQUEST", 74},
    {"MR", 74},
    {"MAPNEGATIVERESPONSE", 75},
    {"MNR", 75},
    {"MAPPOSITIVERESPONSE", 76},
    {"MPR", 76},
    {"MAPTAPEPULSE", 77},
    {"MTP", 77},
    {"MAPVOICEKEY", 78},
    {"MVK", 78},
    {"UNMAPREQUEST", 79},
    {"UMR", 79},
    {"UNMAPNEGATIVERESPONSE", 80},
    {"UMNR", 80},
    {"UNMAPPOSITIVERESPONSE", 81},
    {"UMPR", 81},
    {"UNMAPTAPEPULSE", 82},
    {"UMTP", 82},
    {"UNMAPVOICEKEY", 83},
    {"UMVK", 83},
    {"UNMAPBUTTON", 84},
    {"UMB", 84},
    {"VALIDATEZILLIONKEY", 85},
    {"VZK", 85},
    {"INVALIDATEZILLIONKEY", 86},
    {"IZK", 86},
    {"FEEDBACKDURATION", 91},
    {"FBD", 91},
    {"FEEDBACKLINE", 92},
    {"FBL", 92},
    {"TESTMODE", 94},
    {"SAFEMODE", 97},
    {"DEFAULTBMPMULTIPLIERS", 108},
    {"DBM", 108},
    {"NONTNPROMPT", 110},
    {"NNTNP", 110},
    {"CLEARFEEDBACK", 111},
    {"CLFB", 111},
    {"OVERSIZE", 117},
    {"OS", 117},
    {"FBONLYCLEARBEHIND", 119},
    {"FBOCB", 119},
    {"RECORDCLOCKONTIME", 120},
    {"RCOT", 120},
    {"BRANCHDIAGNOSTICS", 131},
    {"BRDIAGS", 131},
    {"DEFAULTPANNING", 148},
    {"DEFPAN", 148},
    {"FEEDBACKPRECISION", 162},
    {"FBP", 162},
    {"OUTPUTFILEPRECISION", 163},
    {"OFP", 163},
    {"MINIMUMSLEEP", 169},
    {"MINSLEEP", 169},
    {"XYJUSTIFICATION", 170},
    {"LOOKINGTIME", 177},
    {"LT", 177},
    {"CHAIN", 179},
    {"WRITINGCOLOR", 6},
    {"W", 6},
    {"WC", 6},
    {"DELAY", 12},
    {"D", 12},
    {"FRAMEDURATION", 13},
    {"FD", 13},
    {"%", 13},
    {"BACKGROUNDCOLOR", 64},
    {"BGC", 64},
    {"BC", 64},
    {"FONTMULTIPLIERS", 65},
    {"FM", 65},
    {"BMPMULTIPLIERS", 107},
    {"BM", 107},
    {"TIMECRITICALFRAME", 112},
    {"TIMECRITICALFRAMES", 112},
    {"TCF", 112},
    {"CRPOSITIVE", 50},
    {"CRP", 50},
    {"CRNEGATIVE", 51},
    {"CRN", 51},
    {"CRNORESPONSE", 52},
    {"CRNR", 52},
    {"CRANYRESPONSE", 53},
    {"CRAR", 53},
    {"SKIPDISPLAY", 168},
    {"SD", 168},
    {"XPOSITION", 37},
    {"X", 37},
    {"YPOSITION", 38},
    {"Y", 38},
    {"GRAPHIC", 39},
    {"GR", 39},
    {"BMP", 39},
    {"RTCORRECTION", 40},
    {"RTC", 40},
    {"NOERASE", 41},
    {"NE", 41},
    {"TEXTROW", 42},
    {"@", 42},
    {"TR", 42},
    {"LINE", 42},
    {"LN", 42},
    {"PROGRESSIVEX", 43},
    {"P", 43},
    {"PX", 43},
    {"AGAINWHEN", 48},
    {"ANIMATE", 48},
    {"AW", 48},
    {"AN", 48},
    {"OUTPUT", 49},
    {"O", 49},
    {"OP", 49},
    {"BELL", 55},
    {"B", 55},
    {"CONTINUE", 56},
    {"C", 56},
    {"CLOCKON", 57},
    {"CO", 57},
    {"*", 57},
    {"LASTFRAME", 58},
    {"L", 58},
    {"LF", 58},
    {"END", 58},
    {"FEEDBACK", 59},
    {"FB", 59},
    {"CORRECTFEEDBACK", 60},
    {"CFB", 60},
    {"WRONGFEEDBACK", 61},
    {"WFB", 61},
    {"TOOLONGFEEDBACK", 62},
    {"TLFB", 62},
    {"SOUND", 63},
    {"SF", 63},
    {"WAV", 63},
    {"ERASEALL", 66},
    {"E", 66},
    {"EA", 66},
    {"SETVISUALPROBE", 90},
    {"SVP", 90},
    {"COLORKEY", 93},
    {"CK", 93},
    {"TRANSPARENTBG", 93},
    {"TBG", 93},
    {"SETSTARTCUE", 95},
    {"SSC", 95},
    {"SETENDCUE", 96},
    {"SEC", 96},
    {"ALPHASOURCE", 98},
    {"AS", 98},
    {"ALPHABLEND", 99},
    {"AB", 99},
    {"DIGITALVIDEO", 100},
    {"DV", 100},
    {"PLAYDVFROM", 101},
    {"PDVF", 101},
    {"PLAYSAFROM", 101},
    {"PSAF", 101},
    {"PLAYDVTO", 102},
    {"PDVT", 102},
    {"PLAYSATO", 102},
    {"PSAT", 102},
    {"DVCLOCKON", 103},
    {"DVCO", 103},
    {"DV*", 103},
    {"DVFRAMEDURATION", 104},
    {"DVFD", 104},
    {"DV%", 104},
    {"MSFRAMEDURATION", 105},
    {"MSFD", 105},
    {"MS%", 105},
    {"%MS", 105},
    {"PAN", 113},
    {"VOLUME", 114},
    {"VOL", 114},
    {"XY", 115},
    {"STREAMINGAUDIO", 116},
    {"SA", 116},
    {"ONLYCLEARBEHIND", 118},
    {"OCB", 118},
    {"DVOXBEEPSPEC", 121},
    {"VISUALLYSIGNALEXPERIMENTER", 122},
    {"VSE", 122},
    {"ACOUSTICALLYSIGNALEXPERIMENTER", 123},
    {"ASE", 123},
    {"OUTPUTHEX", 130},
    {"OX", 130},
    {"COUNTERFRAMEDURATION", 143},
    {"CTRFD", 143},
    {"CTR%", 143},
    {"%CTR", 143},
    {"JPEG", 161},
    {"JPG", 161},
    {"CONTINUEPROGRESSIVEX", 164},
    {"CP", 164},
    {"CPX", 164},
    {"MEDIALIFE", 167},
    {"ML", 167},
    {"MACRODEFINITION", 36},
    {"MD", 36},
    {"MACRO", 36},
    {"BRANCH", 44},
    {"BU", 44},
    {"BRANCHIFCORRECT", 45},
    {"BIC", 45},
    {"BRANCHIFWRONG", 46},
    {"BIW", 46},
    {"BRANCHIFNORESPONSE", 47},
    {"BINR", 47},
    {"BRANCHIFERRORRATEGT", 88},
    {"BIERGT", 88},
    {"BRANCHIFERRORRATELT", 89},
    {"BIERLT", 89},
    {"MULTIWAYBRANCH", 109},
    {"MWB", 109},
    {"BRANCHIFRANDOMNUMBERLT", 124},
    {"BIRNLT", 124},
    {"SETCOUNTER", 132},
    {"SET", 132},
    {"DECREMENTCOUNTER", 133},
    {"DEC", 133},
    {"BRANCHIFERRORRATELE", 134},
    {"BIERLE", 134},
    {"EMITCOUNTER", 135},
    {"EMIT", 135},
    {"INCREMENTCOUNTER", 136},
    {"INC", 136},
    {"DECREMENTIFCORRECT", 137},
    {"DECIC", 137},
    {"DECREMENTIFNORESPONSE", 138},
    {"DECINR", 138},
    {"DECREMENTIFWRONG", 139},
    {"DECIW", 139},
    {"INCREMENTIFCORRECT", 140},
    {"INCIC", 140},
    {"INCREMENTIFNORESPONSE", 141},
    {"INCINR", 141},
    {"INCREMENTIFWRONG", 142},
    {"INCIW", 142},
    {"INDEXEDBRANCH", 144},
    {"IB", 144},
    {"BRANCHIFCOUNTERLE", 145},
    {"BICLE", 145},
    {"BRANCHIFCOUNTERGT", 146},
    {"BICGT", 146},
    {"BRANCHIFRANDOMNUMBERLE", 147},
    {"BIRNLE", 147},
    {"RETURN", 149},
    {"RET", 149},
    {"CALL", 150},
    {"CALLIFCOUNTERLE", 151},
    {"CICLE", 151},
    {"CALLIFCOUNTERGT", 152},
    {"CICGT", 152},
    {"CALLIFCORRECT", 153},
    {"CIC", 153},
    {"CALLIFERRORRATEGT", 154},
    {"CIERGT", 154},
    {"CALLIFERRORRATELE", 155},
    {"CIERLE", 155},
    {"CALLIFNORESPONSE", 156},
    {"CINR", 156},
    {"CALLIFRANDOMNUMBERLE", 157},
    {"CIRNLE", 157},
    {"CALLIFWRONG", 158},
    {"CIW", 158},
    {"INDEXEDCALL", 159},
    {"IC", 159},
    {"MULTIWAYCALL", 160},
    {"MWC", 160},
    {"CALLIF", 175},
    {"CI", 175},
    {"BRANCHIF", 176},
    {"BI", 176},
    {"APPENDCOUNTER", 178},
    {"APC", 178},
    {"SAVECOUNTERS", 180},
    {"RESTORECOUNTERS", 181},
    {nullptr, 0},
};

namespace {

// One limit serves both the token and the value: each may hold up to kKeywordTextMax characters,
// and the character that brings it to kTextLimit ends the read with an error.
inline constexpr size_t kTextLimit = kKeywordTextMax + 1;  // a text this long is refused

using core::ascii_upper;
using core::is_c_space;

// Whether token is the entry's keyword: by prefix for REM and !, else the whole name.
bool entry_matches(const KeywordEntry& entry, const char* token) {
    // The prefix rule lets a remark run straight on from its keyword: the token "!NOTE" matches
    // "!" and "REMARK" matches "REM". Whatever is glued to the keyword is dropped, since only the
    // text after the next blank becomes the value.
    if (entry.number == kKeywordRem) return std::strncmp(token, entry.name, std::strlen(entry.name)) == 0;
    // The table's names are upper case and read_keyword upper-cases the token, so this exact
    // comparison accepts a keyword typed in either case.
    return std::strcmp(token, entry.name) == 0;
}

// The leading decimal integer: blanks, an optional sign, digits; none gives 0. Saturates.
int leading_integer(const std::string& text) {
    // Reading stops at the first character that is not a digit, and the rest is ignored: " -12abc"
    // gives -12, "16.7" gives 16 and "0x10" gives 0.
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    // At most one sign is taken and the digits must follow it directly, so "+-5" and "- 5" both
    // give 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t n = 0;
    // INT_MIN is widened before it is negated, because its magnitude, 2147483648, does not fit an
    // int. The negative limit is thus one larger than the positive one.
    const int64_t limit = negative ? -int64_t(INT_MIN) : int64_t(INT_MAX);
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // With n held to the limit before each step, n * 10 + 9 stays far inside int64_t however
        // many digits follow. "3000000000" reaches 300000000 after nine digits, then passes the
        // limit on the tenth and becomes 2147483647.
        if (n > limit) n = limit;  // keeps n small; further digits cannot bring it back
    }
    // The negation is done in 64 bits, so a clamped 2147483648 becomes INT_MIN without overflow.
    return int(negative ? -n : n);
}

}  // namespace

// Reads one token from [*cursor, end) and returns its keyword number, or -1 on failure. Test for a
// negative result, not for zero: 0 is SCRAMBLE. "<fd 30>" returns 13 with value "30" and ivalue
// 30, and leaves the cursor just past the '>'. Either output pointer may be null, and on failure
// neither output is written.
int read_keyword(bool quiet, const char** cursor, const char* end, std::string* value, int* ivalue) {
    // The scan works on this copy; each way out stores it back, so the caller's cursor moves on
    // failure too.
    const char* p = *cursor;
    // Errors leave the cursor where they were found and write at most one line.
    auto end_of_input = [&] {
        *cursor = p;
        if (!quiet) diag_print("End of input reached parsing keyword");
        return -1;
    };
    // The text has just grown to kTextLimit characters, so the resize drops exactly one before the
    // text is printed.
    auto too_long = [&](std::string& text) {
        *cursor = p;
        text.resize(kKeywordTextMax);
        if (!quiet) diag_print("Keyword token too long <%s>, limit is %d chars", text.c_str(), int(kTextLimit));
        return -1;
    };

    // Up to the token.
    if (p >= end) return end_of_input();
    // The '<' is optional and may be repeated: "S 5>", "<S 5>" and "<< S 5>" read alike.
    while (*p == '<' || is_c_space(*p)) {
        // Each advance is tested against end before the next character is read, so the buffer
        // needs no terminator. It also means that input which stops before a closing '>' or a NUL
        // is an error, even if the keyword itself was complete.
        if (++p >= end) return end_of_input();
    }

    // The token, upper-cased.
    std::string token;
    // Only a blank, '>', ';' or NUL ends the token, so the value needs a blank before it: "<S5>"
    // looks up "S5", not "S". If one of the other three comes first, the token is empty, matches
    // no entry and is reported as an unknown keyword.
    while (!is_c_space(*p) && *p != '>' && *p != ';' && *p != '\0') {
        token += ascii_upper(*p);
        if (++p >= end) return end_of_input();
        if (token.size() >= kTextLimit) return too_long(token);
    }

    // Blanks before the value.
    while (is_c_space(*p)) {
        // Blanks in front of the value are dropped, so "<S   >" and "<S>" both give an empty value
        // and the integer 0.
        if (++p >= end) return end_of_input();
    }

    // The first entry that matches.
    int number = -1;
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        // The token holds no NUL, since the loop above stops at one, so the C string is the whole
        // token.
        if (entry_matches(*e, token.c_str())) {
            number = e->number;
            break;
        }
    }
    // The table's numbers start at 0, which leaves -1 free to mean that nothing matched.
    if (number < 0) {
        *cursor = p;
        if (!quiet) diag_print("Unknown keyword <%s>", token.c_str());
        // The cursor is left at the start of the value, which has not been read: after "<foo 12>"
        // it points at the '1'. A caller that goes on must get past the rest of the token itself.
        return -1;
    }

    // The value, case kept, trailing blanks kept.
    std::string text;
    // A '<' or a line break inside the value is ordinary text. Remarks get no special treatment:
    // "<REM a; b>" stops at the ';' and fails, and a long remark is held to the same limit as
    // other values.
    while (*p != '>' && *p != ';' && *p != '\0') {
        text += *p;
        if (++p >= end) return end_of_input();
        if (text.size() >= kTextLimit) return too_long(text);
    }

    // The closing '>'.
    if (*p == ';') {
        *cursor = p;
        // The cursor stays on the ';', and the message shows the value read up to it.
        if (!quiet) diag_print("Keyword missing closing > <%s>", text.c_str());
        return -1;
    }
    // A NUL inside the buffer also closes the token successfully. It is not consumed, so the
    // cursor stays on it.
    if (*p == '>') ++p;
    *cursor = p;

    // Hand over.
    if (ivalue) *ivalue = leading_integer(text);
    // The integer has to be taken before this line, because the move may leave text empty. The two
    // outputs are independent views of the same value: "3,7" is handed over whole, with 3 as its
    // integer.
    if (value) *value = std::move(text);
    return number;
}

// The first entry with the number wins, so the result can differ from what was typed: "%" comes
// back as FRAMEDURATION, and PLAYSAFROM as PLAYDVFROM, because they share a number. Reordering
// entries within a number changes the names given here.
const char* keyword_name(int number) {
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        if (e->number == number) return e->name;
    }
    // Numbers without an entry, including read_keyword's -1, end here, so the result is never null
    // and can be printed directly.
    return "Unknown";
}

// Looks for entries that read_keyword could never reach because an earlier one matches their name
// first. Each entry is compared only with those after it, up to the null name that must end the
// table.
void check_keyword_table(const KeywordEntry* table) {
    for (const KeywordEntry* a = table; a->name; ++a) {
        for (const KeywordEntry* b = a + 1; b->name; ++b) {
            // Using the lexer's own rule extends the check to prefixes: a "REMOTE" placed after
            // "REM" is reported, while one placed before it passes because the lexer would find it
            // first. Numbers are not compared, so several names for one number are fine. The
            // message names the earlier entry.
            if (entry_matches(*a, b->name)) core::report(nullptr, core::kError, "Multiple use of keyword %s", a->name);
        }
    }
}

// Applies the check to the table that read_keyword and keyword_name search; run it after adding or
// moving entries.
void check_keyword_table() { check_keyword_table(keyword_table); }

}  // namespace runner
