#include "resources/compiler/resource_text.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace resources {

namespace {

// The style names the text files may use.
const std::map<std::string, uint32_t>& style_names() {
    static const std::map<std::string, uint32_t> names = {
        {"WS_POPUP", 0x80000000u},   {"WS_CHILD", 0x40000000u},   {"WS_VISIBLE", 0x10000000u},
        {"WS_DISABLED", 0x08000000u}, {"WS_CAPTION", 0x00C00000u}, {"WS_BORDER", 0x00800000u},
        {"WS_DLGFRAME", 0x00400000u}, {"WS_VSCROLL", 0x00200000u}, {"WS_HSCROLL", 0x00100000u},
        {"WS_SYSMENU", 0x00080000u}, {"WS_GROUP", 0x00020000u},   {"WS_TABSTOP", 0x00010000u},
        {"DS_SETFONT", 0x40u},       {"DS_MODALFRAME", 0x80u},    {"DS_CENTER", 0x800u},
        {"BS_PUSHBUTTON", 0x0u},     {"BS_DEFPUSHBUTTON", 0x1u},  {"BS_CHECKBOX", 0x2u},
        {"BS_AUTOCHECKBOX", 0x3u},   {"BS_RADIOBUTTON", 0x4u},    {"BS_GROUPBOX", 0x7u},
        {"BS_AUTORADIOBUTTON", 0x9u}, {"ES_LEFT", 0x0u},          {"ES_CENTER", 0x1u},
        {"ES_MULTILINE", 0x4u},      {"ES_AUTOHSCROLL", 0x80u},   {"ES_READONLY", 0x800u},
        {"ES_NUMBER", 0x2000u},      {"SS_LEFT", 0x0u},           {"SS_CENTER", 0x1u},
        {"SS_RIGHT", 0x2u},          {"LBS_NOTIFY", 0x1u},        {"LBS_NOINTEGRALHEIGHT", 0x100u},
        {"CBS_SIMPLE", 0x1u},        {"CBS_DROPDOWN", 0x2u},      {"CBS_DROPDOWNLIST", 0x3u},
        {"CBS_AUTOHSCROLL", 0x40u},  {"SBS_HORZ", 0x0u},          {"SBS_VERT", 0x1u},
    };
    return names;
}

const std::map<std::string, int>& class_ordinals() {
    static const std::map<std::string, int> names = {{"BUTTON", 0x80}, {"EDIT", 0x81},      {"STATIC", 0x82},
                                                     {"LISTBOX", 0x83}, {"SCROLLBAR", 0x84}, {"COMBOBOX", 0x85}};
    return names;
}

struct Token {
    enum Kind { Word, Text, Bar } kind;
    std::string value;
};

// Splits one line into words, quoted texts and '|'; false with *error on a broken quote.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '|') {
            out->push_back({Token::Bar, "|"});
            ++i;
        } else if (c == '"') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                } else {
                    text += d;
                }
            }
            if (!closed) {
                *error = "text without its closing quote";
                return false;
            }
            out->push_back({Token::Text, text});
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '|' && line[i] != '"' &&
                   line[i] != '#' && line[i] != '\r')
                ++i;
            out->push_back({Token::Word, line.substr(start, i - start)});
        }
    }
    return true;
}

bool parse_number(const std::string& word, long* out) {
    if (word.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 0);
    if (*end != 0) return false;
    *out = v;
    return true;
}

void put16(std::vector<uint8_t>* b, uint32_t v) {
    b->push_back(uint8_t(v & 0xFF));
    b->push_back(uint8_t((v >> 8) & 0xFF));
}
void put32(std::vector<uint8_t>* b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// UTF-8 to zero-terminated UTF-16 (code points above the BMP as surrogate pairs).
void put_text(std::vector<uint8_t>* b, const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp = c;
        int more = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            more = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            more = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            more = 1;
        }
        ++i;
        for (int k = 0; k < more && i < s.size(); ++k, ++i) cp = (cp << 6) | ((unsigned char)s[i] & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put16(b, 0xD800 + (cp >> 10));
            put16(b, 0xDC00 + (cp & 0x3FF));
        } else {
            put16(b, cp);
        }
    }
    put16(b, 0);
}

void align4(std::vector<uint8_t>* b) {
    while (b->size() % 4) b->push_back(0);
}

