// Stimulus text (see text.h).
#include "runner/present/text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include <fribidi.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/text_chars.h"
#include "platform/image.h"
#include "runner/prep/rtf.h"
#include "runner/base/diag.h"

namespace runner {

// ---------------------------------------------------------------------------------------------
// Segment parser

namespace {


int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code points of UTF-8 text; a byte that does not start a valid sequence is U+FFFD.
std::vector<uint32_t> utf8_decode(const std::string& text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        int more = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
        bool ok = more >= 0 && text.size() - i > static_cast<size_t>(more);
        uint32_t code = more <= 0 ? b : more == 1 ? (b & 0x1Fu) : more == 2 ? (b & 0x0Fu) : (b & 0x07u);
        for (int k = 1; ok && k <= more; ++k) {
            unsigned char n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) ok = false;
            else code = (code << 6) | (n & 0x3Fu);
        }
        if (ok && ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
                   (code >= 0xD800 && code <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(code);
        i += static_cast<size_t>(more) + 1;
    }
    return out;
}

struct SegmentParser {
    const char* p;
    const char* end;
    std::vector<TextSegment>* segs;
    bool report;
    bool utf8 = false;  // bytes beyond ASCII in the text are UTF-8, not code page bytes
    int depth = 0;
};

bool parse_fail(SegmentParser& ps, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool parse_fail(SegmentParser& ps, const char* format, ...) {
    if (!ps.report) return false;
    char text[kFatalErrorMax + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fatal_error("%s", text);
    return false;
}

// Appends a segment with the attributes of `from` (no text, no layout) and returns its index.
size_t add_segment(SegmentParser& ps, const TextSegment& from) {
    TextSegment s;
    s.font = from.font;
    s.size = from.size;
    s.bold = from.bold;
    s.italic = from.italic;
    s.color = from.color;
    s.underline = from.underline;
    s.strike = from.strike;
    s.field_marks = from.field_marks;
    ps.segs->push_back(std::move(s));
    return ps.segs->size() - 1;
}

bool is_ascii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Appends to the current segment bytes of the given kind: code page bytes, or UTF-8. ASCII
// is both; a segment with other bytes than ASCII holds one kind, so a change of kind starts a
// segment with the same attributes.
void append_text(SegmentParser& ps, size_t& cur, const char* bytes, size_t n, bool unicode) {
    TextSegment* s = &(*ps.segs)[cur];
    if (s->unicode != unicode) {
        if (unicode && is_ascii(s->text)) {
            s->unicode = true;
        } else if (s->text.empty()) {
            s->unicode = unicode;
        } else {
            cur = add_segment(ps, *s);
            s = &(*ps.segs)[cur];
            s->unicode = unicode;
        }
    }
    s->text.append(bytes, n);
}

// A code page byte (from \'hh, or a byte of text that is not UTF-8).
void append_byte(SegmentParser& ps, size_t& cur, char byte) {
    if (static_cast<unsigned char>(byte) < 0x80) (*ps.segs)[cur].text += byte;
    else append_text(ps, cur, &byte, 1, false);
}

// A character by its code point.
void append_code(SegmentParser& ps, size_t& cur, uint32_t code) {
    char utf8[4];
    size_t n = core::utf8_encode(code, utf8);
    append_text(ps, cur, utf8, n, true);
}

// End of a group that holds a \field: the segments from `first` on become one segment with the
// SYMBOL character of the instruction, in the font and size of the result.
bool finish_field(SegmentParser& ps, size_t first, int outer_marks) {
    std::vector<TextSegment>& segs = *ps.segs;
    bool have_instruction = false;
    std::string instruction;
    const TextSegment* result = nullptr;
    for (size_t i = first; i < segs.size(); ++i) {
        if (segs[i].field_marks & kFieldInstruction) {
            have_instruction = true;
            instruction += segs[i].text;
        } else if (segs[i].field_marks & kFieldResult) {
            // The result's font is the one its text is in (often a nested group's).
            if (!result || (result->text.empty() && !segs[i].text.empty())) result = &segs[i];
        }
    }
    if (!have_instruction) return parse_fail(ps, "RTF \\field is missing \\fldinst");
    if (instruction.empty()) return parse_fail(ps, "RTF \\fldinst is missing text");
    size_t at = instruction.find("SYMBOL");
    if (at == std::string::npos) return parse_fail(ps, "RTF \\fldinst \"%s\" unknown", instruction.c_str());
    size_t q = at + 6;
    while (q < instruction.size() && !core::is_ascii_digit(instruction[q])) ++q;
    if (q >= instruction.size()) return parse_fail(ps, "RTF \\fldinst SYMBOL is missing number");
    long code = 0;
    while (q < instruction.size() && core::is_ascii_digit(instruction[q]) && code < 1000000)
        code = code * 10 + (instruction[q++] - '0');
    if (!result) return parse_fail(ps, "RTF \\field is missing \\fldrslt");
    TextSegment symbol;
    symbol.font = result->font;
    symbol.size = result->size;
    symbol.bold = result->bold;
    symbol.italic = result->italic;
    symbol.color = result->color;
    symbol.underline = result->underline;
    symbol.strike = result->strike;
    symbol.field_marks = outer_marks;
    // Drawn as one byte of the result font, as a one-byte text output would (a Symbol-font
    // private-use code 0xF0hh gives hh).
    symbol.text.assign(1, static_cast<char>(code & 0xFF));
    segs.resize(first);
    segs.push_back(std::move(symbol));
    return true;
}

// Parses a group from ps.p (just after its '{', or the text start at top level) to its '}'
// (consumed) or the end of the text. `parent` holds the attributes the group starts with.
bool parse_group(SegmentParser& ps, const TextSegment& parent, bool nested) {
    if (++ps.depth > kSegmentMaxDepth) return parse_fail(ps, "Error building text segment");
    const JobSettings& js = job_settings();
    size_t cur = add_segment(ps, parent);
    bool has_field = false;
    size_t field_first = 0;
    while (ps.p < ps.end) {
        char c = *ps.p;
        if (c == '}') {
            ++ps.p;
            if (nested) break;
            continue;  // a stray closing brace at top level
        }
        if (c == '{') {
            ++ps.p;
            TextSegment attributes = (*ps.segs)[cur];
            if (!parse_group(ps, attributes, true)) return false;
            cur = add_segment(ps, attributes);  // text after the group is the outer group's
            continue;
        }
        if (c != '\\') {
            if (static_cast<unsigned char>(c) < 0x80) (*ps.segs)[cur].text += c;
            else if (ps.utf8) append_text(ps, cur, &c, 1, true);
            else append_text(ps, cur, &c, 1, false);
            ++ps.p;
            continue;
        }
        // A control word or symbol.
        ++ps.p;
        if (ps.p >= ps.end) return parse_fail(ps, "Invalid RTF control word at end of text");
        char first = *ps.p;
        if (!core::is_ascii_letter(first)) {
            if (first == '\\' || first == '{' || first == '}') {
                (*ps.segs)[cur].text += first;
                ++ps.p;
                continue;
            }
            if (first == '\'') {
                if (ps.end - ps.p < 3) return parse_fail(ps, "Invalid RTF control word at end of text");
                int hi = hex_value(ps.p[1]), lo = hex_value(ps.p[2]);
                if (hi < 0 || lo < 0) {
                    char name[4] = {'\'', ps.p[1], ps.p[2], 0};
                    return parse_fail(ps, "RTF control word <\\%s> used, not supported", name);
                }
                append_byte(ps, cur, static_cast<char>(hi * 16 + lo));
                ps.p += 3;
                continue;
            }
            char name[2] = {first, 0};
            return parse_fail(ps, "RTF control word <\\%s> used, not supported", name);
        }
        char name[kSegmentWordMax + 2] = {};
        int length = 0;
        while (ps.p < ps.end && core::is_ascii_letter(*ps.p)) {
            if (length == kSegmentWordMax + 1)
                return parse_fail(ps, "Invalid RTF control word <\\%s> longer than %d chars", name,
                                  kSegmentWordMax + 2);
            name[length++] = *ps.p++;
        }
        if (length > kSegmentWordMax)
            return parse_fail(ps, "Invalid RTF control word <\\%s> longer than %d chars", name, kSegmentWordMax + 2);
        int param = 1;
        bool has_param = false;
        const char* q = ps.p;
        bool negative = false;
        if (q + 1 < ps.end && *q == '-' && core::is_ascii_digit(q[1])) {
            negative = true;
            ++q;
        }
        if (q < ps.end && core::is_ascii_digit(*q)) {
            long long v = 0;
            while (q < ps.end && core::is_ascii_digit(*q)) {
                if (v <= INT_MAX) v = v * 10 + (*q - '0');
                ++q;
            }
            if (negative) v = -v;
            param = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
            has_param = true;
            ps.p = q;
        }
        if (ps.p < ps.end && *ps.p == ' ') ++ps.p;

        if (has_param && name[0] == 'u' && name[1] == 0) {
            // \uN: a character by its code point (the converter leaves no fallback after it).
            long long n = param;
            if (n < 0) n += 65536;  // RTF writes characters above U+7FFF as negative numbers
            uint32_t code = n < 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) ? 0xFFFD : uint32_t(n);
            append_code(ps, cur, code);
            continue;
        }

        if (!(*ps.segs)[cur].text.empty()) cur = add_segment(ps, (*ps.segs)[cur]);
        TextSegment& s = (*ps.segs)[cur];
        std::string word(name);
        if (word == "field") {
            s.field_marks |= kFieldMark;
            if (!has_field) field_first = cur;
            has_field = true;
        } else if (word == "fldinst") {
            s.field_marks |= kFieldInstruction;
        } else if (word == "fldrslt") {
            s.field_marks |= kFieldResult;
        } else if (word == "f") {
            s.font = param;
        } else if (word == "fs") {
            s.size = param;
        } else if (word == "b") {
            s.bold = param;
        } else if (word == "i") {
            s.italic = param;
        } else if (word == "cf") {
            s.color = param;
        } else if (word == "ul") {
            s.underline = param;
        } else if (word == "ulnone") {
            s.underline = 0;
        } else if (word == "strike") {
            s.strike = param;
        } else if (word == "plain" || word == "pard" || word == "secd") {
            s.font = js.default_font;
            s.size = js.default_font_size;
            s.bold = s.italic = s.color = s.underline = s.strike = 0;
        } else {
            return parse_fail(ps, "RTF control word <\\%s> used, not supported", name);
        }
    }
    --ps.depth;
    if (has_field) return finish_field(ps, field_first, parent.field_marks);
    return true;
}

}  // namespace

bool parse_segments(const char* text, size_t length, std::vector<TextSegment>* out, bool report) {
    out->clear();
    SegmentParser ps{text, text + length, out, report};
    ps.utf8 = document_tables().utf8_text;
    TextSegment start;
    start.font = job_settings().default_font;
    start.size = job_settings().default_font_size;
    return parse_group(ps, start, false);
}

std::string plain_text(const char* text, size_t length) {
    std::vector<TextSegment> segs;
    std::string plain;
    if (parse_segments(text, length, &segs, false)) {
        for (const TextSegment& s : segs) plain += s.text;
        return plain;
    }
    // Lenient: braces dropped, control words with their number and blank dropped, escapes kept.
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        char c = *p++;
        if (c == '{' || c == '}') continue;
        if (c != '\\') {
            plain += c;
            continue;
        }
        if (p >= end) break;
        if (*p == '\\' || *p == '{' || *p == '}') {
            plain += *p++;
        } else if (*p == '\'') {
            ++p;
            if (end - p >= 2 && hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0) {
                plain += static_cast<char>(hex_value(p[0]) * 16 + hex_value(p[1]));
                p += 2;
            } else if (p < end && hex_value(*p) >= 0) {
                ++p;  // an escape cut short is dropped
            }
        } else if (core::is_ascii_letter(*p)) {
            while (p < end && core::is_ascii_letter(*p)) ++p;
            if (p < end && *p == '-') ++p;
            while (p < end && core::is_ascii_digit(*p)) ++p;
            if (p < end && *p == ' ') ++p;
        } else {
            ++p;
        }
    }
    return plain;
}

// ---------------------------------------------------------------------------------------------
// Character mapping

uint32_t cp1252_to_unicode(uint8_t byte) { return cp1252_char(byte); }

uint32_t symbol_to_unicode(uint8_t byte) {
    // The Symbol font's own encoding from 0x20; 0 where it has no character.
    static const uint16_t k20[96] = {
        // 0x20
        0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B,
        0x002C, 0x2212, 0x002E, 0x002F,
        // 0x30
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
        0x003C, 0x003D, 0x003E, 0x003F,
        // 0x40
        0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A,
        0x039B, 0x039C, 0x039D, 0x039F,
        // 0x50
        0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
        0x2234, 0x005D, 0x22A5, 0x005F,
        // 0x60
        0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA,
        0x03BB, 0x03BC, 0x03BD, 0x03BF,
        // 0x70
        0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B,
        0x007C, 0x007D, 0x223C, 0};
    static const uint16_t kA0[96] = {
        // 0xA0
        0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194,
        0x2190, 0x2191, 0x2192, 0x2193,
        // 0xB0
        0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
        0x2026, 0x23D0, 0x23AF, 0x21B5,
        // 0xC0
        0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284,
        0x2282, 0x2286, 0x2208, 0x2209,
        // 0xD0
        0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4,
        0x21D0, 0x21D1, 0x21D2, 0x21D3,
        // 0xE0
        0x25CA, 0x2329, 0x00AE, 0x00A9, 0x2122, 0x2211, 0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3,
        0x23A7, 0x23A8, 0x23A9, 0x23AA,
        // 0xF0
        0, 0x232A, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6,
        0x23AB, 0x23AC, 0x23AD, 0};
    if (byte >= 0x20 && byte < 0x80) return k20[byte - 0x20];
    if (byte >= 0xA0) return kA0[byte - 0xA0];
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Faces and fonts

struct TextFont;

struct TextGlyph {
    bool loaded = false;
    int advance = 0;  // pixels
    int left = 0;     // bitmap origin relative to the pen and the baseline (up is positive)
    int top = 0;
    int width = 0;
    int rows = 0;
    std::vector<uint8_t> coverage;  // width x rows, 0..255
    const TextFont* from = nullptr;  // the font it was drawn from (another face's for a fall-back)
};

// An installed face with the synthesis a requested style needs.
struct TextFace {
    FT_Face face = nullptr;
    std::string family;
    std::string file;
    int index = 0;
    bool embolden = false;  // bold asked for, the face is not bold
    bool oblique = false;   // italic asked for, the face is upright
    FontEntry entry;        // what was asked for, to look for faces with characters it lacks
    bool bold = false;
    bool italic = false;
    std::unordered_map<uint32_t, TextFace*> fallbacks;  // by character; null: no face has it
};

struct TextFont {
    TextFace* face = nullptr;
    FT_Size size = nullptr;
    bool symbol = false;  // the Symbol font's encoding
    bool mono = true;     // draft quality: whole pixels, no grey edges
    int height = 0;       // as created, for the fonts of fall-back faces
    int width = 0;
    int ascent = 0;
    int descent = 0;
    int leading = 0;
    int underline_position = 0;  // below the baseline, pixels
    int underline_thickness = 1;
    int strike_position = 0;     // above the baseline
    int strike_thickness = 1;
    TextGlyph glyphs[256];                          // by code page byte
    std::unordered_map<uint32_t, TextGlyph> chars;  // by code point (unicode segments)
};

namespace {

struct FontStore {
    FT_Library library = nullptr;
    bool library_failed = false;
    bool fontconfig_ready = false;
    std::map<std::string, std::unique_ptr<TextFace>> faces;  // by face name and style, or file
    std::map<std::string, std::unique_ptr<TextFont>> fonts;  // by face, size and style
    std::set<std::string> fallbacks_reported;
    std::set<uint32_t> missing_reported;  // characters no installed face has
};

FontStore& store() {
    static FontStore s;
    return s;
}

// Fonts kept at once; the store is emptied before a layout that would pass it.
constexpr size_t kFontCacheMax = 128;
// Largest character height drawn, in pixels.
constexpr int kMaxCharHeight = 4096;
// Characters that no installed face has, named in the diagnostic list per job.
constexpr size_t kMissingReportMax = 16;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The metric-compatible faces installed for the common word-processor faces.
const char* mapped_family(const std::string& face) {
    static const struct {
        const char* from;
        const char* to;
    } kMap[] = {
        {"arial", "Liberation Sans"},
        {"times new roman", "Liberation Serif"},
        {"courier new", "Liberation Mono"},
    };
    std::string l = lower(face);
    for (const auto& m : kMap)
        if (l == m.from) return m.to;
    return nullptr;
}

// Generic family for an RTF family code (and fixed pitch), or none.
const char* generic_family(int family, int pitch) {
    switch (family) {
    case 16: return "serif";
    case 32: return "sans-serif";
    case 48: return "monospace";
    case 64: return "cursive";
    case 80: return "fantasy";
    default: break;
    }
    if (pitch == 1) return "monospace";
    return nullptr;
}

bool library_ready() {
    FontStore& s = store();
    if (s.library) return true;
    if (s.library_failed) return false;
    if (FT_Init_FreeType(&s.library) != 0) {
        s.library = nullptr;
        s.library_failed = true;
        diag_print("FreeType could not be started");
        return false;
    }
    if (!s.fontconfig_ready) s.fontconfig_ready = FcInit() == FcTrue;
    return true;
}

// Finds the installed face for a font-table entry through fontconfig.
struct FaceMatch {
    std::string file;
    int index = 0;
    std::string family;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
    bool fallback = false;
};

// code: when not 0, the face must have this character (the entry's face is preferred among
// those that have it).
bool match_face(const FontEntry& entry, bool bold, bool italic, FaceMatch* m, uint32_t code = 0) {
    if (!library_ready()) return false;
    FcPattern* pat = FcPatternCreate();
    if (!pat) return false;
    const char* mapped = mapped_family(entry.face);
    if (mapped) FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(mapped));
    else if (!entry.face.empty())
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(entry.face.c_str()));
    if (const char* generic = generic_family(entry.family, entry.pitch))
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(generic));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    if (code) {
        FcCharSet* chars = FcCharSetCreate();
        if (chars) {
            FcCharSetAddChar(chars, code);
            FcPatternAddCharSet(pat, FC_CHARSET, chars);
            FcCharSetDestroy(chars);
        }
    }
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, pat, &result);
    FcPatternDestroy(pat);
    if (!found) return false;
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    bool ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch;
    if (ok) {
        m->file = reinterpret_cast<const char*>(file);
        if (FcPatternGetInteger(found, FC_INDEX, 0, &m->index) != FcResultMatch) m->index = 0;
        if (FcPatternGetString(found, FC_FAMILY, 0, &family) == FcResultMatch)
            m->family = reinterpret_cast<const char*>(family);
        if (FcPatternGetInteger(found, FC_WEIGHT, 0, &m->weight) != FcResultMatch) m->weight = FC_WEIGHT_REGULAR;
        if (FcPatternGetInteger(found, FC_SLANT, 0, &m->slant) != FcResultMatch) m->slant = FC_SLANT_ROMAN;
        std::string wanted = lower(mapped ? mapped : entry.face);
        m->fallback = wanted.empty() || lower(m->family) != wanted;
    }
    FcPatternDestroy(found);
    return ok;
}

