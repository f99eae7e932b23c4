// The RTF converter: turns a word processor's RTF item file into the plain item text, keeps
// the character formatting of quoted text as a small RTF subset, and builds the document's
// font table, colour table and default font and size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/prep/document_tables.h"

namespace runner {

// Deepest group nesting accepted (the document group is level 1).
inline constexpr int kRtfMaxDepth = 1000;
// Letters of a control word.
inline constexpr int kRtfMaxWordLength = 31;
// Characters of a font's face name.
inline constexpr size_t kRtfMaxFaceLength = 64;

// Where the converted text goes. put returns false when the bytes could not be written.
struct RtfOutput {
    bool (*put)(void* target, const char* data, size_t size) = nullptr;
    void* target = nullptr;
};

// An output that appends to a string (never fails).
RtfOutput rtf_output_to_string(std::string& text);

// Converts the RTF text [start, end), which begins just after the document's opening brace,
// up to the document group's closing brace; text after it is ignored, with a warning when it
// is more than blanks. Line ends are written as CR LF. A control word's numeric parameter takes
// all its digits and saturates to int32; the N bytes of \binN are skipped unread.
//
// \uN in quoted text (with \ucN fallback characters skipped): a character of the Windows
// Western code page is written as that page's byte (as \'hh above 0x7F, and left to its
// fallback when the fallback already is that byte, so that such files convert as before);
// any other is written as "\uN " with N its code point, for the text renderer. Inside quoted
// text that a curly quote opened, a curly double quote closes it, as its fallback would.
//
// Fills the font and colour tables (appending) and sets the default font and size from the
// first \f and \fs of the text (leaving them as they are when there is none).
// ignore_unknown: drop unsupported control words inside quoted text instead of failing.
// On failure the message is in the diagnostic list and the output is partly written.
bool rtf_convert(const char* start, const char* end, const RtfOutput& out, DocumentTables& tables,
                 bool ignore_unknown);

// The Windows Western code page (CP1252): the Unicode character of a byte (0 where the page
// has none), and the byte of a Unicode character (-1 where the page has none).
uint32_t cp1252_char(uint8_t byte);
int cp1252_byte(uint32_t code);

// The "Ignore unknown RTF" check box (the IgnoreRTFcheckbox setting), as the job uses it.
void set_rtf_ignore_unknown(bool on);
bool rtf_ignore_unknown();

}  // namespace runner
