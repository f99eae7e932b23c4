// Provisional item reader (see items_stub.h).
#include "runner/language/items_stub.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "runner/language/counters.h"
#include "runner/language/expression.h"
#include "runner/language/job_services.h"
#include "runner/language/job_settings.h"
#include "runner/language/keywords.h"
#include "runner/prep/macros.h"
#include "runner/shell/diag.h"
#include "runner/shell/job.h"

namespace runner {
namespace stub {

namespace {

// Plain comparisons keep these tests independent of the locale and defined for negative char
// values, which the <cctype> functions are not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// An optional sign and decimal digits, saturated to int.
int read_number(const char** p, const char* end) {
    // Without digits the result is 0 and *p may still have moved past a sign, so a caller that
    // needs a number must check for a digit first, as read_item_start does.
    const char* s = *p;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
    long long v = 0;
    while (s < end && is_digit(*s)) {
        // Once v reaches INT_MAX it stops growing, but the remaining digits are still skipped so
        // that *p ends behind the whole number.
        if (v < INT_MAX) v = v * 10 + (*s - '0');
        ++s;
    }
    if (v > INT_MAX) v = INT_MAX;
    *p = s;
    // v is at most INT_MAX here, so the negation cannot overflow; the lowest result is -INT_MAX.
    return negative ? int(-v) : int(v);
}

// Keywords that belong to the parameter line (or to scrambling) and are refused in items.
bool parameter_only(int kw) {
    // build_item asks this before it calls branch_keyword, whose default case accepts a keyword it
    // does not handle. A parameter keyword left out of this list would pass through an item
    // silently.
    switch (kw) {
    case KW_SCRAMBLE: case KW_GROUPING: case KW_SCRAMBLESEED: case KW_VARIABLEGROUPING:
    case KW_EXTENDEDPARAMETERS: case KW_ENDOFPARAMETERS:
    case KW_MULTISCRAMBLEG: case KW_MULTISCRAMBLES: case KW_MULTISCRAMBLEI: case KW_MULTISCRAMBLEDOLLARS:
    case KW_MULTISCRAMBLEBACKSLASH: case KW_MULTISCRAMBLEVARIABLEGROUP:
    case KW_AZKIIRESPONSES: case KW_ZILLIONRESPONSES: case KW_VIDEOMODE: case KW_NUMBEROFITEMS:
    case KW_CLOCKUNITS: case KW_INPUTDEVICE: case KW_ZILLIONENTERKEYNAME: case KW_BINARYRESPONSES:
    case KW_ABORTITEMKEYNAME: case KW_INVERTOUTPUT: case KW_REVERTOUTPUTHEX: case KW_REVERTOUTPUT:
        return true;
    default:
        return false;
    }
}

bool equal_nocase(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    // Both strings must end together, otherwise a name would match any longer name that begins
    // with it.
    return a[i] == 0 && i == b.size();
}

int keyword_number_of(const std::string& name) {
    // The table ends at an entry with a null name. The first match wins, and -1 means that the
    // name is no keyword.
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        if (equal_nocase(e->name, name)) return e->number;
    }
    return -1;
}

// A multiway list: condition names (quoted, or a word) each followed by a destination.
bool parse_multiway(const std::string& value, std::vector<MultiwayEntry>* list) {
    // Formatting is removed first so that braces and control words do not become part of a name. p
    // and end point into t, which must not change during the parse.
    std::string t = strip_rtf_formatting(value);
    const char* p = t.c_str();
    const char* end = p + t.size();
    while (p < end && *p == ' ') ++p;
    // Each pass takes one name and its destination: "yes" 100, no 200 with the first name quoted
    // gives two entries. Blanks and commas separate alike, and empty text gives an empty list and
    // true.
    while (p < end) {
        std::string name;
        if (*p == '"') {
            const char* q = static_cast<const char*>(memchr(p + 1, '"', size_t(end - p - 1)));
            if (!q) {
                fatal_error("MultiWayBranch missing closing \"");
                return false;
            }
            // Quotes let a name contain blanks and commas; they are not part of the name
            // themselves.
            name.assign(p + 1, q);
            p = q + 1;
        } else {
            const char* q = p;
            while (q < end && *q != ' ' && *q != ',') ++q;
            name.assign(p, q);
            p = q;
        }
        while (p < end && (*p == ' ' || *p == ',')) ++p;
        if (p >= end) {
            fatal_error("MultiWayBranch missing branch item number");
            return false;
        }
        MultiwayEntry e;
        const char* q = p;
        e.destination = read_number(&q, end);
        while (p < end && (is_digit(*p) || *p == '-')) ++p;
        while (p < end && (*p == ' ' || *p == ',')) ++p;
        // Keywords are tried before buttons, so a button whose name equals a keyword cannot be
        // reached from this list.
        int kw = keyword_number_of(name);
        if (kw >= 0) {
            e.kind = multiway_kind_for_keyword(kw);
            // Kind 0 marks a keyword that is no condition for a multiway list.
            if (e.kind == 0) {
                fatal_error("Error parsing multiwaybranch, branch keyword %s not allowed", name.c_str());
                return false;
            }
        } else {
            e.kind = MULTIWAY_BUTTON;
            e.button = job_services().find_button(name);
            // The button is looked up during the parse, so it has to be among the mapped responses
            // by the time the item is read.
            if (!e.button) {
                fatal_error("Error in multiwaybranch, button \"%s\" not found on mapped responses", name.c_str());
                return false;
            }
        }
        list->push_back(e);
    }
    return true;
}

// A branch, call or counter keyword of an item. False when the job is ending.
bool branch_keyword(int kw, const std::string& value, int ivalue) {
    // True lets build_item go on with the item, false makes it leave its loop. The branch forms
    // collect their values in pb, and the call forms share the code of their branch forms,
    // differing in pb.call.
    Job& j = job();
    BranchState& b = branch_state();
    const char* v = value.c_str();
    const bool diagnostics = job_flag(kFlagBranchDiagnostics);
    PendingBranch pb;
    int a = 0, c = 0, d = 0;
    switch (kw) {
    case KW_BRANCH: case KW_CALL:
    case KW_BRANCHIFCORRECT: case KW_CALLIFCORRECT:
    case KW_BRANCHIFWRONG: case KW_CALLIFWRONG:
    case KW_BRANCHIFNORESPONSE: case KW_CALLIFNORESPONSE:
    case KW_INDEXEDBRANCH: case KW_INDEXEDCALL:
        // Each test pairs the branch keyword with its call form; what remains of this case group
        // is the indexed pair.
        pb.type = (kw == KW_BRANCH || kw == KW_CALL) ? BRANCH_UNCONDITIONAL
                  : (kw == KW_BRANCHIFCORRECT || kw == KW_CALLIFCORRECT) ? BRANCH_IF_CORRECT
                  : (kw == KW_BRANCHIFWRONG || kw == KW_CALLIFWRONG) ? BRANCH_IF_WRONG
                  : (kw == KW_BRANCHIFNORESPONSE || kw == KW_CALLIFNORESPONSE) ? BRANCH_IF_NO_RESPONSE
                  : BRANCH_INDEXED;
        pb.call = kw == KW_CALL || kw == KW_CALLIFCORRECT || kw == KW_CALLIFWRONG || kw == KW_CALLIFNORESPONSE ||
                  kw == KW_INDEXEDCALL;
        pb.destination = ivalue;
        return set_pending_branch(b, pb);
    case KW_BRANCHIFERRORRATEGT: case KW_CALLIFERRORRATEGT:
    case KW_BRANCHIFERRORRATELT:
    case KW_BRANCHIFERRORRATELE: case KW_CALLIFERRORRATELE: {
        const bool gt = kw == KW_BRANCHIFERRORRATEGT || kw == KW_CALLIFERRORRATEGT;
        const bool lt = kw == KW_BRANCHIFERRORRATELT;
        // When branch_refused returns true the text is not scanned, so no message about its
        // numbers is raised either.
        if (branch_refused(b)) return false;
        // A blank in the format matches any run of white space, or none: "10,200" and " 10 , 200"
        // both give threshold 10 and destination 200. Fewer than two numbers is an error.
        if (sscanf(v, " %d , %d", &a, &c) != 2) {
            fatal_error("Invalid error rate and/or branch destination in <%s %s> in item",
                        gt ? "bierGT" : lt ? "bierLR" : "bierLE", v);
            return false;
        }
        pb.type = gt ? BRANCH_IF_ERROR_RATE_GT : lt ? BRANCH_IF_ERROR_RATE_LT : BRANCH_IF_ERROR_RATE_LE;
        pb.call = kw == KW_CALLIFERRORRATEGT || kw == KW_CALLIFERRORRATELE;
        pb.threshold = a;
        pb.destination = c;
        return set_pending_branch(b, pb);
    }
    case KW_BRANCHIFCOUNTERGT: case KW_CALLIFCOUNTERGT:
    case KW_BRANCHIFCOUNTERLE: case KW_CALLIFCOUNTERLE: {
        const bool gt = kw == KW_BRANCHIFCOUNTERGT || kw == KW_CALLIFCOUNTERGT;
        if (branch_refused(b)) return false;
        // The order is counter, threshold, destination: "3, 10, 200" compares counter 3 with 10
        // and goes to item 200.
        if (sscanf(v, " %d , %d , %d", &a, &c, &d) != 3) {
            fatal_error("Invalid counter number and/or value and/or destination in <%s %s> in item",
                        gt ? "bicGT" : "bicLE", v);
            return false;
        }
        pb.type = gt ? BRANCH_IF_COUNTER_GT : BRANCH_IF_COUNTER_LE;
        pb.call = kw == KW_CALLIFCOUNTERGT || kw == KW_CALLIFCOUNTERLE;
        pb.counter = a;
        pb.threshold = c;
        pb.destination = d;
        return set_pending_branch(b, pb);
    }
    case KW_BRANCHIFRANDOMNUMBERLE: case KW_CALLIFRANDOMNUMBERLE: case KW_BRANCHIFRANDOMNUMBERLT: {
        const bool le = kw != KW_BRANCHIFRANDOMNUMBERLT;
        if (branch_refused(b)) return false;
        if (sscanf(v, " %d , %d", &a, &c) != 2) {
            fatal_error("Invalid random number threshold and/or branch destination in <%s %s> in item",
                        le ? "birnLE" : "birnLT", v);
            return false;
        }
        // The diagnostics flag is passed on for the LE forms and is false for the LT form.
        return set_random_branch(b, le, a, c, kw == KW_CALLIFRANDOMNUMBERLE, diagnostics && le);
    }
    case KW_BRANCHIF: case KW_CALLIF: {
        if (branch_refused(b)) return false;
        // The first comma separates the destination from the expression, so later commas stay in
        // the expression. It is checked separately because the %d would succeed on a destination
        // with nothing after it.
        const char* comma = strchr(v, ',');
        if (sscanf(v, " %d", &c) != 1 || !comma) {
            fatal_error("Invalid branch destination in <bi %s> in item", v);
            return false;
        }
        int32_t result = 0;
        // The expression is evaluated while the item is parsed, and the branch receives the
        // result, not the text. Counter changes later in the item therefore do not alter it.
        if (!evaluate_expression(comma + 1, &result)) return false;
        return set_expression_branch(b, result, c, kw == KW_CALLIF, diagnostics);
    }
    case KW_MULTIWAYBRANCH: case KW_MULTIWAYCALL: {
        std::vector<MultiwayEntry> list;
        if (!parse_multiway(value, &list)) return false;
        // list is moved from and must not be used after this call.
        set_multiway_branch(b, std::move(list), kw == KW_MULTIWAYCALL);
        return true;
    }
    case KW_RETURN: {
        // A syntax check accepts the keyword without taking a return position, so j.cursor stays
        // put and the check goes on through the file in order.
        if (j.syntax_check) return true;
        size_t position = 0;
        if (!branch_return(b, &position)) return false;
        // The job cursor is moved once branch_return has succeeded; on failure it keeps its old
        // place.
        j.cursor = position;
        return true;
    }
    case KW_SETCOUNTER: return set_counter_from_text(value);
    case KW_INCREMENTCOUNTER: return counter_increment(ivalue);
    case KW_DECREMENTCOUNTER: return counter_decrement(ivalue);
    case KW_EMITCOUNTER: return counter_emit(value);
    case KW_DECREMENTIFCORRECT: case KW_DECREMENTIFNORESPONSE: case KW_DECREMENTIFWRONG:
    case KW_INCREMENTIFCORRECT: case KW_INCREMENTIFNORESPONSE: case KW_INCREMENTIFWRONG:
        return set_pending_counter_operation(ivalue, kw);
    // A null from find_counter turns into false, so naming an unknown counter stops the item.
    case KW_APPENDCOUNTER: return find_counter(ivalue) != nullptr;
    case KW_COUNTERFRAMEDURATION: {
        int32_t ticks = 0;
        return counter_frame_duration(ivalue, &ticks);
    }
    case KW_SAVECOUNTERS: return save_counters(value, j.chosen_path, j.subject_id);
    case KW_RESTORECOUNTERS: return restore_counters(value, j.chosen_path, j.subject_id);
    default:
        // Keywords without a case above are accepted with no effect.
        return true;
    }
}

}  // namespace

// A single pass copies plain characters and drops braces and control words. A control word leaves
// nothing behind, whatever its parameter: "\b0 text" becomes "text".
std::string strip_rtf_formatting(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    // The -1 for other characters is tested before either digit is used, so it never enters the
    // sum below.
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (i < n) {
        char c = text[i];
        if (c == '{' || c == '}') {
            ++i;
        } else if (c == '\\' && i + 1 < n) {
            char d = text[i + 1];
            if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
                i += 1;
                while (i < n && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
                // The sign and digits are the control word's parameter, and one blank after them
                // is its delimiter. A second blank is kept as text.
                if (i < n && text[i] == '-') ++i;
                while (i < n && is_digit(text[i])) ++i;
                if (i < n && text[i] == ' ') ++i;
            } else if (d == '\'' && i + 3 < n && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
                // Two hex digits make one byte: \'41 gives 4 * 16 + 1 = 65, the letter A.
                out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
                i += 4;
            } else {
                out += d;
                i += 2;
            }
        } else {
            // A backslash that is the last character also arrives here and is copied, because
            // there is no character after it to inspect.
            out += c;
            ++i;
        }
    }
    return out;
}

// Reads an optional mark, written as a character or a keyword, and then the number. "+12" from
// position 0 gives mark '+', cr_indicator 1, number 12 and after 3. pos must not exceed the length
// of text.
int read_item_start(const std::string& text, size_t pos, const std::string& echo, ItemStart* out) {
    *out = ItemStart{};
    const char* start = text.c_str();
    const char* end = start + text.size();
    const char* p = start + pos;
    char mark = 0;
    if (p < end && *p == '<') {
        // The call moves p past the keyword, so the digit test below looks at what follows it. The
        // keyword is turned into its mark character, and one switch then serves both spellings.
        int kw = read_keyword(false, &p, end);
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
            // Any other keyword is an error here; it has to come after the item number.
            fatal_error("Missplaced keyword <%s> at beginning of item", keyword_name(kw));
            return kItemStartError;
        }
    } else if (p < end && strchr("+-^=!~", *p)) {
        mark = *p++;
    }
    // A comment returns before the number is looked for, so it needs none, and *out keeps its
    // default values.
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
    // The digit must follow the mark directly: "+ 12" and "+-12" are refused. The test also
    // matters because read_number would return 0 for missing digits.
    if (p >= end || !is_digit(*p)) {
        fatal_error("Missing Item Number <%s>", echo.c_str());
        return kItemStartError;
    }
    out->number = read_number(&p, end);
    // The position is handed back as an offset, which stays valid if the text is moved to another
    // buffer.
    out->after = size_t(p - start);
    return kItemNumbered;
}