// Opens the matched face (or finds it open under key).
TextFace* open_face(const std::string& key, const FaceMatch& m, const FontEntry& entry, bool bold, bool italic) {
    FontStore& s = store();
    auto it = s.faces.find(key);
    if (it != s.faces.end()) return it->second.get();
    auto face = std::make_unique<TextFace>();
    if (FT_New_Face(s.library, m.file.c_str(), m.index, &face->face) != 0) {
        face->face = nullptr;
        return nullptr;
    }
    if (FT_Select_Charmap(face->face, FT_ENCODING_UNICODE) != 0 && face->face->num_charmaps > 0)
        FT_Set_Charmap(face->face, face->face->charmaps[0]);
    face->family = m.family;
    face->file = m.file;
    face->index = m.index;
    face->embolden = bold && m.weight < FC_WEIGHT_DEMIBOLD;
    face->oblique = italic && m.slant == FC_SLANT_ROMAN;
    face->entry = entry;
    face->bold = bold;
    face->italic = italic;
    TextFace* result = face.get();
    s.faces.emplace(key, std::move(face));
    return result;
}

TextFace* face_for(const FontEntry& entry, bool bold, bool italic) {
    FontStore& s = store();
    std::string key = entry.face + '\x1f' + std::to_string(entry.family) + '\x1f' +
                      std::to_string(entry.pitch) + '\x1f' + (bold ? 'b' : '-') + (italic ? 'i' : '-');
    auto it = s.faces.find(key);
    if (it != s.faces.end()) return it->second.get();
    FaceMatch m;
    if (!match_face(entry, bold, italic, &m)) return nullptr;
    TextFace* face = open_face(key, m, entry, bold, italic);
    if (face && m.fallback && s.fallbacks_reported.insert(entry.face).second)
        diag_print("Font <%s> is not installed, <%s> is used instead", entry.face.c_str(), m.family.c_str());
    return face;
}

