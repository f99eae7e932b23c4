#include "runner/prep/rtf.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/text_chars.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// What a group does with what it reads.
enum GroupMode {
    kModeText = 0,        // document text
    kModeFontTable = 1,   // entries of the font table
    kModeColorTable = 2,  // entries of the colour table
    kModeSkipped = 3,     // a destination that leaves no trace
    kModeFieldQuoted = 4  // a field instruction inside quoted text: written as text
};

// Character format of a group; -1 means unset.
struct Format {
    int font = -1;
    int size = -1;
    int bold = -1;
    int italic = -1;
    int color = -1;
    int underline = -1;
    int strike = -1;
};

// One control word (letters and an optional parameter) or control symbol (one character).
struct Control {
    char name[kRtfMaxWordLength + 1] = {};
    size_t length = 0;
    bool symbol = false;
    bool has_param = false;  // digits followed the letters
    int param = 1;
    const char* source = nullptr;  // the backslash
    size_t source_size = 0;        // backslash, name and parameter, without the delimiter

    std::string_view word() const { return symbol ? std::string_view() : std::string_view(name, length); }
    bool is_symbol(char ch) const { return symbol && name[0] == ch; }
};

struct Converter {
    const char* cursor;
    const char* end;
    RtfOutput out;
    DocumentTables& tables;
    bool ignore_unknown;
    bool quoted = false;  // between an opening and a closing double quote, across groups
    bool curly_open = false;      // the quoted text was opened by a curly double quote
    int skip = 0;                 // fallback characters of a \uN in quoted text still to skip
    int fallback_left = 0;        // fallback characters of a \uN outside quoted text still to come
    bool in_fallback = false;     // the element being read is such a fallback character
    uint32_t high_surrogate = 0;  // the first half of a character beyond U+FFFF, from the last element
    bool default_font_seen = false;
    bool default_size_seen = false;
};

bool g_ignore_unknown = false;

// Unicode of the code page's bytes 0x80 to 0x9F (0: no character); the others are their own.
constexpr uint32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};


int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool put(Converter& c, const char* data, size_t size, const char* message) {
    if (!c.out.put || c.out.put(c.out.target, data, size)) return true;
    diag_print("%s", message);
    return false;
}

bool put_text(Converter& c, std::string_view text, const char* message) {
    return put(c, text.data(), text.size(), message);
}

// Reads the control word or symbol after a backslash (the cursor is just after it).
bool read_control(Converter& c, Control& w) {
    w.source = c.cursor - 1;
    if (c.cursor >= c.end) {
        diag_print("Invalid RTF control word at end of file");
        return false;
    }
    char first = *c.cursor;
    if (core::is_ascii_letter(first) || core::is_ascii_digit(first)) {
        while (c.cursor < c.end && core::is_ascii_letter(*c.cursor)) {
            if (w.length == kRtfMaxWordLength) {
                diag_print("Invalid RTF control word <\\%s> longer than %d chars", w.name,
                           kRtfMaxWordLength + 1);
                return false;
            }
            w.name[w.length++] = *c.cursor++;
        }
        // The parameter: an optional '-' and all the digits after it, saturated to int32.
        const char* p = c.cursor;
        bool negative = false;
        if (p + 1 < c.end && *p == '-' && core::is_ascii_digit(p[1])) {
            negative = true;
            ++p;
        }
        if (p < c.end && core::is_ascii_digit(*p)) {
            int64_t value = 0;
            for (; p < c.end && core::is_ascii_digit(*p); ++p)
                if (value <= INT32_MAX) value = value * 10 + (*p - '0');  // past it, only saturates
            if (negative) value = -value;
            if (value > INT32_MAX) value = INT32_MAX;
            if (value < INT32_MIN) value = INT32_MIN;
            w.param = static_cast<int>(value);
            w.has_param = true;
            c.cursor = p;
        }
        w.source_size = static_cast<size_t>(c.cursor - w.source);
        if (c.cursor < c.end && *c.cursor == ' ') ++c.cursor;  // the blank belongs to the word
        return true;
    }
    w.symbol = true;
    w.name[0] = first;
    w.length = 1;
    ++c.cursor;
    if (first == '\'') {
        if (c.cursor >= c.end) {
            diag_print("Invalid RTF control word at end of file");
            return false;
        }
        int value = 0;
        for (int digits = 0; digits < 2 && c.cursor < c.end && hex_value(*c.cursor) >= 0; ++digits)
            value = value * 16 + hex_value(*c.cursor++);
        w.param = value;
    }
    w.source_size = static_cast<size_t>(c.cursor - w.source);
    return true;
}

