// One-character macros: definitions and their expansion into the item buffer.
#include "runner/prep/macros.h"

#include <new>

#include "core/text_chars.h"
#include "runner/base/keywords.h"
#include "runner/base/diag.h"

namespace runner {

std::vector<Macro> macro_list;

namespace {

std::string g_warned_redefinitions;  // names already reported as expanded inside <md ...>

using core::ascii_lower;
using core::is_c_space;

// Characters that item text and macro bodies never keep.
bool is_line_char(char c) { return c == '\t' || c == '\n' || c == '\r'; }

Macro* find_macro(char name) {
    for (Macro& m : macro_list) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// Appends c, growing the allocation by 500 bytes when it is full (the terminator needs a byte).
bool put(ItemBuffer& buf, char c) {
    if (buf.text.size() + 1 >= buf.capacity) {
        size_t grown = buf.capacity ? buf.capacity + kItemBufferGrowth : kItemBufferFirst;
        if (grown > kItemBufferMax) {
            fatal_error("ITEM TOO LONG, limit is %d bytes after macro expansion", int(kItemBufferMax));
            return false;
        }
        try {
            buf.text.reserve(grown);
        } catch (const std::bad_alloc&) {
            fatal_error("Error reallocing item_buf to %d bytes", int(grown));
            return false;
        }
        buf.capacity = grown;
    }
    buf.text += c;
    return true;
}

// Where the character after a '~' comes from: the item file or a macro body.
struct Source {
    const char** cursor;
    const char* end;
    bool from_file;
};

bool is_token_char(char c) { return !is_c_space(c) && c != '<' && c != '>' && c != ';' && c != '\0'; }

// The buffer ends with "<" and a name of MACRODEFINITION, then blanks (as the lexer reads it).
bool after_definition_keyword(const std::string& t) {
    size_t k = t.size();
    size_t blanks = 0;
    while (k > 0 && is_c_space(t[k - 1])) --k, ++blanks;
    if (blanks == 0) return false;
    const size_t token_end = k;
    while (k > 0 && is_token_char(t[k - 1])) --k;
    if (k == token_end || k == 0) return false;
    const size_t token_start = k;
    while (k > 0 && is_c_space(t[k - 1])) --k;
    if (k == 0 || t[k - 1] != '<') return false;
    std::string token;
    for (size_t i = token_start; i < token_end; ++i) token += core::ascii_upper(t[i]);
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        if (e->number == KW_MACRODEFINITION && token == e->name) return true;
    }
    return false;
}

void warn_expanded_definition(char name) {
    if (g_warned_redefinitions.find(name) != std::string::npos) return;
    g_warned_redefinitions += name;
    diag_print("Macro ~%c was expanded in <md ~%c ...>, so ~%c is not redefined: write <md ~~%c ...> to redefine it",
               name, name, name, name);
}

int copy_char(ItemBuffer& buf, char c, const Source& src, int depth, char top) {
    if (c != '~') {
        if (src.from_file && is_line_char(c)) return kCopyOk;
        if (!put(buf, c)) return kCopyError;
        return (src.from_file && c == ';') ? kCopyItemEnd : kCopyOk;
    }
    if (*src.cursor >= src.end) {
        if (src.from_file) {
            fatal_error("READ ERROR (while expanding macro)");
            return kCopyError;
        }
        // A '~' that ends a body stays as it is.
        return put(buf, '~') ? kCopyOk : kCopyError;
    }
    char n = *(*src.cursor)++;
    if (n == '~') return put(buf, '~') ? kCopyOk : kCopyError;
    if (src.from_file && is_line_char(n)) return put(buf, '~') ? kCopyOk : kCopyError;
    if (src.from_file && n == ';') {
        // The item's end: it must not be swallowed, or the next item would be merged into this one.
        if (!put(buf, '~') || !put(buf, ';')) return kCopyError;
        return kCopyItemEnd;
    }
    n = ascii_lower(n);
    const Macro* m = find_macro(n);
    if (!m) return (put(buf, '~') && put(buf, n)) ? kCopyOk : kCopyError;
    if (depth >= kMacroDepthMax) {
        // A macro that refers to itself, directly or through others, would never end.
        fatal_error("MACRO EXPANSION TOO DEEP <~%c>, limit is %d levels", n, kMacroDepthMax);
        return kCopyError;
    }
    if (depth == 0) {
        top = n;
        if (src.from_file && after_definition_keyword(buf.text)) warn_expanded_definition(n);
    }
    const char* p = m->body.data();
    const Source body{&p, p + m->body.size(), false};
    while (p < body.end) {
        if (++buf.macro_work > kMacroWorkMax) {
            fatal_error("MACRO EXPANSION TOO LONG <~%c>, limit is %d characters of macro bodies per item", top,
                        int(kMacroWorkMax));
            return kCopyError;
        }
        char b = *p++;
        if (copy_char(buf, b, body, depth + 1, top) == kCopyError) return kCopyError;
    }
    return kCopyOk;
}

}  // namespace

bool item_buffer_init(ItemBuffer& buf) {
    buf.text.clear();
    buf.capacity = 0;
    buf.macro_work = 0;
    try {
        buf.text.reserve(kItemBufferFirst);
    } catch (const std::bad_alloc&) {
        return false;
    }
    buf.capacity = kItemBufferFirst;
    return true;
}

void item_buffer_clear(ItemBuffer& buf) {
    buf.text.clear();
    buf.macro_work = 0;
}

void item_buffer_free(ItemBuffer& buf) {
    std::string().swap(buf.text);
    buf.capacity = 0;
}

int define_macro(std::string_view text, bool* delimiter_found) {
    if (delimiter_found) *delimiter_found = false;
    size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    if (text.size() < 2) {
        diag_print("MACRO DEFINITION ERROR");
        return int(text.size());
    }
    char name = ascii_lower(text[1]);

    std::string_view source;  // the body before tab, line feed and carriage return are left out
    size_t taken = text.size();
    if (text.size() == 2) {
        diag_print("MACRO DEFINITION ERROR");
    } else if (is_c_space(text[2])) {
        source = text.substr(3);
    } else {
        size_t close = text.find(text[2], 3);
        if (close != std::string_view::npos) {
            taken = close;
            if (delimiter_found) *delimiter_found = true;
        }
        source = text.substr(3, taken - 3);
    }

    Macro* m = find_macro(name);
    try {
        if (!m) {
            macro_list.push_back(Macro{name, std::string()});
            m = &macro_list.back();
        }
    } catch (const std::bad_alloc&) {
        diag_print("Not enough heap for macros");
        return int(taken);
    }
    m->body.clear();
    try {
        for (char c : source) {
            if (!is_line_char(c)) m->body += c;
        }
    } catch (const std::bad_alloc&) {
        m->body.clear();
        diag_print("Not enough heap for macros");
    }
    return int(taken);
}

int copy_item_char(ItemBuffer& buf, char c, const char** cursor, const char* end) {
    return copy_char(buf, c, Source{cursor, end, true}, 0, 0);
}

void free_macros() {
    std::vector<Macro>().swap(macro_list);
    g_warned_redefinitions.clear();
}

}  // namespace runner