// The installed face that draws a character the face lacks, or null when none has it.
TextFace* fallback_face(TextFace& face, uint32_t code) {
    auto it = face.fallbacks.find(code);
    if (it != face.fallbacks.end()) return it->second;
    TextFace* found = nullptr;
    FaceMatch m;
    if (match_face(face.entry, face.bold, face.italic, &m, code) && !(m.file == face.file && m.index == face.index)) {
        std::string key = "\x1e" + m.file + '\x1f' + std::to_string(m.index) + '\x1f' + (face.bold ? 'b' : '-') +
                          (face.italic ? 'i' : '-');
        found = open_face(key, m, face.entry, face.bold, face.italic);
        if (found && FT_Get_Char_Index(found->face, code) == 0) found = nullptr;
    }
    face.fallbacks.emplace(code, found);
    FontStore& s = store();
    if (found && s.fallbacks_reported.insert(face.family + '\x1f' + found->family).second)
        diag_print("Characters that <%s> lacks are drawn in <%s>", face.family.c_str(), found->family.c_str());
    if (!found && s.missing_reported.size() < kMissingReportMax && s.missing_reported.insert(code).second)
        diag_print("No installed font has the character U+%04X, it is drawn as a box", code);
    return found;
}

int scale_units(long units, int height, int units_per_em) {
    if (units_per_em <= 0) return 0;
    long long v = static_cast<long long>(units) * height;
    return static_cast<int>((v >= 0 ? v + units_per_em / 2 : v - units_per_em / 2) / units_per_em);
}