// The character format written right after an opening quote.
bool write_format(Converter& c, const Format& f) {
    static const char* const kIntError = "Error writing remembered int control word to RTF parsed file";
    static const char* const kBoolError =
        "Error writing remembered boolean control word to RTF parsed file";
    if (!put_text(c, "{", "Error writing token open bracket to RTF parsed file")) return false;
    char buf[32];
    if (f.font != -1 && f.font != c.tables.default_font) {
        int n = snprintf(buf, sizeof buf, "\\f%d ", f.font);
        if (!put(c, buf, static_cast<size_t>(n), kIntError)) return false;
    }
    if (f.size != -1 && f.size != c.tables.default_size) {
        int n = snprintf(buf, sizeof buf, "\\fs%d ", f.size);
        if (!put(c, buf, static_cast<size_t>(n), kIntError)) return false;
    }
    if (f.bold == 1 && !put_text(c, "\\b ", kBoolError)) return false;
    if (f.italic == 1 && !put_text(c, "\\i ", kBoolError)) return false;
    if (f.color != -1 && f.color != 0) {
        int n = snprintf(buf, sizeof buf, "\\cf%d ", f.color);
        if (!put(c, buf, static_cast<size_t>(n), kIntError)) return false;
    }
    if (f.underline == 1 && !put_text(c, "\\ul ", kBoolError)) return false;
    if (f.strike == 1 && !put_text(c, "\\strike ", kBoolError)) return false;
    return true;
}

// A double quote in the text: written, and toggles quoted text. curly: a curly double quote
// (by name or code page byte); so is a quote that is the fallback of a \uN.
bool quote(Converter& c, const Format& f, const char* message, bool curly) {
    if (!put_text(c, "\"", message)) return false;
    c.quoted = !c.quoted;
    if (c.quoted) c.curly_open = curly || c.in_fallback;
    return !c.quoted || write_format(c, f);
}

// Copies a control word or symbol to the output as it stands in the source.
bool copy_control(Converter& c, const Control& w) {
    if (!put(c, w.source, w.source_size, "Error writing control word to RTF parsed file")) return false;
    return w.symbol || put_text(c, " ", "Error writing space after control word to RTF parsed file");
}

FontEntry& current_font(Converter& c) {
    if (c.tables.fonts.empty()) c.tables.fonts.emplace_back();
    return c.tables.fonts.back();
}

ColorEntry& current_color(Converter& c) {
    if (c.tables.colors.empty()) c.tables.colors.emplace_back();
    return c.tables.colors.back();
}

// Font table words. Every group of the table works on its last entry.
void font_table_control(Converter& c, const Control& w) {
    static const struct {
        const char* name;
        int family;
    } kFamilies[] = {{"fnil", 0},     {"froman", 16},  {"fswiss", 32}, {"fmodern", 48},
                     {"fscript", 64}, {"fdecor", 80}, {"ftech", 96},  {"fbidi", 112}};
    std::string_view name = w.word();
    if (name.empty()) return;
    FontEntry& e = current_font(c);
    if (name == "f") {
        e.number = w.param;
    } else if (name == "fcharset") {
        e.charset = w.param;
    } else if (name == "fprq") {
        e.pitch = w.param;
    } else {
        for (const auto& f : kFamilies)
            if (name == f.name) e.family = f.family;
    }
}

void color_table_control(Converter& c, const Control& w) {
    std::string_view name = w.word();
    if (name.empty()) return;
    ColorEntry& e = current_color(c);
    if (name == "red") e.red = w.param;
    else if (name == "green") e.green = w.param;
    else if (name == "blue") e.blue = w.param;
}