class Reader {
public:
    Reader(const std::vector<Token>& t, std::string* error) : t_(t), error_(error) {}
    bool done() const { return pos_ >= t_.size(); }
    bool number(const char* what, long* out) {
        if (done() || t_[pos_].kind != Token::Word || !parse_number(t_[pos_].value, out))
            return fail(std::string("expected a number for ") + what);
        ++pos_;
        return true;
    }
    bool text(const char* what, std::string* out) {
        if (done() || t_[pos_].kind != Token::Text) return fail(std::string("expected a quoted text for ") + what);
        *out = t_[pos_++].value;
        return true;
    }
    // name | name | 0x10 ...
    bool style(uint32_t* out) {
        *out = 0;
        for (;;) {
            if (done() || t_[pos_].kind != Token::Word) return fail("expected a style");
            const std::string& w = t_[pos_].value;
            long v = 0;
            auto it = style_names().find(w);
            if (it != style_names().end()) {
                *out |= it->second;
            } else if (parse_number(w, &v)) {
                *out |= uint32_t(v);
            } else {
                return fail("unknown style name " + w);
            }
            ++pos_;
            if (done() || t_[pos_].kind != Token::Bar) return true;
            ++pos_;
        }
    }
    // An ordinal or a name: 0 is the single zero word.
    bool ordinal_or_name(const char* what, std::vector<uint8_t>* b) {
        if (!done() && t_[pos_].kind == Token::Text) {
            put_text(b, t_[pos_++].value);
            return true;
        }
        long v = 0;
        if (!number(what, &v)) return false;
        if (v == 0) {
            put16(b, 0);
        } else {
            put16(b, 0xFFFF);
            put16(b, uint32_t(v));
        }
        return true;
    }
    const Token* peek() const { return done() ? nullptr : &t_[pos_]; }
    void skip() { ++pos_; }
    bool fail(const std::string& what) {
        *error_ = what;
        return false;
    }

private:
    const std::vector<Token>& t_;
    size_t pos_ = 1;  // after the keyword
    std::string* error_;
};

struct ControlText {
    std::vector<uint8_t> bytes;
};

bool compile_dialog(const std::vector<std::vector<Token>>& lines, const std::vector<int>& line_numbers,
                    Compiled* out, std::string* error, int* bad_line) {
    uint32_t style = 0x80000000u | 0x00C00000u;
    bool style_given = false;
    std::string title;
    long point = -1;
    std::string face;
    long size[4] = {0, 0, 0, 0};
    bool size_given = false;
    std::vector<uint8_t> menu = {0, 0}, cls = {0, 0};
    std::vector<std::vector<uint8_t>> controls;

    for (size_t n = 1; n < lines.size(); ++n) {
        const auto& t = lines[n];
        *bad_line = line_numbers[n];
        Reader r(t, error);
        const std::string& key = t[0].value;
        if (t[0].kind != Token::Word) return r.fail("expected a keyword");
        if (key == "TITLE") {
            if (!r.text("TITLE", &title)) return false;
        } else if (key == "STYLE") {
            if (!r.style(&style)) return false;
            style_given = true;
        } else if (key == "FONT") {
            if (!r.number("the point size", &point) || !r.text("the face name", &face)) return false;
        } else if (key == "SIZE") {
            for (long& v : size)
                if (!r.number("SIZE", &v)) return false;
            size_given = true;
        } else if (key == "MENU") {
            menu.clear();
            if (!r.ordinal_or_name("MENU", &menu)) return false;
        } else if (key == "CLASS") {
            cls.clear();
            if (!r.ordinal_or_name("CLASS", &cls)) return false;
        } else if (key == "CONTROL") {
            std::vector<uint8_t> c;
            std::vector<uint8_t> class_bytes;
            const Token* k = r.peek();
            if (!k) return r.fail("expected a control class");
            if (k->kind == Token::Text) {
                put_text(&class_bytes, k->value);
                r.skip();
            } else {
                auto it = class_ordinals().find(k->value);
                long v = 0;
                if (it != class_ordinals().end()) {
                    v = it->second;
                    r.skip();
                } else if (!r.number("the control class", &v)) {
                    return false;
                }
                put16(&class_bytes, 0xFFFF);
                put16(&class_bytes, uint32_t(v));
            }
            long id = 0;
            uint32_t cstyle = 0;
            long rect[4];
            std::string text;
            if (!r.number("the identifier", &id) || !r.style(&cstyle)) return false;
            for (long& v : rect)
                if (!r.number("the rectangle", &v)) return false;
            if (!r.text("the control text", &text)) return false;
            long create = 0;
            if (const Token* extra = r.peek()) {
                if (extra->kind != Token::Word || extra->value != "CREATE") return r.fail("unexpected " + extra->value);
                r.skip();
                if (!r.number("CREATE", &create)) return false;
            }
            if (!r.done()) return r.fail("unexpected text after the control");
            if (id < -32768 || id > 65535) return r.fail("identifier out of range");
            put32(&c, cstyle | 0x40000000u | 0x10000000u);
            put32(&c, 0);
            for (long v : rect) put16(&c, uint32_t(v));
            put16(&c, uint32_t(id) & 0xFFFF);
            c.insert(c.end(), class_bytes.begin(), class_bytes.end());
            put_text(&c, text);
            put16(&c, uint32_t(create));
            for (long i = 0; i < create; ++i) c.push_back(0);
            controls.push_back(std::move(c));
            continue;
        } else {
            return r.fail("unknown keyword " + key);
        }
        if (!r.done()) return r.fail("unexpected text after " + key);
    }
    *bad_line = line_numbers[0];
    if (!size_given) {
        *error = "the dialog has no SIZE";
        return false;
    }
    if (!style_given && point < 0) style &= ~0x40u;
    if (point >= 0) style |= 0x40u;

    std::vector<uint8_t>& b = out->bytes;
    put32(&b, style);
    put32(&b, 0);
    put16(&b, uint32_t(controls.size()));
    for (long v : size) put16(&b, uint32_t(v));
    b.insert(b.end(), menu.begin(), menu.end());
    b.insert(b.end(), cls.begin(), cls.end());
    put_text(&b, title);
    if (style & 0x40u) {
        put16(&b, uint32_t(point < 0 ? 8 : point));
        put_text(&b, face);
    }
    for (const auto& c : controls) {
        align4(&b);
        b.insert(b.end(), c.begin(), c.end());
    }
    return true;
}