// Creates (or finds under key) a font of the face at a height and an average width (0: the
// face's own).
TextFont* font_of_face(TextFace* face, const std::string& key, int height, int width, bool symbol, bool proof) {
    FontStore& s = store();
    auto it = s.fonts.find(key);
    if (it != s.fonts.end()) return it->second.get();
    FT_Face ft = face->face;
    auto font = std::make_unique<TextFont>();
    font->face = face;
    font->symbol = symbol;
    font->mono = !proof;
    font->height = height;
    font->width = width;
    if (FT_New_Size(ft, &font->size) != 0) return nullptr;
    FT_Activate_Size(font->size);
    int upem = ft->units_per_EM > 0 ? ft->units_per_EM : 2048;
    TT_OS2* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
    // The width is an average character width, as the face's own average is to its height.
    FT_F26Dot6 x_size = 0;
    if (width > 0) {
        int average = (os2 && os2->xAvgCharWidth > 0) ? os2->xAvgCharWidth : upem / 2;
        x_size = static_cast<FT_F26Dot6>(static_cast<long long>(width) * 64 * upem / average);
        if (x_size < 64) x_size = 64;
    }
    if (FT_Set_Char_Size(ft, x_size, static_cast<FT_F26Dot6>(height) * 64, 72, 72) != 0) {
        FT_Done_Size(font->size);
        return nullptr;
    }
    TT_HoriHeader* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA));
    TT_Postscript* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(ft, FT_SFNT_POST));
    if (os2 && (os2->usWinAscent + os2->usWinDescent) > 0) {
        font->ascent = scale_units(os2->usWinAscent, height, upem);
        font->descent = scale_units(os2->usWinDescent, height, upem);
        if (hhea) {
            long gap = hhea->Line_Gap - ((os2->usWinAscent + os2->usWinDescent) - (hhea->Ascender - hhea->Descender));
            font->leading = std::max(0, scale_units(gap, height, upem));
        }
    } else {
        font->ascent = static_cast<int>((font->size->metrics.ascender + 63) >> 6);
        font->descent = static_cast<int>((-font->size->metrics.descender + 63) >> 6);
        font->leading = std::max(0, static_cast<int>(font->size->metrics.height >> 6) - font->ascent - font->descent);
    }
    if (font->ascent < 1) font->ascent = 1;
    if (font->descent < 0) font->descent = 0;
    if (post && post->underlineThickness > 0) {
        font->underline_position = std::max(1, -scale_units(post->underlinePosition, height, upem));
        font->underline_thickness = std::max(1, scale_units(post->underlineThickness, height, upem));
    } else {
        font->underline_position = std::max(1, height / 10);
        font->underline_thickness = std::max(1, height / 20);
    }
    if (os2 && os2->yStrikeoutSize > 0) {
        font->strike_position = scale_units(os2->yStrikeoutPosition, height, upem);
        font->strike_thickness = std::max(1, scale_units(os2->yStrikeoutSize, height, upem));
    } else {
        font->strike_position = font->ascent / 3;
        font->strike_thickness = font->underline_thickness;
    }
    font->underline_position = std::min(font->underline_position, std::max(1, font->descent));
    TextFont* result = font.get();
    s.fonts.emplace(key, std::move(font));
    return result;
}

