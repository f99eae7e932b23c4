// stimora-monitor's logic.
#include "monitor/peer.h"

#include <cstdio>
#include <cstring>

namespace monitor {

namespace {

constexpr char kEsc = '\033';

struct Tag {
    const char* text;
    Kind kind;
};
// None of these tags is the start of another, so their order does not matter. Each is a whole
// message in itself and is accepted without waiting for what follows.
const Tag kFixedTags[] = {
    {"<clear>", Kind::Clear}, {"<flash>", Kind::Flash}, {"<endflash>", Kind::EndFlash}, {"<bell>", Kind::Bell}};
const char* const kLineTag = "<op>";
const char* const kQuestionTag = "<ntn>";
const char* const kQuestionEnd = "(Y/N)?";
// The utility's test packets come unframed and unterminated, each beginning with this.
const char* const kTestPacket = "Packet from ";

// A string shorter than the prefix compares unequal, so a tag that has only partly arrived does
// not match.
bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The message of a piece (the bytes after an ESC, up to the next one). complete: the next ESC
// came, or the stream is idle. False when the piece is not complete yet.
bool piece_message(const std::string& piece, bool complete, Message* m) {
    for (const Tag& t : kFixedTags) {
        if (starts_with(piece, t.text)) {
            m->kind = t.kind;
            m->text = piece.substr(std::strlen(t.text));
            return true;
        }
    }
    if (starts_with(piece, kQuestionTag)) {
        // The closing mark lets a question through as soon as it has arrived, without waiting for
        // the next ESC or the idle gap.
        if (!complete && !ends_with(piece, kQuestionEnd)) return false;
        m->kind = Kind::Question;
        m->text = piece.substr(std::strlen(kQuestionTag));
        return true;
    }
    // A line has no end mark, and a start such as "<fla" may still grow into a tag, so both wait.
    // If "<fla" is still all there is when the piece is complete, it becomes Unknown.
    if (!complete) return false;
    if (starts_with(piece, kLineTag)) {
        m->kind = Kind::Line;
        m->text = piece.substr(std::strlen(kLineTag));
    } else {
        m->kind = Kind::Unknown;
        m->text = piece;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "\e", "\xNN" and "\\" in a raw entry.
bool unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // A backslash as the last character has nothing to escape and makes the entry bad.
        if (i + 1 >= text.size()) return false;
        const char c = text[++i];
        if (c == 'e') *out += kEsc;
        else if (c == '\\') *out += '\\';
        else if (c == 'x' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            *out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // i stands on the x and both digits have been used, so the loop must go on after them.
            // For \x1B the byte is 1 * 16 + 11 = 27, the ESC itself.
            i += 2;
        } else return false;
    }
    return true;
}

}  // namespace

std::vector<Message> take_messages(std::string* buffer, bool idle) {
    std::vector<Message> out;
    std::string& b = *buffer;
    // The size limit forces out a piece that never ends, so the buffer cannot keep growing between
    // calls.
    const bool flush = idle || b.size() > kPendingMax;
    size_t at = 0;
    while (at < b.size()) {
        // When b[at] is the ESC that opens this piece, the search starts one further on, or it
        // would find that same one.
        size_t next = b.find(kEsc, b[at] == kEsc ? at + 1 : at);
        const bool last = next == std::string::npos;
        if (last) next = b.size();
        Message m;
        if (b[at] != kEsc) {
            // More of this text may still be on its way, so it stays in the buffer until an ESC,
            // the idle gap or the size limit ends it.
            if (last && !flush) break;
            // Test packets sent in quick succession arrive run together: one message each.
            const std::string run = b.substr(at, next - at);
            size_t from = 0;
            // The search starts at 1 so that a packet at the very start is not cut off as an empty
            // message. "Packet from APacket from B" is cut at 13, and the last part becomes the
            // message added below.
            for (size_t cut = run.find(kTestPacket, 1); cut != std::string::npos; cut = run.find(kTestPacket, cut + 1)) {
                out.push_back({Kind::Unframed, run.substr(from, cut - from)});
                from = cut;
            }
            m.kind = Kind::Unframed;
            m.text = run.substr(from);
        } else if (!piece_message(b.substr(at + 1, next - at - 1), !last || flush, &m)) {
            break;
        }
        out.push_back(std::move(m));
        at = next;
    }
    // Only finished pieces are removed. An unfinished one stays with its ESC and is read again
    // from its start when more bytes have come.
    b.erase(0, at);
    return out;
}

std::string display_text(const Message& m) {
    std::string text;
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative, count as
    // control characters and break UTF-8 text.
    for (unsigned char c : m.text) {
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        } else {
            text += char(c);
        }
    }
    switch (m.kind) {
    case Kind::Line: return text;
    case Kind::Clear: return "---- the list was cleared ----";
    case Kind::Flash: return "*** FLASH: the experimenter is wanted ***";
    case Kind::EndFlash: return "*** flash ends ***";
    case Kind::Bell: return "*** BELL ***";
    case Kind::Question: return "? " + text;
    case Kind::Unframed: return "(unframed) " + text;
    // The ESC was taken off when the piece was cut out, so it is written back in visible form.
    case Kind::Unknown: return "(unknown message) \\x1B" + text;
    }
    return text;
}

bool parse_script(const std::string& text, std::vector<ScriptEntry>* out, std::string* error) {
    out->clear();
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so errors give the line number an
        // editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        ScriptEntry e;
        if (line == "close") {
            e.action = ScriptEntry::Close;
        } else if (line.rfind("raw ", 0) == 0) {
            // Blanks at the end of the line are already gone, so a raw entry that must end in one
            // has to write it as \x20.
            if (!unescape(line.substr(4), &e.bytes)) {
                *error = "line " + std::to_string(number) + ": a bad escape in \"" + line + "\"";
                return false;
            }
        } else {
            // Each character counts as one typed answer, and all of them go into a single entry:
            // "ny" becomes a negative and then a positive answer, sent together for one question.
            // A blank between them is an error.
            for (char c : line) {
                int a = keyboard_answer(std::string(1, c));
                if (a == 0) {
                    *error = "line " + std::to_string(number) + ": \"" + line +
                             "\" is not y, n, a run of them, raw TEXT or close";
                    return false;
                }
                e.bytes += answer_bytes(a);
            }
        }
        out->push_back(std::move(e));
    }
    return true;
}

int keyboard_answer(const std::string& line) {
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return 0;
    size_t last = line.find_last_not_of(" \t\r\n");
    // Exactly one character may remain between the blanks, so "yes" is refused, while "y" with a
    // carriage return after it passes.
    if (last != first) return 0;
    switch (line[first]) {
    case 'y': case 'Y': case '+': case '=': return 1;
    case 'n': case 'N': case '-': return -1;
    default: return 0;
    }
}

// 0 would come out as the negative answer, so callers must sort out a 0 from keyboard_answer
// first, as typed and parse_script do.
std::string answer_bytes(int answer) { return answer > 0 ? "\033<ntnaff>" : "\033<ntnneg>"; }

}  // namespace monitor