bool compile_menu(const std::vector<std::vector<Token>>& lines, const std::vector<int>& line_numbers,
                  Compiled* out, std::string* error, int* bad_line) {
    // Items as (depth, is_popup, id, text); the end flags are set once each level is known.
    struct Item {
        int depth;
        bool popup;
        long id;
        std::string text;
    };
    std::vector<Item> items;
    int depth = 0;
    for (size_t n = 1; n < lines.size(); ++n) {
        const auto& t = lines[n];
        *bad_line = line_numbers[n];
        Reader r(t, error);
        const std::string& key = t[0].value;
        if (key == "POPUP") {
            std::string text;
            if (!r.text("POPUP", &text)) return false;
            items.push_back({depth, true, 0, text});
            ++depth;
        } else if (key == "ITEM") {
            long id = 0;
            std::string text;
            if (!r.number("ITEM", &id) || !r.text("ITEM", &text)) return false;
            items.push_back({depth, false, id, text});
        } else if (key == "SEPARATOR") {
            items.push_back({depth, false, 0, ""});
        } else if (key == "END") {
            if (depth == 0) return r.fail("END without POPUP");
            --depth;
        } else {
            return r.fail("unknown keyword " + key);
        }
        if (!r.done()) return r.fail("unexpected text after " + key);
    }
    if (depth != 0) {
        *error = "POPUP without END";
        return false;
    }
    std::vector<uint8_t>& b = out->bytes;
    put16(&b, 0);
    put16(&b, 0);
    for (size_t i = 0; i < items.size(); ++i) {
        // Last of its level: no later item at the same depth before the level closes.
        bool last = true;
        for (size_t j = i + 1; j < items.size() && items[j].depth >= items[i].depth; ++j)
            if (items[j].depth == items[i].depth) {
                last = false;
                break;
            }
        uint32_t flags = (items[i].popup ? 0x10u : 0u) | (last ? 0x80u : 0u);
        put16(&b, flags);
        if (!items[i].popup) put16(&b, uint32_t(items[i].id));
        put_text(&b, items[i].text);
    }
    return true;
}

}  // namespace

bool compile_resource_text(const std::string& text, const std::string& file_name, Compiled* out,
                           std::string* error) {
    std::vector<std::vector<Token>> lines;
    std::vector<int> numbers;
    int line_no = 0;
    size_t pos = 0;
    std::string what;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        ++line_no;
        std::vector<Token> t;
        if (!tokenize(text.substr(pos, nl - pos), &t, &what)) {
            *error = file_name + ":" + std::to_string(line_no) + ": " + what;
            return false;
        }
        if (!t.empty()) {
            lines.push_back(std::move(t));
            numbers.push_back(line_no);
        }
        pos = nl + 1;
    }
    if (lines.empty()) {
        *error = file_name + ": empty resource file";
        return false;
    }
    *out = Compiled{};
    const auto& head = lines[0];
    int bad = numbers[0];
    bool ok = false;
    if (head[0].value == "DIALOG" && head.size() == 2) {
        long id = 0;
        if (!parse_number(head[1].value, &id)) {
            what = "expected the dialog's number";
        } else {
            out->type = kTypeDialog;
            out->id = int(id);
            ok = compile_dialog(lines, numbers, out, &what, &bad);
        }
    } else if (head[0].value == "MENU" && head.size() == 2 && head[1].kind == Token::Text) {
        out->type = kTypeMenu;
        out->name = head[1].value;
        ok = compile_menu(lines, numbers, out, &what, &bad);
    } else {
        what = "the file must start with DIALOG <number> or MENU \"name\"";
    }
    if (!ok) *error = file_name + ":" + std::to_string(bad) + ": " + what;
    return ok;
}

}  // namespace resources