// Creates (or finds) the font for a segment; null when no face can be had.
TextFont* font_for(const FontEntry& entry, int height, int width, bool bold, bool italic, bool proof) {
    FontStore& s = store();
    std::string key = entry.face + '\x1f' + std::to_string(entry.family) + '\x1f' + std::to_string(entry.pitch) +
                      '\x1f' + std::to_string(entry.charset) + '\x1f' + std::to_string(height) + 'x' +
                      std::to_string(width) + (bold ? 'b' : '-') + (italic ? 'i' : '-') + (proof ? 'p' : 'd');
    auto it = s.fonts.find(key);
    if (it != s.fonts.end()) return it->second.get();
    TextFace* face = face_for(entry, bold, italic);
    if (!face) return nullptr;
    return font_of_face(face, key, height, width, entry.charset == kSymbolCharset, proof);
}

// The font of a fall-back face at the size of font.
TextFont* fallback_font(TextFont& font, TextFace* face) {
    std::string key = "\x1e" + face->file + '\x1f' + std::to_string(face->index) + '\x1f' +
                      std::to_string(font.height) + 'x' + std::to_string(font.width) +
                      (face->bold ? 'b' : '-') + (face->italic ? 'i' : '-') + (font.mono ? 'd' : 'p');
    return font_of_face(face, key, font.height, font.width, false, !font.mono);
}

