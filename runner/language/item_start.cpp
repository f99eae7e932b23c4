// The start of an item (its mark and number) and the feedback texts (see items.h).
#include <cctype>
#include <cstring>

#include "runner/language/items_internal.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

using namespace items_internal;

namespace {

// Longest feedback text.
constexpr size_t kFeedbackMax = 150;

}  // namespace

// Takes the mark from a keyword in angle brackets or from a single symbol, then leaves the digits
// to read_number. A comment item returns before any number is looked for. No blanks are skipped
// between mark and number. For "+12 x" at pos 0, mark is '+', number is 12 and after is 3, the
// offset just past the last digit.
int read_item_start(const std::string& text, size_t pos, const std::string& echo, ItemStart* out) {
    *out = ItemStart{};
    g_item.continues = false;  // a new item
    size_t p = pos;
    char mark = 0;
    if (at(text, p) == '<') {
        int kw = lex_keyword(false, text, &p, nullptr, nullptr);
        switch (kw) {
        case -1:
            set_job_state(JOB_TERMINATE);
            return kItemStartError;
        case KW_CRPOSITIVE: mark = '+'; break;
        case KW_CRNEGATIVE: mark = '-'; break;
        case KW_CRNORESPONSE: mark = '^'; break;
        case KW_CRANYRESPONSE: mark = '='; break;
        case KW_REM: mark = '!'; break;
        case KW_SKIPDISPLAY: mark = '~'; break;
        default:
            fatal_error("Missplaced keyword <%s> at beginning of item", keyword_name(kw));
            return kItemStartError;
        }
    } else if (p < text.size() && strchr("+-^=!~", text[p]) && text[p] != '\0') {
        // strchr also matches the terminating null of its list, so the separate '\0' test keeps a
        // null character in the text from being taken as a mark.
        mark = text[p++];
    }
    if (mark == '!') return kItemComment;
    out->mark = mark;
    switch (mark) {
    case '+': out->cr_indicator = 1; break;
    case '-': out->cr_indicator = 2; break;
    case '^': out->cr_indicator = 3; break;
    case '=': out->cr_indicator = 4; break;
    case '~': out->skip_display = true; break;
    default: break;
    }
    if (!is_ascii_digit(at(text, p))) {
        fatal_error("Missing Item Number <%.*s>", int(echo.size() < kEchoMax ? echo.size() : kEchoMax), echo.c_str());
        return kItemStartError;
    }
    int32_t number = 0;
    // At p == 0 this wraps to the largest size_t, and the + 1 inside read_number brings it back to
    // 0.
    size_t q = p - 1;  // read_number starts after the position it is given
    read_number(text, &q, &number);
    out->number = number;
    out->after = q + 1;
    return kItemNumbered;
}

// With target 0 the text itself gives the type and then the delimiter; otherwise only a leading
// quote opens a text. Returns the offset after what was consumed, or -1 on error. For C"Good-d500"
// the text is Good, the duration becomes 500 and 12 is returned.
int set_feedback_text(char target, const std::string& text) {
    JobSettings& s = job_settings();
    size_t i = 0;
    char delim = ' ';
    char type = target;
    if (!target) {
        type = ascii_upper(at(text, 0));
        if (type != 'C' && type != 'W' && type != 'T') {
            fatal_error("INVALID FEEDBACK TYPE");
            return -1;
        }
        delim = at(text, 1);
        i = text.size() >= 2 ? 2 : text.size();
    } else if (at(text, 0) == '"') {
        delim = '"';
        i = 1;
    }
    std::string copied;
    // A blank or null delimiter means there is no text to read, so the stored feedback and options
    // stay as they are.
    if (!is_c_space(delim) && delim != '\0') {
        while (i < text.size() && text[i] != delim) {
            // A '-' inside the text starts an option wherever it stands, so it is never copied as
            // a character.
            if (text[i] == '-') {
                const char option = char(std::tolower(static_cast<unsigned char>(at(text, i + 1))));
                if (option != 'd' && option != 'l') {
                    fatal_error("INVALID FEEDBACK PARAMETER");
                    return -1;
                }
                i += 2;
                size_t k = i;
                int32_t v = 0;
                // scan_int leaves i alone when it finds no digits; k is then the place to resume,
                // past a lone sign, and the option becomes 0.
                if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
                if (scan_int(text, &i, &v)) {
                    if (option == 'd' && v < 0) {
                        fatal_error("Invalid value %d for <%s>, must be 0 or more", v, keyword_name(KW_FEEDBACKDURATION));
                        return -1;
                    }
                    // Options are stored as soon as they are read, the text only after the whole
                    // loop has succeeded.
                    if (option == 'd') s.feedback_duration = v;
                    else s.feedback_line = v;
                } else {
                    i = k;
                    if (option == 'd') s.feedback_duration = 0;
                    else s.feedback_line = 0;
                }
                continue;
            }
            copied += text[i++];
            if (copied.size() >= kFeedbackMax) {
                fatal_error("Feedback too long, limit %d", int(kFeedbackMax));
                return -1;
            }
        }
        if (i < text.size()) ++i;  // the closing delimiter
    }
    // An empty text keeps the previous feedback, so options can be changed alone.
    if (!copied.empty()) {
        std::string* dest = type == 'C' ? &s.correct_feedback : type == 'W' ? &s.wrong_feedback : &s.too_late_feedback;
        *dest = copied;
    }
    return int(i);
}

}  // namespace runner
