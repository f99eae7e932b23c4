// The keyword lexer and the keyword table of the item language.
#pragma once
#include <string>

namespace runner {

struct KeywordEntry {
    const char* name;  // upper case, no spaces; nullptr ends the table
    int number;        // 0..181
};

// The constant table: long names first, then their abbreviations, in the documented order.
extern const KeywordEntry keyword_table[];

inline constexpr int kKeywordCount = 182;     // numbers 0..181
inline constexpr int kKeywordRem = 54;        // REM and !: matched by prefix
inline constexpr size_t kKeywordTextMax = 255;

// Reads one <NAME value> token with the cursor at or before its '<'. Returns the keyword number,
// or -1 on an error (reported in the diagnostic list unless quiet). *cursor is advanced (past
// the closing '>' on success; where the error was found otherwise). value and ivalue may be null.
int read_keyword(bool quiet, const char** cursor, const char* end, std::string* value = nullptr,
                 int* ivalue = nullptr);

// The first (long) name of a keyword number, or "Unknown".
const char* keyword_name(int number);

// Shows one "Multiple use of keyword %s" box (caption "Error") per pair of names that the
// lexer could not tell apart. The second form checks another table (tests).
void check_keyword_table();
void check_keyword_table(const KeywordEntry* table);

}  // namespace runner
