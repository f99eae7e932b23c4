// One-character macros of the item language: the macro list, definitions made while an item is
// parsed, and the expansion of "~x" while an item is copied into the item buffer.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The item buffer: the current item's text after macro expansion, zero-terminated through
// std::string. capacity follows the job's allocation rule (first 1000 bytes, grown by 500),
// and never passes kItemBufferMax.
struct ItemBuffer {
    std::string text;
    size_t capacity = 0;  // bytes allocated, the terminator included; 0 before item_buffer_init
    size_t macro_work = 0;  // characters taken from macro bodies for this item
};

inline constexpr size_t kItemBufferFirst = 1000;
inline constexpr size_t kItemBufferGrowth = 500;
inline constexpr size_t kItemBufferMax = 1024 * 1024;  // an item longer than this is refused
inline constexpr int kMacroDepthMax = 16;              // macro bodies inside macro bodies
// Characters taken from macro bodies for one item. Bodies that expand to little or nothing
// can still fan out without end within the depth limit; this bounds the work.
inline constexpr size_t kMacroWorkMax = 16 * kItemBufferMax;

// Allocates the first 1000 bytes. False when there is no memory (the caller reports it).
bool item_buffer_init(ItemBuffer& buf);
// Empties the text (and its expansion count) for the next item; the allocation stays.
void item_buffer_clear(ItemBuffer& buf);
// Releases the allocation.
void item_buffer_free(ItemBuffer& buf);

// One macro: the name in lower case and its body (no tab, line feed or carriage return).
struct Macro {
    char name;
    std::string body;
};

// The job's macro list, in the order of first definition.
extern std::vector<Macro> macro_list;

// Defines a macro from text d (the <MD> value, or the item text at the M switch): d[0] is
// ignored, d[1] is the name, d[2] the delimiter (white space: the body is all the rest).
// The text ends at text.size() or at a zero byte, whichever comes first. A name already in the
// list gets the new body. Failures are reported in the diagnostic list and the job goes on: no
// name ("MACRO DEFINITION ERROR", nothing defined), nothing after the name ("MACRO DEFINITION
// ERROR", an empty body), no memory ("Not enough heap for macros").
// Returns the number of characters the definition took, from d[0] up to, not including, its
// closing delimiter. *delimiter_found tells whether the closing delimiter is at that position:
// the switch form steps past it only then (otherwise the body ran to the end of the text).
int define_macro(std::string_view text, bool* delimiter_found = nullptr);

// Results of copy_item_char.
inline constexpr int kCopyError = -1;    // reported (fatal_error); the job is ending
inline constexpr int kCopyOk = 0;
inline constexpr int kCopyItemEnd = 1;   // the item's closing ';' of the file has been written

// Copies character c, just taken from the item file (the character before *cursor), into buf,
// expanding "~x" with the macro list; macro references inside bodies expand too, at most
// kMacroDepthMax levels deep. The character after a '~' is taken from *cursor, which moves on;
// end is the end of the item file's text. Tab, line feed and carriage return of the file are
// dropped, also right after a '~'. Returns kCopyItemEnd when c is ';', and for "~;", which is
// written as "~;" and ends the item there. Errors end the job through fatal_error:
// "READ ERROR (while expanding macro)" (a '~' ends the file), a macro expanding too deep, an
// item taking more than kMacroWorkMax characters from macro bodies (the message names the
// macro written in the item), an item growing past kItemBufferMax, "Error reallocing
// item_buf to %d bytes".
// A defined macro expanded right after "<md " (or another name of that keyword) is reported
// once per name and job: the definition then names a macro by the body's first letters and
// the one written is not redefined ("~~" writes the '~' that the definition ignores).
int copy_item_char(ItemBuffer& buf, char c, const char** cursor, const char* end);

// Empties the macro list (job clean-up).
void free_macros();

}  // namespace runner