bool is_dropped_word(std::string_view name) {
    static const char* const kDropped[] = {"widowctrl", "nowidctlpar", "widctlpar", "ql",    "qr",
                                           "qj",        "qc",          "fi",        "li",    "ri",
                                           "faauto",    "lin",         "rin",       "itap",  "ltrch",
                                           "cgrid"};
    if (name.substr(0, 4) == "lang") return true;
    for (const char* d : kDropped)
        if (name == d) return true;
    return false;
}

// Control words and symbols in document text (and field instructions in quoted text).
bool text_control(Converter& c, const Control& w, int& mode, Format& f, const Format& enclosing) {
    std::string_view name = w.word();

    // Format words change the group's format; inside quoted text they are also copied.
    bool format_word = true;
    if (name == "f") {
        f.font = w.param;
        if (!c.default_font_seen) {
            c.default_font_seen = true;
            c.tables.default_font = w.param;
        }
    } else if (name == "fs") {
        f.size = w.param;
        if (!c.default_size_seen) {
            c.default_size_seen = true;
            c.tables.default_size = w.param;
        }
    } else if (name == "b") {
        f.bold = w.param;
    } else if (name == "i") {
        f.italic = w.param;
    } else if (name == "cf") {
        f.color = w.param;
    } else if (name == "ul") {
        f.underline = w.param;
    } else if (name == "ulnone") {
        f.underline = 0;
    } else if (name == "strike") {
        f.strike = w.param;
    } else if (name == "plain" || name == "pard" || name == "secd") {
        f = enclosing;
    } else {
        format_word = false;
    }
    if (format_word) return !c.quoted || copy_control(c, w);

    if (name == "fldinst") {
        // Outside quotes the instruction is skipped; inside, it is written as text.
        mode = c.quoted ? kModeFieldQuoted : kModeSkipped;
        return !c.quoted || copy_control(c, w);
    }
    if (name == "ldblquote" || name == "rdblquote" ||
        (w.is_symbol('\'') && (w.param == 0x93 || w.param == 0x94)))
        return quote(c, f, "Error writing double quote to RTF parsed file", true);
    if (!name.empty() && is_dropped_word(name)) return true;

    if (name == "lquote" || name == "rquote") return put_text(c, "'", "Error writing quote to RTF parsed file");
    if (name == "tab") return put_text(c, "    ", "Error writing tab to RTF parsed file");
    if (name == "endash")
        return put_text(c, "-", "Error writing endash to minus conversion to RTF parsed file");
    if (w.is_symbol('~')) return put_text(c, " ", "Error writing non breaking space to RTF parsed file");
    if (name == "par" || name == "line" || name == "n" || name == "r")
        return put_text(c, "\r\n", "Error writing newline to RTF parsed file");

    if (name == "fonttbl") {
        c.tables.fonts.emplace_back();
        mode = kModeFontTable;
        return true;
    }
    if (name == "colortbl") {
        c.tables.colors.emplace_back();
        mode = kModeColorTable;
        return true;
    }
    if (name == "info" || name == "stylesheet" || name == "header") {
        mode = kModeSkipped;
        return true;
    }

    bool escaped_char = w.is_symbol('\\') || w.is_symbol('{') || w.is_symbol('}');
    if (!c.quoted) {
        if (escaped_char) return put(c, w.name, 1, "Error writing control char to RTF parsed file");
        return true;  // layout and other words leave no trace outside quoted text
    }
    if (name == "cs" || name == "s" || name == "ds") {
        diag_print("Style sheets present in quoted text, not supported");
        return false;
    }
    if (escaped_char || w.is_symbol('\'') || name == "fldrslt" || name == "field") return copy_control(c, w);
    if (c.ignore_unknown) return true;
    diag_print("RTF control word <\\%s> used in quoted text, not supported; tick \"Ignore unknown RTF\" "
               "(or give --ignore-unknown-rtf) to drop such words",
               w.name);
    return false;
}

