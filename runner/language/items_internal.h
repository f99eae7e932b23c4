// What the files of the item parser share; nothing outside them includes this header.
//   items.cpp            build_item and the item state
//   item_values.cpp      keyword values, switch numbers and screen positions
//   item_frames.cpp      the frames of an item: keywords, switch characters, frame and item ends
//   item_start.cpp       the item start and number, feedback texts
//   branch_keywords.cpp  the branch, call and counter keywords
//   media_prescan.cpp    the media pre-scan (preload_media)
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text_chars.h"
#include "runner/language/items.h"
#include "runner/base/frame.h"

namespace runner::items_internal {

// The item being built (items.cpp).
extern ItemState g_item;
// Where the previous item left the progressive position (items.cpp).
extern int g_saved_progressive_pos;

// Longest piece of item text quoted in a message (fatal_error cuts at kFatalErrorMax anyway).
inline constexpr int kQuoteMax = 200;

inline int quote_len(const std::string& s) { return s.size() < size_t(kQuoteMax) ? int(s.size()) : kQuoteMax; }

using core::ascii_upper;
using core::is_ascii_digit;
using core::is_blank_or_tab;
using core::is_c_space;

// The character at i, or '\0' past the end.
inline char at(const std::string& t, size_t i) { return i < t.size() ? t[i] : '\0'; }

// Held at the ends of the 32-bit range.
inline int32_t saturate32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// Truncated toward zero and held at the ends of the 32-bit range; NaN gives 0.
inline int32_t double_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

// ---- Keyword values (item_values.cpp) ----

void skip_white(const std::string& s, size_t* i);
// A number at s[*i] with an optional sign: an integer (base 10 saturated to 32 bits; base 8
// and 16 held at 0xFFFFFFFF and negated modulo 2^32, base 16 with an optional 0x) or a real.
// *i moves past it; without one, false and *i unchanged.
bool scan_int(const std::string& s, size_t* i, int32_t* out, int base = 10);
bool scan_real(const std::string& s, size_t* i, double* out);
// Numbers separated by commas, blanks around them: the count read (at most n).
int scan_ints(const std::string& s, int32_t* out, int n, int base = 10);
int scan_reals(const std::string& s, double* out, int n);

// ---- Screen positions (item_values.cpp) ----

int screen_width();
int screen_height();
int clamp_position(int64_t v);
int clamp_text_row(int64_t v);
// Pixels, or a fraction of dim when the integer part is 0; clamped to kPositionLimit.
int to_pixels(double v, int dim);
FrameRect read_rectangle(const std::string& value);
// XY: both positions, false when fewer than two numbers.
bool read_position_pair(const std::string& value, int* x, int* y);
int read_position(const std::string& value, int dim);
// SOUND's pan code: 0 left, 1 right, 2 centre, anything else the pan itself; empty keeps pan.
void sound_pan(const std::string& value, int ivalue, int* pan);
std::string cue_name(const std::string& value);

// Calls the lexer on text at *pos (offsets in, offsets out).
int lex_keyword(bool quiet, const std::string& text, size_t* pos, std::string* value, int* ivalue);

// ---- The frames of an item (item_frames.cpp) ----

// The frame being built, and what its end still needs: its duration, text and media names.
struct FrameBuild {
    Frame* f = nullptr;
    bool has_duration = false;
    int32_t duration = 0;
    bool has_text = false;
    size_t text_start = 0;
    size_t text_len = 0;
    size_t close_quote = 0;
    const char* extension = ".bmp";
    bool has_append = false;
    int32_t append_counter = 0;
    std::string visual_probe, start_cue, end_cue;
};

// End of a frame (separator already applied); *cursor moves with text inserted before it.
bool end_frame(FrameBuild& fb, size_t* cursor);
// The keywords of the body that build_item handles itself. False: the job is ending.
bool frame_keyword(int kw, const std::string& value, int ivalue, FrameBuild& fb);
// One switch character at text[*i]; *i is left on the last character it used. False: the job
// is ending.
bool frame_switch(const std::string& t, size_t* i, FrameBuild& fb);
// The end of the item (or of its response-contingent part): the checks, the last frame, and
// the item handed on for showing or dropped.
void finish_item(bool ended_by_semicolon, size_t cursor);

}  // namespace runner::items_internal