// Rasterises glyph index of font into g (a blank only gets its advance).
void rasterise(const TextFont& font, FT_UInt index, bool blank, TextGlyph& g) {
    FT_Face ft = font.face->face;
    FT_Activate_Size(font.size);
    FT_Int32 load = FT_LOAD_DEFAULT | (font.mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    if (FT_Load_Glyph(ft, index, load) != 0) return;
    FT_GlyphSlot slot = ft->glyph;
    if (font.face->oblique) FT_GlyphSlot_Oblique(slot);
    if (font.face->embolden) FT_GlyphSlot_Embolden(slot);
    g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    if (blank) return;
    if (FT_Render_Glyph(slot, font.mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) return;
    const FT_Bitmap& bm = slot->bitmap;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.coverage.assign(static_cast<size_t>(g.width) * g.rows, 0);
    for (int y = 0; y < g.rows; ++y) {
        const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < g.width; ++x) {
            uint8_t v;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            else v = row[x];
            g.coverage[static_cast<size_t>(y) * g.width + x] = v;
        }
    }
}

// The glyph of a Symbol-encoded byte in a face that maps the bytes themselves rather than
// their Unicode characters: the byte at U+F000 + byte (TrueType symbol fonts), the byte as
// its own code (symbol fonts whose Unicode table is keyed by the byte, such as the PostScript
// ones), or the face's symbol or 8-bit encoding. The face's selected charmap is left as it
// was.
FT_UInt symbol_byte_index(FT_Face ft, uint8_t byte) {
    FT_UInt index = FT_Get_Char_Index(ft, 0xF000 + byte);
    if (index == 0) index = FT_Get_Char_Index(ft, byte);
    if (index != 0) return index;
    FT_CharMap selected = ft->charmap;
    for (int i = 0; i < ft->num_charmaps && index == 0; ++i) {
        FT_CharMap m = ft->charmaps[i];
        if (m->encoding != FT_ENCODING_MS_SYMBOL && m->encoding != FT_ENCODING_ADOBE_CUSTOM &&
            m->encoding != FT_ENCODING_ADOBE_STANDARD)
            continue;
        if (FT_Set_Charmap(ft, m) != 0) continue;
        index = FT_Get_Char_Index(ft, byte);
        if (index == 0 && m->encoding == FT_ENCODING_MS_SYMBOL) index = FT_Get_Char_Index(ft, 0xF000 + byte);
    }
    if (selected) FT_Set_Charmap(ft, selected);
    return index;
}

// The glyph of one code page byte, rasterised on first use.
const TextGlyph& glyph_of(TextFont& font, uint8_t byte) {
    TextGlyph& g = font.glyphs[byte];
    if (g.loaded) return g;
    g.loaded = true;
    g.from = &font;
    FT_Face ft = font.face->face;
    uint32_t code = font.symbol ? symbol_to_unicode(byte) : cp1252_to_unicode(byte);
    FT_UInt index = code ? FT_Get_Char_Index(ft, code) : 0;
    if (index == 0 && font.symbol && code) index = symbol_byte_index(ft, byte);
    rasterise(font, index, byte == ' ' || code == 0x20, g);
    return g;
}

// The glyph of a character by its code point: from the font's face, or from a face that has
// it when the font's lacks it (the face's missing-character box when none has it).
const TextGlyph& char_glyph(TextFont& font, uint32_t code) {
    if (code < 0x80 && !font.symbol) return glyph_of(font, static_cast<uint8_t>(code));
    TextGlyph& g = font.chars[code];
    if (g.loaded) return g;
    g.loaded = true;
    const TextFont* from = &font;
    FT_UInt index = FT_Get_Char_Index(font.face->face, code);
    if (index == 0) {
        TextFace* other = fallback_face(*font.face, code);
        TextFont* other_font = other ? fallback_font(font, other) : nullptr;
        if (other_font) {
            from = other_font;
            index = FT_Get_Char_Index(other->face, code);
        }
    }
    g.from = from;
    rasterise(*from, index, code == 0x20, g);
    return g;
}

// A unicode segment's characters in drawing order: the bidirectional algorithm over the
// segment (its direction from its first strong character), with Arabic letters joined.
std::vector<uint32_t> visual_order(const std::string& utf8) {
    std::vector<uint32_t> logical = utf8_decode(utf8);
    if (logical.empty() || logical.size() > static_cast<size_t>(INT_MAX / 2)) return logical;
    std::vector<FriBidiChar> visual(logical.size() + 1, 0);
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (!fribidi_log2vis(reinterpret_cast<const FriBidiChar*>(logical.data()),
                         static_cast<FriBidiStrIndex>(logical.size()), &direction, visual.data(), nullptr, nullptr,
                         nullptr))
        return logical;
    // Joined Arabic letters leave a zero-width mark where a ligature took two; it draws nothing.
    return std::vector<uint32_t>(visual.begin(), visual.begin() + static_cast<ptrdiff_t>(logical.size()));
}

struct Measure {
    int width = 0;
    int ascent = 0;
    int descent = 0;
    int leading = 0;
};

// Width of a segment's text, and the ascent, descent and leading of the faces it is drawn in.
Measure measure_segment(TextFont& font, TextSegment& seg) {
    Measure m{0, font.ascent, font.descent, font.leading};
    long long w = 0;
    if (!seg.unicode) {
        for (char c : seg.text) w += glyph_of(font, static_cast<uint8_t>(c)).advance;
    } else {
        seg.visual = visual_order(seg.text);
        for (uint32_t code : seg.visual) {
            const TextGlyph& g = char_glyph(font, code);
            w += g.advance;
            if (g.from && g.from != &font) {
                m.ascent = std::max(m.ascent, g.from->ascent);
                m.descent = std::max(m.descent, g.from->descent);
                m.leading = std::max(m.leading, g.from->leading);
            }
        }
    }
    m.width = static_cast<int>(std::min<long long>(w, INT_MAX / 4));
    return m;
}

const FontEntry* find_font(const DocumentTables& tables, int number) {
    for (const FontEntry& e : tables.fonts)
        if (e.number == number) return &e;
    return nullptr;
}

}  // namespace