bool control(Converter& c, const Control& w, int& mode, Format& f, const Format& enclosing) {
    if (w.is_symbol('*')) {
        mode = kModeSkipped;
        return true;
    }
    switch (mode) {
    case kModeFontTable:
        font_table_control(c, w);
        return true;
    case kModeColorTable:
        color_table_control(c, w);
        return true;
    case kModeSkipped:
        if (w.word() == "fldinst") return text_control(c, w, mode, f, enclosing);
        return true;
    default:
        return text_control(c, w, mode, f, enclosing);
    }
}

// A character that is neither a brace nor a backslash.
bool plain_char(Converter& c, char ch, int mode, const Format& f) {
    switch (mode) {
    case kModeFontTable:
        if (ch == ';') {
            c.tables.fonts.emplace_back();
        } else if (ch != '\r' && ch != '\n') {
            FontEntry& e = current_font(c);
            if (e.face.size() >= kRtfMaxFaceLength) {
                diag_print("Font face name too long <%s>", e.face.c_str());
                return false;
            }
            e.face += ch;
        }
        return true;
    case kModeColorTable:
        if (ch == ';') c.tables.colors.emplace_back();
        return true;
    case kModeSkipped:
        return true;
    case kModeFieldQuoted:
        if (ch == '"') return true;  // the instruction's own quotes would end the quoted text
        break;
    default:
        break;
    }
    if (ch == '\r' || ch == '\n') return true;  // line breaks of the RTF source are not text
    if (ch == '"') return quote(c, f, "Error writing quote to RTF parsed file", false);
    if (ch == ';') c.quoted = false;  // an item's end closes any open quote
    return put(c, &ch, 1, "Error writing char to RTF parsed file");
}

// The N bytes of data after \binN: skipped unread (they may hold any byte, braces too).
void skip_binary(Converter& c, const Control& w) {
    if (!w.has_param || w.param <= 0) return;
    size_t n = static_cast<size_t>(w.param);
    size_t left = static_cast<size_t>(c.end - c.cursor);
    c.cursor += n < left ? n : left;
}

// The fallback of a \uN in quoted text is the code page byte itself (\'hh): left to be read,
// the output is what it was before \uN was understood.
bool fallback_is_byte(const Converter& c, int byte) {
    if (c.end - c.cursor < 4 || c.cursor[0] != '\\' || c.cursor[1] != '\'') return false;
    int hi = hex_value(c.cursor[2]), lo = hex_value(c.cursor[3]);
    return hi >= 0 && lo >= 0 && hi * 16 + lo == byte;
}

// \uN (signed 16-bit, as RTF writes it); uc: the fallback characters that follow it;
// high: the first half of a surrogate pair when the element before was one.
bool unicode_char(Converter& c, const Control& w, int mode, const Format& f, int uc, uint32_t high) {
    if (mode != kModeText && mode != kModeFieldQuoted) return true;  // tables and skipped groups
    if (!c.quoted) {
        c.fallback_left = uc;  // dropped; its fallback is read as text
        return true;
    }
    c.skip = uc;
    int64_t n = w.param;
    uint32_t code = n < -32768 || n > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(n < 0 ? n + 65536 : n);
    if (code >= 0xD800 && code <= 0xDBFF) {
        c.high_surrogate = code;  // its second half follows
        return true;
    }
    if (code >= 0xDC00 && code <= 0xDFFF)
        code = high ? 0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00) : 0xFFFD;
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return true;  // control characters show nothing
    if ((code == 0x201C || code == 0x201D) && c.curly_open)
        return quote(c, f, "Error writing double quote to RTF parsed file", true);  // closes
    int byte = cp1252_byte(code);
    char buf[32];
    if (byte >= 0x80) {
        if (byte != 0x93 && byte != 0x94 && uc == 1 && fallback_is_byte(c, byte)) {
            c.skip = 0;
            return true;
        }
        int len = snprintf(buf, sizeof buf, "\\'%02x", byte);
        return put(c, buf, static_cast<size_t>(len), "Error writing control word to RTF parsed file");
    }
    if (byte == '\\' || byte == '{' || byte == '}') {
        buf[0] = '\\';
        buf[1] = static_cast<char>(byte);
        return put(c, buf, 2, "Error writing control char to RTF parsed file");
    }
    if (byte >= 0) return plain_char(c, static_cast<char>(byte), mode, f);  // as if typed
    int len = snprintf(buf, sizeof buf, "\\u%u ", static_cast<unsigned>(code));
    return put(c, buf, static_cast<size_t>(len), "Error writing control word to RTF parsed file");
}