bool preload_media() { return true; }

// Walks the item once, acting on keywords and switches and stepping over quoted text, then decides
// whether the item is queued, skipped or the end of the job.
void build_item() {
    Job& j = job();
    const std::string& text = j.item_buf.text;
    // p and end point into the item buffer, so nothing called from the loop may make that text
    // grow or move.
    const char* p = text.c_str() + j.after_number;
    const char* end = text.c_str() + text.size();
    bool last_frame = false;
    // The call mark of an earlier item is cleared before this item's keywords can set it again.
    branch_state().pending.call = false;
    // The state is tested on each pass because fatal_error cases in the switch leave p where it
    // is; the loop depends on the state having changed to get out.
    while (p < end && *p != ';' && job_state.load() == JOB_BUILD_ITEM) {
        char c = *p;
        if (c == '"') {
            const char* q = static_cast<const char*>(memchr(p + 1, '"', size_t(end - p - 1)));
            if (!q) {
                fatal_error("INCOMPLETE ITEM");
                break;
            }
            // Quoted text is jumped over whole, so a semicolon, a < or a switch letter inside it
            // has no effect.
            p = q + 1;
            continue;
        }
        if (c == '<') {
            std::string value;
            int ivalue = 0;
            int kw = read_keyword(false, &p, end, &value, &ivalue);
            if (kw < 0) {
                set_job_state(JOB_TERMINATE);
                break;
            }
            // This has to come before the dispatch below, where branch_keyword would accept such a
            // keyword without a message.
            if (parameter_only(kw)) {
                fatal_error("Missplaced parameter keyword <%s> in item", keyword_name(kw));
                break;
            }
            if (kw == KW_LASTFRAME) last_frame = true;
            else if (kw == KW_SKIPDISPLAY) j.skip_display = true;
            else if (kw == KW_MACRODEFINITION) define_macro(value);
            else if (!branch_keyword(kw, value, ivalue)) break;
            // read_keyword has already moved p past the keyword, so the switch on c must not run
            // for it.
            continue;
        }
        switch (upper(c)) {
        case 'L':
            last_frame = true;
            ++p;
            break;
        case 'M': {
            bool found = false;
            int n = define_macro(std::string_view(p, size_t(end - p)), &found);
            // A count of 0 or less still moves p by one, otherwise the loop would meet the same M
            // again without end.
            p += n > 0 ? n : 1;
            // When define_macro reports found, one more character is stepped over, unless the text
            // ends there.
            if (n > 0 && found && p < end) ++p;
            break;
        }
        case 'F': {
            // F, the feedback type, a delimiter, the text, the delimiter.
            if (end - p < 3) {
                // Fewer than three characters cannot hold the switch, the type and a delimiter, so
                // the rest is taken and p[2] is never read past the end.
                p = end;
                break;
            }
            char delim = p[2];
            // The text runs to the next copy of the delimiter, so in FC"Good; next" the semicolon
            // does not end the item. Without a closing delimiter the rest of the item is taken.
            const char* q = static_cast<const char*>(memchr(p + 3, delim, size_t(end - p - 3)));
            p = q ? q + 1 : end;
            break;
        }
        case '?': {
            ++p;
            // "?1,200" gives type 1 and destination 200; without the comma the destination is 0.
            // The type is the number as written.
            int type = read_number(&p, end);
            int dest = 0;
            if (p < end && *p == ',') {
                ++p;
                dest = read_number(&p, end);
            }
            PendingBranch pb;
            pb.type = type;
            pb.destination = dest;
            // Returning here skips the state changes at the end of the function.
            if (!set_pending_branch(branch_state(), pb)) return;
            break;
        }
        case '{':
            fatal_error("{} VM commands found, missmatched quotes maybe?");
            break;
        case 'I':
            fatal_error("I switch not supported in Stimora");
            break;
        case 'Q':
            fatal_error("Q switch not supported in Stimora");
            break;
        default:
            // Blanks, frame separators and the other switch characters are passed over one at a
            // time.
            ++p;
            break;
        }
    }
    // A state set during the loop must stand: going on could replace JOB_TERMINATE with
    // JOB_NEXT_ITEM or queue an item that failed.
    if (job_state.load() != JOB_BUILD_ITEM) return;

    // Only white space after the item in the file: its last frame is the last of the job.
    bool rest_blank = true;
    // The search starts at the end of this item and stops at the first byte that is not white
    // space. An item that ends exactly at the end of the file counts as the last.
    for (size_t k = j.item_end; k < j.file.size(); ++k) {
        if (!is_white(j.file.bytes[k])) {
            rest_blank = false;
            break;
        }
    }
    if (rest_blank) {
        last_frame = true;
        j.last_item.store(true);
    }

    if (j.syntax_check || j.skip_display) {
        // An item that is not shown is never queued, so its pending counter operations are cleared
        // here, before the state moves on.
        if (!clear_pending_counter_operations()) return;
        if (j.syntax_check && last_frame) j.end_reached = true;
        // A skipped item can still end the job: with the last frame mark the state becomes
        // JOB_TERMINATE, otherwise the next item is read. end_reached is set in a syntax check
        // alone.
        set_job_state(last_frame ? JOB_TERMINATE : JOB_NEXT_ITEM);
        return;
    }
    // The hook is told whether this item ends the job. On success the state is left as the hook
    // call left it.
    if (!job_hooks().queue_item(last_frame)) {
        set_job_state(JOB_TERMINATE);
        return;
    }
}

}  // namespace stub
}  // namespace runner
