// Provisional item reader: the item start, the item number and a build_item that reads only
// what job control and the syntax check need (macro definitions, branch and call keywords,
// the last-frame mark, the keyword errors). It neither builds frames nor loads media; the
// item parser replaces this file.
#pragma once
#include <cstddef>
#include <string>

namespace runner {
// Kept apart from the item parser's own names, so that both can be built while it is written.
namespace stub {

enum ItemStartResult {
    kItemStartError = -1,  // reported (fatal_error), or a lexer error (JOB_TERMINATE)
    kItemComment = 0,      // '!' or <REM>: the item is skipped
    kItemNumbered = 1,
};

struct ItemStart {
    char mark = 0;         // '+', '-', '^', '=', '~', or 0 when the item has none
    int cr_indicator = 0;  // 1 '+', 2 '-', 3 '^', 4 '='
    bool skip_display = false;
    int number = 0;
    size_t after = 0;      // position after the item number
};

// Reads the start mark and the item number of text from pos (after the leading blanks).
// echo is the text "Missing Item Number <%s>" shows.
int read_item_start(const std::string& text, size_t pos, const std::string& echo, ItemStart* out);

// The text with RTF formatting removed: groups' braces, control words with their parameter
// and one blank after them; \'xx gives its character, \\ \{ \} the literal one.
std::string strip_rtf_formatting(const std::string& text);

// Media pre-scan of the current item (nothing to load yet: true).
bool preload_media();

// JOB_BUILD_ITEM for the current item (job().item_buf from job().after_number), with the
// state that follows it.
void build_item();

}  // namespace stub
}  // namespace runner