std::string text_face_for(const FontEntry& entry, bool bold, bool italic, bool* fallback) {
    FaceMatch m;
    if (!match_face(entry, bold, italic, &m)) return "";
    if (fallback) *fallback = m.fallback;
    return m.family;
}

void text_release_fonts() {
    FontStore& s = store();
    for (auto& f : s.fonts)
        if (f.second->size) FT_Done_Size(f.second->size);
    s.fonts.clear();
    for (auto& f : s.faces)
        if (f.second->face) FT_Done_Face(f.second->face);
    s.faces.clear();
    s.fallbacks_reported.clear();
    s.missing_reported.clear();
}

// ---------------------------------------------------------------------------------------------
// Layout

int text_char_height(int size, float height_multiplier, int scan_lines) {
    // MulDiv: the product in 64 bits, divided with rounding.
    double scaled = static_cast<double>(size) * height_multiplier;
    long long a = scaled >= 2e9 ? 2000000000LL : scaled <= -2e9 ? -2000000000LL : static_cast<long long>(scaled);
    long long b = scan_lines / 8;
    long long p = a * b;
    long long h = (p >= 0 ? p + 36 : p - 36) / 72;
    if (h > INT_MAX) h = INT_MAX;
    if (h < INT_MIN) h = INT_MIN;
    return static_cast<int>(h);
}

bool layout_segments(std::vector<TextSegment>& segments, const DocumentTables& tables, int scan_lines,
                     const MultiplierPair& font_multipliers, bool proof_quality, TextBlock* block) {
    *block = TextBlock{};
    if (store().fonts.size() > kFontCacheMax) {
        FontStore& s = store();
        for (auto& f : s.fonts)
            if (f.second->size) FT_Done_Size(f.second->size);
        s.fonts.clear();
    }
    long long width = 0;
    int descent = 0;
    for (TextSegment& seg : segments) {
        seg.created = nullptr;
        seg.width = seg.ascent = seg.descent = seg.leading = seg.offset = 0;
        if (seg.text.empty()) continue;
        const FontEntry* entry = find_font(tables, seg.font);
        if (!entry) {
            fatal_error("Font number %d not found in font table!", seg.font);
            return false;
        }
        int h = text_char_height(seg.size, font_multipliers.second, scan_lines);
        // A size of 0 or below is drawn at 1 pixel, one beyond any screen at four screens.
        h = std::clamp(h, 1, std::clamp(4 * scan_lines, 64, kMaxCharHeight));
        double wf = static_cast<double>(h) * font_multipliers.first;
        int w = wf <= 0 ? 0 : wf >= kMaxCharHeight ? kMaxCharHeight : static_cast<int>(wf);
        TextFont* font = library_ready() ? font_for(*entry, h, w, seg.bold != 0, seg.italic != 0, proof_quality)
                                         : nullptr;
        if (!font) {
            fatal_error("Font creation failed, <%s>", entry->face.c_str());
            return false;
        }
        seg.created = font;
        Measure m = measure_segment(*font, seg);
        seg.width = m.width;
        seg.ascent = m.ascent;
        seg.descent = m.descent;
        seg.leading = m.leading;
        width += seg.width;
        block->ascent = std::max(block->ascent, seg.ascent);
        block->leading = std::max(block->leading, seg.leading);
        descent = std::max(descent, seg.descent);
    }
    block->width = static_cast<int>(std::min<long long>(width, INT_MAX / 4));
    block->line_height = block->ascent + descent;
    for (TextSegment& seg : segments)
        if (seg.created) seg.offset = block->ascent - seg.ascent;
    return true;
}

