// Stimulus text: the RTF subset of quoted text cut into segments, faces found through
// fontconfig and rasterised with FreeType, one line of segments laid out side by side and
// placed on the screen.
//
// The renderer (render.h) calls these in order for a text frame: parse_segments,
// layout_segments, place_text, widen_by_oversize, then draw_segments. Everything runs on the
// main thread; parse_segments and plain_text touch no font and may run anywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/base/job_settings.h"
#include "runner/base/frame.h"
#include "runner/prep/document_tables.h"

namespace platform {
struct Image;
}

namespace runner {

// Field marks of a segment.
inline constexpr int kFieldMark = 1;         // \field
inline constexpr int kFieldInstruction = 2;  // \fldinst
inline constexpr int kFieldResult = 4;       // \fldrslt

// Letters of a control word in frame text (the converter only leaves short ones).
inline constexpr int kSegmentWordMax = 30;
// Deepest group nesting inside one frame text.
inline constexpr int kSegmentMaxDepth = 200;

// Character set of the Symbol font in the RTF font table (\fcharset2).
inline constexpr int kSymbolCharset = 2;

struct TextFont;  // a created font (face, size, style); owned by the font cache

// One run of text with one set of attributes.
struct TextSegment {
    int font = 0;         // RTF font number (\f)
    int size = 20;        // half points (\fs)
    int bold = 0;         // \b: 0 or the given number
    int italic = 0;       // \i
    int color = 0;        // colour table index (\cf)
    int underline = 0;    // \ul (0 after \ulnone)
    int strike = 0;       // \strike
    int field_marks = 0;  // kFieldMark, kFieldInstruction, kFieldResult
    std::string text;     // bytes in the font's code page (\'hh already replaced), or UTF-8
    bool unicode = false; // text is UTF-8 (from \uN, or a UTF-8 item file): drawn by code point

    // Filled by layout_segments.
    TextFont* created = nullptr;
    int width = 0;        // pixels
    int ascent = 0;
    int descent = 0;
    int leading = 0;      // external leading
    int offset = 0;       // vertical offset that lines the baselines up
    std::vector<uint32_t> visual;  // a unicode segment's characters in drawing order
};

// Cuts text [text, text + length) into segments. The first segment starts with the job's
// default font and size (job_settings()). \uN is a character by its code point (no fallback
// follows it); bytes beyond ASCII are code page bytes, or UTF-8 when the item document is
// (document_tables().utf8_text). A segment holds code page bytes or UTF-8, never both. False
// on an RTF error, reported through fatal_error when report is set, silent otherwise.
bool parse_segments(const char* text, size_t length, std::vector<TextSegment>* out, bool report = true);

// The text with its formatting removed; never fails (a text the parser refuses is stripped
// leniently). For frame names in reports.
std::string plain_text(const char* text, size_t length);

// The measured line of segments.
struct TextBlock {
    int width = 0;        // sum of the segment widths
    int line_height = 0;  // largest ascent + largest descent
    int ascent = 0;       // largest ascent
    int leading = 0;      // largest external leading
};

// Character height in pixels: MulDiv(int(size * height multiplier), scan_lines / 8, 72).
int text_char_height(int size, float height_multiplier, int scan_lines);

// For each segment with text: finds its font in the font table, creates the font (height
// from text_char_height, width int(h * width factor) or the face's own when 0, bold, italic,
// the entry's face, character set and family), measures it and fills the segment's layout
// fields; then the block. A unicode segment is put in drawing order first (right-to-left
// runs reversed, Arabic letters joined), and a character its face lacks is drawn from an
// installed face that has it (fontconfig), the segment's ascent and descent covering both.
// False after its report (fatal_error).
bool layout_segments(std::vector<TextSegment>& segments, const DocumentTables& tables, int scan_lines,
                     const MultiplierPair& font_multipliers, bool proof_quality, TextBlock* block);

// The running horizontal position of progressive text.
struct ProgressiveX {
    bool active = false;
    int x = 0;
    int step = 0;  // 0: advance by the block width
};

// Where a frame asks its text to go.
struct TextPosition {
    int x = -1;              // pixels; below 0: not set
    int y = -1;              // pixels; below 0: not set
    int text_row = 0;        // used when y is not set
    int progressive_x = 0;   // this frame's own progressive X (0: none)
    int progressive_step = 0;
};

// The frame's rectangle F for a block: top from the row or Y (with XYJUSTIFICATION), left from
// the progressive position, X (with XYJUSTIFICATION) or centred. Advances running.
FrameRect place_text(const TextBlock& block, const TextPosition& pos, int screen_width, int scan_lines,
                     int xy_justification, ProgressiveX* running);

// F widened by the oversize percentages of the block's width and line height.
FrameRect widen_by_oversize(const FrameRect& f, const TextBlock& block, const Oversize& oversize);

// Draws the laid-out segments side by side, from (left, top) with the baselines lined up, in
// the given colours (0x00BBGGRR, one per segment), transparent background, never outside clip
// or the image.
void draw_segments(platform::Image& image, const std::vector<TextSegment>& segments, const uint32_t* colors,
                   int left, int top, const FrameRect& clip);

// Character mapping: a byte of a font's code page to Unicode. CP1252 for every character set
// but the Symbol font's. 0: no character.
uint32_t cp1252_to_unicode(uint8_t byte);
uint32_t symbol_to_unicode(uint8_t byte);

// The installed face a font-table entry maps to (family name as fontconfig reports it), and
// whether it is a fall-back. Empty when no face could be found at all.
std::string text_face_for(const FontEntry& entry, bool bold, bool italic, bool* fallback = nullptr);

// Releases every created font and face (fonts of laid-out segments become invalid); a face
// that falls back is written to the diagnostic list again after this (once per job).
void text_release_fonts();

}  // namespace runner
