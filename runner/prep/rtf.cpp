#include "runner/prep/rtf.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "runner/shell/diag.h"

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
    bool default_font_seen = false;
    bool default_size_seen = false;
};

bool g_ignore_unknown = false;

bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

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
    if (is_letter(first) || is_digit(first)) {
        while (c.cursor < c.end && is_letter(*c.cursor)) {
            if (w.length == kRtfMaxWordLength) {
                diag_print("Invalid RTF control word <\\%s> longer than %d chars", w.name,
                           kRtfMaxWordLength + 1);
                return false;
            }
            w.name[w.length++] = *c.cursor++;
        }
        // The parameter: an optional '-' and at most kRtfMaxDigits digits, saturated to int32.
        const char* p = c.cursor;
        bool negative = false;
        if (p + 1 < c.end && *p == '-' && is_digit(p[1])) {
            negative = true;
            ++p;
        }
        if (p < c.end && is_digit(*p)) {
            int64_t value = 0;
            for (int digits = 0; digits < kRtfMaxDigits && p < c.end && is_digit(*p); ++digits, ++p)
                value = value * 10 + (*p - '0');
            if (negative) value = -value;
            if (value > INT32_MAX) value = INT32_MAX;
            if (value < INT32_MIN) value = INT32_MIN;
            w.param = static_cast<int>(value);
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

// A double quote in the text: written, and toggles quoted text.
bool quote(Converter& c, const Format& f, const char* message) {
    if (!put_text(c, "\"", message)) return false;
    c.quoted = !c.quoted;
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
        return quote(c, f, "Error writing double quote to RTF parsed file");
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
    diag_print("RTF control word <\\%s> used in quoted text, not supported", w.name);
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
    if (ch == '"') return quote(c, f, "Error writing quote to RTF parsed file");
    if (ch == ';') c.quoted = false;  // an item's end closes any open quote
    return put(c, &ch, 1, "Error writing char to RTF parsed file");
}

// Converts one group; the cursor is just after its '{' and ends just after its '}'.
bool convert_group(Converter& c, int mode, const Format& enclosing, int depth) {
    Format f = enclosing;
    for (;;) {
        if (c.cursor >= c.end) {
            diag_print("Missing } in RTF file");
            return false;
        }
        char ch = *c.cursor++;
        bool writes_braces = (mode == kModeText || mode == kModeFieldQuoted) && c.quoted;
        if (ch == '}') {
            return !writes_braces || put_text(c, "}", "Error writing } to RTF parsed file");
        } else if (ch == '{') {
            if (writes_braces && !put_text(c, "{", "Error writing { to RTF parsed file")) return false;
            if (depth >= kRtfMaxDepth) {
                diag_print("RTF groups nested deeper than %d levels", kRtfMaxDepth);
                return false;
            }
            if (!convert_group(c, mode, f, depth + 1)) return false;
        } else if (ch == '\\') {
            Control w;
            if (!read_control(c, w) || !control(c, w, mode, f, enclosing)) return false;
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
    return convert_group(c, kModeText, Format{}, 1);
}

void set_rtf_ignore_unknown(bool on) { g_ignore_unknown = on; }
bool rtf_ignore_unknown() { return g_ignore_unknown; }

}  // namespace runner