FrameRect place_text(const TextBlock& block, const TextPosition& pos, int screen_width, int scan_lines,
                     int xy_justification, ProgressiveX* running) {
    // In 64 bits, saturated to the rectangle's 32: positions far off the screen stay there.
    auto clamp32 = [](long long v) { return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
    long long height = block.line_height;
    long long width = block.width;
    long long top;
    if (pos.y < 0) {
        top = (static_cast<long long>(pos.text_row) - 1) * (height + block.leading) + scan_lines / 2;
    } else if (xy_justification == 1) {
        top = pos.y - height / 2;
    } else if (xy_justification == 2) {
        top = pos.y - height;
    } else {
        top = pos.y;
    }
    FrameRect f;
    f.top = clamp32(top);
    f.bottom = clamp32(static_cast<long long>(f.top) + height);
    long long left;
    if (pos.progressive_x != 0) {
        left = pos.progressive_x;
        running->active = true;
        running->step = pos.progressive_step;
        running->x = clamp32(left + (running->step != 0 ? running->step : width));
    } else if (running->active) {
        left = running->x;
        running->x = clamp32(left + (running->step != 0 ? running->step : width));
    } else if (pos.x >= 0) {
        if (xy_justification == 1) left = pos.x - width / 2;
        else if (xy_justification == 2) left = pos.x - width;
        else left = pos.x;
    } else {
        f.left = clamp32(screen_width / 2 - width / 2);
        f.right = clamp32(screen_width / 2 + width / 2 + 1);
        return f;
    }
    f.left = clamp32(left);
    f.right = clamp32(static_cast<long long>(f.left) + width);
    return f;
}

FrameRect widen_by_oversize(const FrameRect& f, const TextBlock& block, const Oversize& o) {
    long long w = block.width, h = block.line_height;
    auto clamp32 = [](long long v) { return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
    FrameRect r;
    r.left = clamp32(f.left - w * o.left / 100);
    r.top = clamp32(f.top - h * o.top / 100);
    r.right = clamp32(f.right + w * o.right / 100);
    r.bottom = clamp32(f.bottom + h * o.bottom / 100);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Drawing

namespace {

// Clip rectangle intersected with the image.
struct Clip {
    int left, top, right, bottom;
};

// Puts one pixel of the given coverage; 255 writes the colour exactly.
inline void put_pixel(platform::Image& img, int x, int y, uint32_t pixel, uint32_t rgb, int coverage) {
    if (coverage >= 255) {
        image_set_pixel(img, x, y, pixel);
        return;
    }
    if (img.bpp == 8) {  // no blending into a palette: the pixel is ink or it is not
        if (coverage >= 128) image_set_pixel(img, x, y, pixel);
        return;
    }
    uint32_t under = image_colour_of(img, image_get_pixel(img, x, y));
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        int a = static_cast<int>((rgb >> shift) & 0xFF);
        int b = static_cast<int>((under >> shift) & 0xFF);
        int c = b + (a - b) * coverage / 255;
        out |= static_cast<uint32_t>(c) << shift;
    }
    image_set_pixel(img, x, y, image_pixel_of(img, out));
}

void fill_span(platform::Image& img, const Clip& c, int left, int top, int right, int bottom, uint32_t pixel) {
    platform::Rect r{std::max(left, c.left), std::max(top, c.top), std::min(right, c.right), std::min(bottom, c.bottom)};
    if (!platform::rect_empty(r)) platform::image_fill(img, r, pixel);
}

}  // namespace

void draw_segments(platform::Image& image, const std::vector<TextSegment>& segments, const uint32_t* colors,
                   int left, int top, const FrameRect& clip) {
    Clip c{std::max(0, clip.left), std::max(0, clip.top), std::min(image.width, clip.right),
           std::min(image.height, clip.bottom)};
    if (c.right <= c.left || c.bottom <= c.top) return;
    long long x = left;
    for (size_t i = 0; i < segments.size(); ++i) {
        const TextSegment& seg = segments[i];
        if (!seg.created) continue;
        TextFont& font = *seg.created;
        // 0x00BBGGRR to the image's 0x00RRGGBB.
        uint32_t bgr = colors[i];
        uint32_t rgb = ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
        uint32_t pixel = platform::image_pixel_of(image, rgb);
        long long baseline = static_cast<long long>(top) + seg.offset + seg.ascent;
        long long pen = x;
        if (pen < c.right && pen + seg.width > c.left - kMaxCharHeight && baseline > c.top - kMaxCharHeight &&
            baseline < c.bottom + kMaxCharHeight) {
            size_t count = seg.unicode ? seg.visual.size() : seg.text.size();
            for (size_t k = 0; k < count; ++k) {
                const TextGlyph& g = seg.unicode ? char_glyph(font, seg.visual[k])
                                                 : glyph_of(font, static_cast<uint8_t>(seg.text[k]));
                long long gx = pen + g.left, gy = baseline - g.top;
                int y0 = static_cast<int>(std::max<long long>(gy, c.top)) ;
                int y1 = static_cast<int>(std::min<long long>(gy + g.rows, c.bottom));
                int x0 = static_cast<int>(std::max<long long>(gx, c.left));
                int x1 = static_cast<int>(std::min<long long>(gx + g.width, c.right));
                for (int y = y0; y < y1; ++y) {
                    const uint8_t* row = g.coverage.data() + static_cast<size_t>(y - gy) * g.width;
                    for (int px = x0; px < x1; ++px) {
                        int v = row[px - gx];
                        if (v) put_pixel(image, px, y, pixel, rgb, v);
                    }
                }
                pen += g.advance;
                if (pen >= c.right) break;
            }
        }
        int sx0 = static_cast<int>(std::clamp<long long>(x, INT_MIN / 2, INT_MAX / 2));
        int sx1 = static_cast<int>(std::clamp<long long>(x + seg.width, INT_MIN / 2, INT_MAX / 2));
        int base = static_cast<int>(std::clamp<long long>(baseline, INT_MIN / 2, INT_MAX / 2));
        if (seg.underline) {
            int y = base + font.underline_position - font.underline_thickness / 2;
            fill_span(image, c, sx0, y, sx1, y + font.underline_thickness, pixel);
        }
        if (seg.strike) {
            int y = base - font.strike_position;
            fill_span(image, c, sx0, y, sx1, y + font.strike_thickness, pixel);
        }
        x += seg.width;
    }
}

}  // namespace runner