// Converts one group; the cursor is just after its '{' and ends just after its '}'.
// uc: the fallback characters of a \uN (\ucN), inherited from the enclosing group.
bool convert_group(Converter& c, int mode, const Format& enclosing, int uc, int depth) {
    Format f = enclosing;
    for (;;) {
        if (c.cursor >= c.end) {
            diag_print("Missing } in RTF file");
            return false;
        }
        char ch = *c.cursor++;
        bool brace = ch == '{' || ch == '}';
        bool line_end = ch == '\r' || ch == '\n';
        if (c.skip > 0 && !brace) {
            // A fallback character of \uN: a character, a control word or symbol, never a group.
            if (line_end) continue;
            --c.skip;
            if (ch == '\\') {
                Control w;
                if (!read_control(c, w)) return false;
                if (w.word() == "bin") skip_binary(c, w);
            }
            continue;
        }
        c.skip = 0;
        uint32_t high = c.high_surrogate;
        c.high_surrogate = 0;
        c.in_fallback = false;
        if (brace) {
            c.fallback_left = 0;
        } else if (!line_end && c.fallback_left > 0) {
            c.in_fallback = true;
            --c.fallback_left;
        }
        bool writes_braces = (mode == kModeText || mode == kModeFieldQuoted) && c.quoted;
        if (ch == '}') {
            return !writes_braces || put_text(c, "}", "Error writing } to RTF parsed file");
        } else if (ch == '{') {
            if (writes_braces && !put_text(c, "{", "Error writing { to RTF parsed file")) return false;
            if (depth >= kRtfMaxDepth) {
                diag_print("RTF groups nested deeper than %d levels", kRtfMaxDepth);
                return false;
            }
            if (!convert_group(c, mode, f, uc, depth + 1)) return false;
        } else if (ch == '\\') {
            Control w;
            if (!read_control(c, w)) return false;
            std::string_view name = w.word();
            if (name == "uc" && w.has_param) {
                uc = w.param < 0 ? 0 : w.param;
                continue;
            }
            if (name == "u" && w.has_param) {
                if (!unicode_char(c, w, mode, f, uc, high)) return false;
                continue;
            }
            if (name == "bin") skip_binary(c, w);  // then the word itself as any other
            if (!control(c, w, mode, f, enclosing)) return false;
        } else if (!plain_char(c, ch, mode, f)) {
            return false;
        }
    }
}

bool put_string(void* target, const char* data, size_t size) {
    static_cast<std::string*>(target)->append(data, size);
    return true;
}

}  // namespace

RtfOutput rtf_output_to_string(std::string& text) {
    RtfOutput out;
    out.put = put_string;
    out.target = &text;
    return out;
}

bool rtf_convert(const char* start, const char* end, const RtfOutput& out, DocumentTables& tables,
                 bool ignore_unknown) {
    Converter c{start, end, out, tables, ignore_unknown};
    if (!convert_group(c, kModeText, Format{}, 1, 1)) return false;
    // A '}' too many (or one in data that was not skipped) ends the document early: say so.
    for (const char* p = c.cursor; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\0') {
            diag_print("*** The RTF document's closing brace is at byte %zu: the %zu bytes after it are ignored",
                       static_cast<size_t>(c.cursor - start) + 1, static_cast<size_t>(end - c.cursor));
            break;
        }
    }
    return true;
}

uint32_t cp1252_char(uint8_t byte) {
    if (byte >= 0x80 && byte < 0xA0) return kCp1252High[byte - 0x80];
    return byte;
}

int cp1252_byte(uint32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<int>(code);
    if (code == 0) return -1;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == code) return 0x80 + i;
    return -1;
}

void set_rtf_ignore_unknown(bool on) { g_ignore_unknown = on; }
bool rtf_ignore_unknown() { return g_ignore_unknown; }

}  // namespace runner
