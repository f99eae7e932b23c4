// Values read from item text: keyword values, the numbers after switch characters, screen
// positions, and the text of a name with its RTF formatting removed (see items_internal.h).
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "runner/language/items_internal.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/language/media_cache.h"

namespace runner {

namespace items_internal {

// ---- Keyword values: " %d , %d ..." and " %f , %f ..." ----

void skip_white(const std::string& s, size_t* i) {
    while (*i < s.size() && is_c_space(s[*i])) ++*i;
}

// Reads an optional sign and digits starting exactly at *i; callers skip blanks first. *i and *out
// change only on success, which lets callers try something else from the same place.
bool scan_int(const std::string& s, size_t* i, int32_t* out, int base) {
    size_t j = *i;
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
    // The prefix is skipped only when a hex digit follows it. Otherwise "0x" reads as the number 0
    // and scanning stops at the x.
    if (base == 16 && j + 1 < s.size() && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X') && j + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[j + 2])))
        j += 2;
    int64_t v = 0;
    bool digits = false;
    for (; j < s.size(); ++j) {
        char c = s[j];
        const int h = core::hex_digit_value(c);
        // A character that is no hex digit becomes 99, above any base used here, so one comparison
        // ends the number for both letters and punctuation.
        const int d = h < 0 ? 99 : h;
        if (d >= base) break;
        digits = true;
        v = v * base + d;
        // Capping at every step keeps v * base within 64 bits however many digits follow.
        if (v > 0xFFFFFFFFll) v = 0xFFFFFFFFll;
    }
    if (!digits) return false;
    if (base == 10) {
        *out = saturate32(negative ? -v : v);
    } else {
        // Other bases give a 32-bit pattern instead of a saturated number: FFFFFFFF in base 16
        // becomes -1. Negating as unsigned keeps the wraparound well defined.
        uint32_t u = uint32_t(v);
        *out = int32_t(negative ? 0u - u : u);
    }
    *i = j;
    return true;
}

bool scan_real(const std::string& s, size_t* i, double* out) {
    size_t j = *i;
    size_t k = j;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    // strtod would also accept leading blanks, "inf" and "nan"; requiring a digit, or a point and
    // a digit, after the sign shuts these out.
    if (k >= s.size() || !(is_ascii_digit(s[k]) || (s[k] == '.' && is_ascii_digit(at(s, k + 1))))) return false;
    const std::string rest = s.substr(j, 64);
    char* endp = nullptr;
    double v = std::strtod(rest.c_str(), &endp);
    // A number too large for a double comes back as infinity and counts as no number, leaving *i
    // and *out untouched.
    if (endp == rest.c_str() || !std::isfinite(v)) return false;
    *out = v;
    *i = j + size_t(endp - rest.c_str());
    return true;
}

// Numbers separated by commas, blanks around them, each read by scan_one: the count read
// (at most n).
template <typename T, typename ScanOne>
int scan_list(const std::string& s, T* out, int n, ScanOne scan_one) {
    // Stops at the first missing comma or unreadable entry and keeps what came before: "10, 20 ,x"
    // gives 2. Slots from the returned count on are not written, so callers must preset them or
    // check the count.
    size_t i = 0;
    int count = 0;
    while (count < n) {
        skip_white(s, &i);
        if (count > 0) {
            if (at(s, i) != ',') break;
            ++i;
            skip_white(s, &i);
        }
        if (!scan_one(s, &i, &out[count])) break;
        ++count;
    }
    return count;
}

int scan_ints(const std::string& s, int32_t* out, int n, int base) {
    return scan_list(s, out, n, [base](const std::string& t, size_t* i, int32_t* v) { return scan_int(t, i, v, base); });
}

int scan_reals(const std::string& s, double* out, int n) {
    return scan_list(s, out, n, [](const std::string& t, size_t* i, double* v) { return scan_real(t, i, v); });
}

// ---- Screen positions ----

int screen_width() { return job_settings().video_mode.width; }
int screen_height() { return job_settings().video_mode.shown_lines; }

// Takes 64 bits so that the limit is applied before the value is narrowed to int.
int clamp_position(int64_t v) {
    if (v > kPositionLimit) return kPositionLimit;
    if (v < -kPositionLimit) return -kPositionLimit;
    return int(v);
}

int clamp_text_row(int64_t v) {
    if (v > kTextRowLimit) return kTextRowLimit;
    if (v < -kTextRowLimit) return -kTextRowLimit;
    return int(v);
}

// Pixels, or a fraction of dim when the integer part is 0; clamped to kPositionLimit.
int to_pixels(double v, int dim) {
    // With dim 800, 0.5 gives 400, but 1.0 is already a pixel count and gives 1, not the full
    // width.
    if (v > -1.0 && v < 1.0) return clamp_position(double_to_int(v * dim));
    return clamp_position(double_to_int(v));
}

}  // namespace items_internal

// The numbers fill left, top, right and bottom in that order, and sides not given stay -1. With
// width 640 and 480 lines, "0.5,0.5" gives 320, 240, -1, -1.
FrameRect read_rectangle(const std::string& value, int width, int scan_lines) {
    using namespace items_internal;
    double v[4] = {0, 0, 0, 0};
    int n = scan_reals(value, v, 4);
    FrameRect r{-1, -1, -1, -1};
    if (n == 0) return r;
    // Four explicit zeros select the whole area. The n == 4 test matters because v is preset to
    // zeros, so "0,0" would otherwise match too.
    if (n == 4 && v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) return FrameRect{0, 0, width, scan_lines};
    int32_t* slot[4] = {&r.left, &r.top, &r.right, &r.bottom};
    for (int k = 0; k < n; ++k) *slot[k] = to_pixels(v[k], (k % 2 == 0) ? width : scan_lines);
    return r;
}

namespace items_internal {

// The runner:: qualifier is needed: an unqualified name would find only this one-argument overload
// in the inner namespace.
FrameRect read_rectangle(const std::string& value) {
    return runner::read_rectangle(value, screen_width(), screen_height());
}

// XY: both positions, false when fewer than two numbers.
bool read_position_pair(const std::string& value, int* x, int* y) {
    // May stay unset, since it is read only after both numbers were scanned; on failure *x and *y
    // keep their values.
    double v[2];
    if (scan_reals(value, v, 2) != 2) return false;
    *x = to_pixels(v[0], screen_width());
    *y = to_pixels(v[1], screen_height());
    return true;
}

// Text without a leading number gives 0, which callers can't tell from a real position 0.
int read_position(const std::string& value, int dim) {
    double v = 0.0;
    size_t i = 0;
    skip_white(value, &i);
    if (!scan_real(value, &i, &v)) return 0;
    return to_pixels(v, dim);
}

// SOUND's pan code: 0 left, 1 right, 2 centre, anything else the pan itself; empty keeps pan.
void sound_pan(const std::string& value, int ivalue, int* pan) {
    // value is checked only for being blank; the pan comes from ivalue, so 1 gives 10000 and -300
    // stays -300.
    size_t i = 0;
    skip_white(value, &i);
    if (i >= value.size()) return;
    switch (ivalue) {
    case 0: *pan = -10000; break;
    case 1: *pan = 10000; break;
    case 2: *pan = 0; break;
    default: *pan = ivalue; break;
    }
}

// The cut comes after the cleaning, so the limit applies to the cleaned name.
std::string cue_name(const std::string& value) {
    std::string name = clean_button_name(value);
    if (name.size() > kCueNameMax) name.resize(kCueNameMax);
    return name;
}
// Calls the lexer on text at *pos (offsets in, offsets out).
int lex_keyword(bool quiet, const std::string& text, size_t* pos, std::string* value, int* ivalue) {
    // The lexer works on pointers into text, so *pos must not exceed text.size(). The offset is
    // written back whatever the result, errors included.
    const char* start = text.data();
    const char* p = start + *pos;
    int kw = read_keyword(quiet, &p, start + text.size(), value, ivalue);
    *pos = size_t(p - start);
    return kw;
}

}  // namespace items_internal

using namespace items_internal;

// Walks the text once, dropping group braces and control words with their numbers while keeping
// the text inside groups. Escapes are turned into the characters they stand for.
std::string strip_rtf_formatting(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    using core::hex_digit_value;
    while (i < n) {
        char c = text[i];
        if (c == '{' || c == '}') {
            ++i;
        } else if (c == '\\' && i + 1 < n) {
            char d = text[i + 1];
            if (core::is_ascii_letter(d)) {
                const size_t word = i + 1;
                i += 1;
                while (i < n && core::is_ascii_letter(text[i])) ++i;
                const bool unicode = i - word == 1 && text[word] == 'u';
                const bool negative = i < n && text[i] == '-';
                if (negative) ++i;
                int64_t value = 0;
                bool digits = false;
                while (i < n && is_ascii_digit(text[i])) {
                    // Digits beyond the cap are still consumed but no longer added, so value can't
                    // overflow; one that went past the limit is rejected below.
                    if (value < 0x10FFFF) value = value * 10 + (text[i] - '0');
                    digits = true;
                    ++i;
                }
                // A single blank ends a control word and belongs to it; a second blank is text and
                // is kept.
                if (i < n && text[i] == ' ') ++i;
                // \uN, a character outside the code page: written as UTF-8, as file names
                // on this system are.
                if (unicode && digits) {
                    if (negative) value = 65536 - value;
                    if (value > 0 && value <= 0x10FFFF) {
                        char utf8[4];
                        out.append(utf8, core::utf8_encode(static_cast<uint32_t>(value), utf8));
                    }
                }
            } else if (d == '\'' && i + 3 < n && hex_digit_value(text[i + 2]) >= 0 && hex_digit_value(text[i + 3]) >= 0) {
                // The byte is copied without conversion: \'e9 gives 14 * 16 + 9 = 233.
                out += char(hex_digit_value(text[i + 2]) * 16 + hex_digit_value(text[i + 3]));
                i += 4;
            } else {
                // Escaped braces and backslashes end up here, which is how a literal brace
                // survives the removal above.
                out += d;
                i += 2;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// *pos is the character before the number on entry and the last digit on success, so a caller's
// own step forward lands just behind it. For "=42;" with *pos 0 the value is 42 and *pos becomes
// 2. Without digits *pos stays and *value is 0.
bool read_number(const std::string& text, size_t* pos, int32_t* value, int base) {
    size_t i = *pos + 1;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    size_t j = i;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    int64_t v = 0;
    bool digits = false;
    // Only decimal digits count, and one not below base ends the number: "102" in base 2 reads 10,
    // giving 2.
    while (j < text.size() && is_ascii_digit(text[j]) && text[j] - '0' < base) {
        digits = true;
        v = v * base + (text[j] - '0');
        // The cap lies above the 32-bit range, so an overlong number still saturates below instead
        // of overflowing here.
        if (v > (int64_t{1} << 32)) v = int64_t{1} << 32;
        ++j;
    }
    if (!digits) {
        *value = 0;
        return false;
    }
    if (base == 10) {
        *value = saturate32(negative ? -v : v);
    } else {
        uint32_t u = uint32_t(v > 0xFFFFFFFFll ? 0xFFFFFFFFll : v);
        *value = int32_t(negative ? 0u - u : u);
    }
    *pos = j - 1;
    return true;
}

}  // namespace runner
