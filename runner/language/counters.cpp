/*
 * Keeps the numbered counters and the one pending branch of the running job, and decides from them
 * and the last response which item runs next. While an item is read, its keywords set counters at
 * once or leave a pending operation or a pending branch. Later apply_pending_counter_operations
 * settles the operations, and evaluate_pending_branch tests the branch through decide_branch and
 * tells the caller to run the item, skip it or jump. A taken branch stays pending across skipped
 * items until its destination is met. A call also stores a position that branch_return hands back
 * once. Counters can be written to a text file per subject and read back.
 */
#include "runner/language/counters.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>

#include "core/random.h"
#include "platform/platform.h"
#include "core/text_chars.h"
#include "runner/language/expression.h"
#include "runner/base/keywords.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// Shared by all functions here. Pointers to counters stay valid while counters are added, but not
// after counters_clear.
CounterStore g_counters;
BranchState g_branch;

// Longest piece of item text quoted in a message (the formatted message is cut anyway).
constexpr int kQuoteMax = 255;

// Gives the int that a %.*s format needs, since a string_view need not end in a null character.
int quote_len(std::string_view s) { return int(s.size() < size_t(kQuoteMax) ? s.size() : kQuoteMax); }

using core::ascii_lower;
using core::is_ascii_digit;
using core::is_c_space;

// A reader with the matching rules of the blank-tolerant scan formats (" %d , %d"): a blank in
// the format skips any white space, %d skips white space and reads an optionally signed decimal
// number (accumulated modulo 2^32), other characters must match exactly.
struct Scan {
    // The position never passes the end of the text. A failed integer may have skipped blanks but
    // leaves a sign unread; a failed literal moves nothing.
    std::string_view s;
    size_t pos = 0;

    void blanks() {
        while (pos < s.size() && is_c_space(s[pos])) ++pos;
    }
    bool integer(int32_t* v) {
        blanks();
        size_t p = pos;
        bool negative = false;
        // Consumes the sign and notes whether it was a minus.
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
        // A sign without a digit after it is no number, and neither pos nor the output changes for
        // it.
        if (p >= s.size() || !is_ascii_digit(s[p])) return false;
        // Unsigned arithmetic makes overflow well defined: 4294967297 reads as 1, and "-12"
        // becomes 0 - 12, which converts to -12.
        uint32_t u = 0;
        while (p < s.size() && is_ascii_digit(s[p])) u = u * 10u + unsigned(s[p++] - '0');
        *v = int32_t(negative ? 0u - u : u);
        pos = p;
        return true;
    }
    bool literal(std::string_view w) {
        if (s.size() - pos < w.size() || s.substr(pos, w.size()) != w) return false;
        pos += w.size();
        return true;
    }
};

std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The result points into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
    return s;
}

// ---- paths (item files written on Windows use backslashes)

std::string with_slashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// The folder part including its final '/', or empty.
std::string folder_of(std::string_view path) {
    const std::string p = with_slashes(path);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string file_part(std::string_view path) {
    const std::string p = with_slashes(path);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Expects forward slashes, as with_slashes leaves them. A drive letter with a colon is enough, so
// "C:items" counts as absolute too.
bool is_absolute(std::string_view p) {
    return (!p.empty() && p[0] == '/') ||
           (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')));
}

// Cuts the extension of the last path component only ("C:/exp.v2/items" keeps its name; "." and
// ".." are not names with an extension).
void cut_extension(std::string* path) {
    // Only '/' separates components here, so the path must have gone through with_slashes first.
    const size_t start = path->rfind('/') == std::string::npos ? 0 : path->rfind('/') + 1;
    const std::string_view last = std::string_view(*path).substr(start);
    if (last.find_first_not_of('.') == std::string_view::npos) return;
    const size_t dot = last.rfind('.');
    // A dot in front of the name is kept: ".items" stays whole, while "items.v2.rtf" loses only
    // ".rtf".
    if (dot != std::string_view::npos && dot > 0) path->resize(start + dot);
}

bool read_file(const std::string& name, std::string* text) {
    return platform::read_all(platform::files(), name, text) == 0;
}

// Declared early so that the attribute can have the compiler check the arguments against the
// format.
void note_if(bool diagnostics, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace

// ---------------------------------------------------------------------------------------------
// Counters

CounterStore& counter_store() { return g_counters; }

// Pending operations vanish with their counters, and pointers obtained earlier become invalid.
void counters_clear() { g_counters.counters.clear(); }

// Gives null without a message, for callers to whom a missing counter is no error.
Counter* find_counter_quiet(int32_t number) {
    for (Counter& c : g_counters.counters)
        if (c.number == number) return &c;
    return nullptr;
}

// For uses that need an existing counter: a missing one is reported here, so callers only pass the
// failure on.
Counter* find_counter(int32_t number) {
    Counter* c = find_counter_quiet(number);
    if (!c) fatal_error("Use of uninitialized counter %d, <set> must be used first", number);
    return c;
}

// A new counter starts at value 0 with no pending operation. Numbers stay unique because the
// search comes before the insertion.
Counter* find_or_create_counter(int32_t number) {
    if (Counter* c = find_counter_quiet(number)) return c;
    try {
        g_counters.counters.push_back(Counter{number, 0, 0});
    } catch (const std::bad_alloc&) {
        fatal_error("Error building counter table for counter %d", number);
        return nullptr;
    }
    return &g_counters.counters.back();
}

bool counter_set(int32_t number, int32_t value) {
    Counter* c = find_or_create_counter(number);
    if (!c) return false;
    c->value = value;
    return true;
}

bool counter_increment(int32_t number) {
    Counter* c = find_counter(number);
    if (!c) return false;
    // Goes through unsigned because signed overflow is undefined; 2147483647 wraps to -2147483648.
    c->value = int32_t(uint32_t(c->value) + 1u);
    return true;
}

bool counter_decrement(int32_t number) {
    Counter* c = find_counter(number);
    if (!c) return false;
    // Wraps the other way: -2147483648 becomes 2147483647.
    c->value = int32_t(uint32_t(c->value) - 1u);
    return true;
}

// Tries four forms in turn, each with a fresh reader at the start of the text, and the first that
// fits wins. The first three begin with a number and the last with "c" or "counter", so that one
// cannot be mistaken for the others. "5, 3" sets counter 5 to 3, and "5, c3" copies counter 3 into
// counter 5.
bool set_counter_from_text(std::string_view value) {
    // All forms read this lower-case copy, which makes the words case-blind; the error message
    // shows it as well.
    const std::string v = lower_text(value);
    const ResponseState& rs = response_state();
    int32_t number = 0, n2 = 0;

    // " %d , %d"
    {
        Scan s{v};
        // The comma operator lets blanks(), which returns nothing, stand inside the condition.
        if (s.integer(&number) && (s.blanks(), s.literal(",")) && s.integer(&n2))
            return counter_set(number, n2);
    }
    // A counter number, then one of the response figures anywhere in the text.
    {
        Scan s{v};
        if (s.integer(&number)) {
            // The word may stand anywhere after or around the number, so no comma is required in
            // this form.
            if (v.find("lastrt") != std::string::npos) return counter_set(number, rt_magnitude(rs.last_rt));
            if (v.find("lastxt") != std::string::npos) return counter_set(number, rt_signed(rs.last_rt));
            if (v.find("errorrate") != std::string::npos) return counter_set(number, error_rate(rs, 0));
        }
    }
    // " %d , counter%d" or " %d , c%d"
    {
        Scan s{v};
        if (s.integer(&number) && (s.blanks(), s.literal(","))) {
            s.blanks();
            // "counter" must be tried before "c": on "counter3" the short word would match first
            // and leave "ounter3", where no number can be read.
            if ((s.literal("counter") || s.literal("c")) && s.integer(&n2)) {
                // The target is created before the source is looked up. With counter 9 missing,
                // "5, c9" fails but leaves counter 5 in the store, with value 0 if it is new.
                Counter* target = find_or_create_counter(number);
                if (!target) return false;
                const Counter* source = find_counter(n2);
                if (!source) return false;
                target->value = source->value;
                return true;
            }
        }
    }
    // " counter%d = expression" or " c%d = expression"
    {
        // Only the first '=' matters, and everything after it goes to the expression.
        const size_t eq = v.find('=');
        Scan s{v};
        s.blanks();
        if (eq != std::string::npos && (s.literal("counter") || s.literal("c")) && s.integer(&number)) {
            // Created before the expression is evaluated, so a failed evaluation still leaves a
            // new counter at 0.
            Counter* target = find_or_create_counter(number);
            if (!target) return false;
            int32_t result = 0;
            if (!evaluate_expression(std::string_view(v).substr(eq + 1), &result)) return false;
            // Counters never move in the deque, so target is still valid here.
            target->value = result;
            return true;
        }
    }
    fatal_error("Invalid counter number and/or value in <set %.*s> in item", quote_len(v), v.data());
    return false;
}

bool counter_emit(std::string_view value) {
    Scan s{value};
    int32_t number = 0;
    // A text that begins with a number is taken as a counter number and the rest is ignored: "3
    // left" shows counter 3. Any other text is shown as it stands.
    if (s.integer(&number)) {
        const Counter* c = find_counter(number);
        if (!c) return false;
        diag_note("Counter %d has value %d", number, c->value);
        return true;
    }
    diag_note("%.*s", quote_len(value), value.data());
    return true;
}

// The text is left alone when the counter does not exist.
bool counter_append(int32_t number, std::string* text) {
    const Counter* c = find_counter(number);
    if (!c) return false;
    *text += std::to_string(c->value);
    return true;
}

bool counter_frame_duration(int32_t number, int32_t* ticks) {
    const Counter* c = find_counter(number);
    if (!c) return false;
    // A frame has to last at least one tick, so 0 and negative values are refused and ticks stays
    // unset.
    if (c->value < 1) {
        fatal_error("Counter %d value %d <= 0, cannot use as frame duration", number, c->value);
        return false;
    }
    *ticks = c->value;
    return true;
}

// The counter must exist already. Its value does not change here; the keyword number is kept until
// run_pending_operations meets it.
bool set_pending_counter_operation(int32_t number, int keyword) {
    Counter* c = find_counter(number);
    if (!c) return false;
    // Zero stands for no operation, which requires every keyword stored here to have a nonzero
    // number.
    if (c->pending != 0) {
        fatal_error("Multiple pending operations per counter not allowed\n  %s and %s are both used for counter %d",
                    keyword_name(keyword), keyword_name(c->pending), number);
        return false;
    }
    c->pending = keyword;
    return true;
}

namespace {

// Applies (or, when apply is false, only checks) and clears every pending operation.
bool run_pending_operations(bool apply, double rt, double timeout) {
    // One unknown operation does not stop the loop, so the remaining counters are still handled
    // and cleared; only the first unknown one is reported.
    bool ok = true;
    for (Counter& c : g_counters.counters) {
        if (c.pending == 0) continue;
        int change = 0;
        bool acts = false;
        switch (c.pending) {
        case KW_DECREMENTIFCORRECT: change = -1; acts = rt > 0; break;
        // No response is recorded as exactly minus the timeout. With a timeout of 4000, rt 640 is
        // correct, -812 is wrong, and -4000 is both wrong and no response. An rt of 0 is neither
        // correct nor wrong here, unlike in decide_branch.
        case KW_DECREMENTIFNORESPONSE: change = -1; acts = rt == -timeout; break;
        case KW_DECREMENTIFWRONG: change = -1; acts = rt < 0; break;  // no response counts too
        case KW_INCREMENTIFCORRECT: change = 1; acts = rt > 0; break;
        case KW_INCREMENTIFNORESPONSE: change = 1; acts = rt == -timeout; break;
        case KW_INCREMENTIFWRONG: change = 1; acts = rt < 0; break;
        default:
            if (ok) fatal_error("Unknown counter operation %d <%s>", c.pending, keyword_name(c.pending));
            ok = false;
            break;
        }
        // Adding -1 as an unsigned number subtracts 1 modulo 2^32, so both directions wrap without
        // undefined overflow.
        if (apply && acts) c.value = int32_t(uint32_t(c.value) + uint32_t(change));
        // Cleared even when the condition did not hold, so an operation applies to one response
        // only and the next item may set a new one.
        c.pending = 0;
    }
    return ok;
}

}  // namespace

bool apply_pending_counter_operations(double rt, double timeout) {
    return run_pending_operations(true, rt, timeout);
}

// The two times are placeholders, as nothing is applied; an unknown operation still gives false.
bool clear_pending_counter_operations() { return run_pending_operations(false, 0.0, 0.0); }

// ---------------------------------------------------------------------------------------------
// Counter files

std::string file_safe_subject_id(std::string_view subject_id) {
    // Works byte by byte and keeps the length, so a character of several bytes becomes several
    // underscores. "S 01/../x" turns into "S_01____x".
    std::string out(subject_id);
    for (char& c : out) {
        const bool keep = core::is_ascii_letter(c) || is_ascii_digit(c) || c == '-' ||
                          c == '_' || c == '.';
        if (!keep) c = '_';
    }
    // No ".." (nor longer runs of dots).
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        // The whole run is replaced, not just its second dot: "a...b" becomes "a___b", while the
        // single dot in "7.2" stays.
        if (out[i] == '.' && out[i + 1] == '.') {
            size_t j = i;
            while (j < out.size() && out[j] == '.') out[j++] = '_';
        }
    }
    if (out != subject_id)
        diag_print("Subject ID <%.*s> is written as <%s> in file names", quote_len(subject_id), subject_id.data(),
                   out.c_str());
    return out;
}

// With item file "C:\exp\items.rtf" and subject 7, an empty value gives "C:/exp/items_7.txt" and
// the value "cnt.dat" gives "C:/exp/cnt_7.txt". Saving and restoring both build the name here, so
// the same arguments lead to the same file.
std::string counter_file_name(std::string_view value, std::string_view item_file, std::string_view subject_id) {
    const std::string_view v = trim(value);
    std::string name;
    if (v.empty()) {
        name = with_slashes(item_file);
    } else {
        name = with_slashes(v);
        if (!is_absolute(name)) name = folder_of(item_file) + name;
    }
    // Cut before the subject ID is added; afterwards a dot inside the ID could be taken for the
    // start of an extension.
    cut_extension(&name);
    return name + "_" + file_safe_subject_id(subject_id) + ".txt";
}

std::string counters_file_text() {
    std::string text;
    // Two numbers of at most 11 characters, a blank, a newline and the final null need 25 bytes.
    char line[32];
    // One "number value" line per counter, the form counters_read_text expects; pending operations
    // are not written.
    for (const Counter& c : g_counters.counters) {
        std::snprintf(line, sizeof line, "%d %d\n", c.number, c.value);
        text += line;
    }
    return text;
}

// Sets the counters named in the text and creates those that are missing; counters the text does
// not name keep their values.
bool counters_read_text(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; start then ends up past the size and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        Scan s{text.substr(start, end - start)};
        int32_t number = 0, value = 0;
        // The first line without two numbers, a blank one included, ends the reading without an
        // error, and the lines set before it stay in effect.
        if (!s.integer(&number) || !s.integer(&value)) break;
        Counter* c = find_or_create_counter(number);
        if (!c) return false;
        c->value = value;
        start = end + 1;
    }
    return true;
}

bool save_counters(std::string_view value, std::string_view item_file, std::string_view subject_id) {
    const std::string name = counter_file_name(value, item_file, subject_id);
    platform::Files& files = platform::files();
    platform::File f;
    if (files.open(name, platform::FileMode::Write, &f) != 0) {
        fatal_error("Cannot open counter output file <%s>", name.c_str());
        return false;
    }
    const std::string text = counters_file_text();
    // The file is closed even after a failed write, and both results count, since a write error
    // may show up only on closing.
    const bool written = files.write(f, text.data(), text.size()) == 0;
    const bool closed = files.close(&f) == 0;
    if (!written || !closed) {
        fatal_error("Cannot write counter output file <%s>", name.c_str());
        return false;
    }
    return true;
}

bool restore_counters(std::string_view value, std::string_view item_file, std::string_view subject_id) {
    const std::string name = counter_file_name(value, item_file, subject_id);
    std::string text;
    // If the file is not at the full name, the same file name is tried beside the item file. For
    // "D:/old/cnt" and subject 7 that is cnt_7.txt in the item file's folder, which helps when the
    // folder named in the item does not exist on this machine.
    if (!read_file(name, &text) && !read_file(folder_of(item_file) + file_part(name), &text)) {
        fatal_error("Cannot open counter input file <%s>", name.c_str());
        return false;
    }
    return counters_read_text(text);
}

// ---------------------------------------------------------------------------------------------
// Branching

namespace {

void note_if(bool diagnostics, const char* format, ...) {
    if (!diagnostics) return;
    // Longer notes are cut to this size by vsnprintf.
    char text[kDiagNoteMax + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Passed through "%s" so that a percent sign in the finished text is not read as a format
    // again.
    diag_note("%s", text);
}

}  // namespace

BranchState& branch_state() { return g_branch; }

// Besides the pending branch this drops the multiway list and the stored return address, so a
// later return fails until a new call is taken.
void branch_state_reset() { g_branch = BranchState{}; }

// A pending multiway branch is no obstacle: a later branch keyword simply replaces it.
bool branch_refused(const BranchState& b) {
    if (b.pending.type == BRANCH_NONE || b.pending.type == BRANCH_MULTIWAY) return false;
    fatal_error("Multiple branches per item not allowed, use <mwb> instead");
    return true;
}

bool set_pending_branch(BranchState& b, const PendingBranch& branch) {
    if (branch_refused(b)) return false;
    b.pending = branch;
    b.used = true;
    return true;
}

// Does not ask branch_refused, so it replaces whatever was pending, an earlier multiway list
// included. The pending branch is rebuilt from its defaults so that no old destination or
// threshold remains.
void set_multiway_branch(BranchState& b, std::vector<MultiwayEntry> list, bool call) {
    b.multiway = std::move(list);
    b.pending = PendingBranch{};
    b.pending.type = BRANCH_MULTIWAY;
    b.pending.call = call;
    b.used = true;
}

int multiway_kind_for_keyword(int keyword) {
    switch (keyword) {
    case KW_BRANCH: case KW_CALL: return MULTIWAY_UNCONDITIONAL;
    case KW_BRANCHIFCORRECT: case KW_CALLIFCORRECT: return MULTIWAY_CORRECT;
    case KW_BRANCHIFWRONG: case KW_CALLIFWRONG: return MULTIWAY_WRONG;
    case KW_BRANCHIFNORESPONSE: case KW_CALLIFNORESPONSE: return MULTIWAY_NO_RESPONSE;
    // parse_multiway takes 0 as not allowed, so no valid kind may have that value.
    default: return 0;
    }
}

// A random branch that is not taken leaves no branch pending, so a later branch keyword of the
// same item is then accepted (it would be refused after a taken draw).
bool set_random_branch(BranchState& b, bool less_equal, int32_t threshold, int32_t destination, bool call,
                       bool diagnostics) {
    if (branch_refused(b)) return false;
    // Set even when the draw fails, so used tells that a branch keyword was read, not that a
    // branch is pending.
    b.used = true;
    const int32_t r = core::random31() % 1000;
    // The two forms differ only at equality: with threshold 500 and r 500, LE is taken and LT is
    // not.
    const bool taken = less_equal ? threshold >= r : r < threshold;
    if (less_equal)
        note_if(diagnostics, "BranchIfRandomNumberLE (%d <= %d) to item %d %staken", r, threshold, destination,
                taken ? "" : "not ");
    // Stored as already taken, so decide_branch follows it without testing anything again.
    if (taken) b.pending = PendingBranch{BRANCH_TAKEN, destination, call, 0, 0};
    return true;
}

bool set_expression_branch(BranchState& b, int32_t value, int32_t destination, bool call, bool diagnostics) {
    if (branch_refused(b)) return false;
    b.used = true;
    note_if(diagnostics, "BranchIf exp (%d) to item %d %staken", value, destination, value != 0 ? "" : "not ");
    // Any nonzero result, negative ones too, takes the branch; zero leaves the pending branch as
    // it was.
    if (value != 0) b.pending = PendingBranch{BRANCH_TAKEN, destination, call, 0, 0};
    return true;
}

// Works in two stages: a multiway list is first reduced to a taken branch or to none, then the
// switch settles the single branch that remains. Afterwards the pending branch is either
// BRANCH_TAKEN or empty. A condition that does not hold is no failure; false is returned only for
// a missing counter or an invalid type.
bool decide_branch(BranchState& b, ResponseState& rs, double timeout, bool diagnostics, bool* taken) {
    PendingBranch& p = b.pending;
    const double rt = rs.last_rt;
    *taken = false;

    if (p.type == BRANCH_MULTIWAY) {
        bool won = false;
        // The first entry that holds wins, so the order of the list matters: entries after an
        // unconditional one are never reached.
        for (const MultiwayEntry& e : b.multiway) {
            switch (e.kind) {
            case MULTIWAY_UNCONDITIONAL:
                won = true;
                note_if(diagnostics, "Unconditional multi-way branch to item %d", e.destination);
                break;
            case MULTIWAY_CORRECT:
                won = rt > 0;
                if (won) note_if(diagnostics, "Response correct, multi-way branch to item %d", e.destination);
                break;
            case MULTIWAY_WRONG:
                // Everything that is not correct counts as wrong, including no response and an rt
                // of 0. A no-response entry therefore has an effect of its own only if it stands
                // before the wrong entry.
                won = !(rt > 0);
                if (won) note_if(diagnostics, "Response incorrect, multi-way branch to item %d", e.destination);
                break;
            case MULTIWAY_NO_RESPONSE:
                won = rt == -timeout;
                if (won) note_if(diagnostics, "No response, multi-way branch to item %d", e.destination);
                break;
            default:
                // Button entries land here; any other kind, or a button entry without a button, is
                // an error.
                if (e.kind != MULTIWAY_BUTTON || !e.button) {
                    fatal_error("INVALID MULTIWAYBRANCH TYPE %d", e.kind);
                    return false;
                }
                // Compares the ids themselves, not the key names.
                won = e.button == rs.last_key;
                if (won)
                    note_if(diagnostics, "Multi-way branch on key name %s to item %d", e.button, e.destination);
                break;
            }
            if (won) {
                // Only destination and type change; the call flag set by set_multiway_branch still
                // applies to the winning entry.
                p.destination = e.destination;
                p.type = BRANCH_TAKEN;
                break;
            }
        }
        if (!won) {
            p.type = BRANCH_NONE;
            p.call = false;
            note_if(diagnostics, "No conditions met in multi-way branch");
        }
    }

    bool go = false;
    switch (p.type) {
    case BRANCH_NONE:
        break;
    case BRANCH_UNCONDITIONAL:
        go = true;
        note_if(diagnostics, "Unconditional branch to item %d", p.destination);
        break;
    case BRANCH_IF_CORRECT:
        go = rt > 0;
        if (go) note_if(diagnostics, "Response correct, branch to item %d", p.destination);
        else note_if(diagnostics, "Response not correct, no branching");
        break;
    case BRANCH_IF_WRONG:
        go = !(rt > 0);
        if (go) note_if(diagnostics, "Response incorrect, branch to item %d", p.destination);
        else note_if(diagnostics, "Response not incorrect, no branching");
        break;
    case BRANCH_IF_NO_RESPONSE:
        go = rt == -timeout;
        if (go) note_if(diagnostics, "No response, branch to item %d", p.destination);
        else note_if(diagnostics, "Response not no response, no branching");
        break;
    case BRANCH_IF_ERROR_RATE_GT: {
        const int32_t rate = error_rate(rs, 100);
        // Strictly greater: with a threshold of 20, a rate of 20 stays and 21 branches.
        go = !(p.threshold >= rate);
        if (go) note_if(diagnostics, "Error rate %d%% GT %d%%, branch to item %d", rate, p.threshold, p.destination);
        else note_if(diagnostics, "Error rate %d%% not GT %d%%, no branching", rate, p.threshold);
        // The counts restart whether or not the branch is taken, so the next error rate covers
        // only the responses since this test. The two cases below do the same.
        rs.correct_count = rs.wrong_count = 0;
        break;
    }
    case BRANCH_IF_ERROR_RATE_LT: {
        const int32_t rate = error_rate(rs, 0);
        go = !(rate >= p.threshold);
        if (go) note_if(diagnostics, "Error rate %d%% LT %d%%, branch to item %d", rate, p.threshold, p.destination);
        else note_if(diagnostics, "Error rate %d%% not LT %d%%, no branching", rate, p.threshold);
        rs.correct_count = rs.wrong_count = 0;
        break;
    }
    case BRANCH_IF_ERROR_RATE_LE: {
        const int32_t rate = error_rate(rs, 0);
        // Equality takes the branch here, unlike in the LT case: a rate of 20 with threshold 20
        // goes.
        go = !(p.threshold < rate);
        if (go) note_if(diagnostics, "Error rate %d%% LE %d%%, branch to item %d", rate, p.threshold, p.destination);
        else note_if(diagnostics, "Error rate %d%% not LE %d%%, no branching", rate, p.threshold);
        rs.correct_count = rs.wrong_count = 0;
        break;
    }
    case BRANCH_INDEXED: {
        // Until now destination held a counter number. If counter 3 holds 120, an indexed branch
        // on 3 goes to item 120, and a value of -120 makes evaluate_pending_branch look in the
        // known locations first.
        const Counter* c = find_counter(p.destination);
        if (!c) return false;
        // Written regardless of the diagnostics flag, unlike the other branch notes.
        diag_note("Indexed branch on counter %d to item %d", p.destination, c->value);
        p.destination = c->value;
        go = true;
        break;
    }
    case BRANCH_IF_COUNTER_GT:
    case BRANCH_IF_COUNTER_LE: {
        const Counter* c = find_counter(p.counter);
        if (!c) return false;
        const bool gt = p.type == BRANCH_IF_COUNTER_GT;
        go = gt ? c->value > p.threshold : c->value <= p.threshold;
        const char* rel = gt ? "GT" : "LE";
        if (go)
            note_if(diagnostics, "Counter %d value %d %s %d, branch to item %d", p.counter, c->value, rel,
                    p.threshold, p.destination);
        else
            note_if(diagnostics, "Counter %d value %d not %s %d, no branching", p.counter, c->value, rel,
                    p.threshold);
        break;
    }
    // Reached by random, expression and won multiway branches, and by a branch still on its way to
    // its destination.
    case BRANCH_TAKEN:
        go = true;
        break;
    default:
        fatal_error("INVALID BRANCH TYPE %d", p.type);
        return false;
    }

    if (go) {
        // Marks the condition as settled. The skipped items in between call this function again,
        // and without the mark they would test the condition anew or index through a counter
        // twice.
        p.type = BRANCH_TAKEN;
    } else {
        p = PendingBranch{};
        b.following = false;
    }
    *taken = go;
    return true;
}

// Called for an item with its number and position, it tells the caller what to do with that item.
// With destination 200 pending, item 50 gives BRANCH_SKIP_ITEM, and item 200 clears the branch and
// gives BRANCH_RUN_ITEM. The position output is set only for BRANCH_JUMP.
BranchAction evaluate_pending_branch(BranchState& b, ResponseState& rs, double timeout, bool diagnostics,
                                     int32_t item_number, size_t item_position, std::span<const ItemLocation> locations,
                                     size_t* position) {
    bool taken = false;
    if (!decide_branch(b, rs, timeout, diagnostics, &taken)) return BRANCH_FAILED;
    if (!taken) return BRANCH_RUN_ITEM;
    PendingBranch& p = b.pending;

    if (p.call) {
        // There is a single return address, so a second call before the return is refused.
        if (b.return_address.set) {
            fatal_error("Nested call keywords not allowed");
            return BRANCH_FAILED;
        }
        b.return_address = ReturnAddress{true, item_position};
        // Cleared once the address is stored, or the next skipped item would be reported as a
        // nested call.
        p.call = false;
    }

    // A negative destination asks for the known locations first: -30 looks for item 30 there and
    // jumps to the first match.
    if (p.destination < 0) {
        // Made positive in 64 bits: -INT32_MIN is no item number and is not looked up.
        const int64_t wanted = -int64_t(p.destination);
        if (wanted <= INT32_MAX) {
            // Stored as a positive number, so that the item can be recognised by the comparison
            // below when it is read after the jump or found further on.
            p.destination = int32_t(wanted);
            for (const ItemLocation& loc : locations) {
                if (loc.item == p.destination) {
                    // The branch stays pending over the jump and is cleared only when the
                    // destination item itself comes in.
                    b.following = true;
                    *position = loc.position;
                    return BRANCH_JUMP;
                }
            }
        }
        note_if(diagnostics, "Item %lld Not Found beforehand, searching forwards instead", (long long)wanted);
    }

    if (item_number == p.destination) {
        p = PendingBranch{};
        b.following = false;
        return BRANCH_RUN_ITEM;
    }
    b.following = true;
    return BRANCH_SKIP_ITEM;
}

// Uses the address up, so each call allows one return. The pending branch is not touched.
bool branch_return(BranchState& b, size_t* position) {
    if (!b.return_address.set) {
        fatal_error("Return without Call");
        return false;
    }
    *position = b.return_address.position;
    b.return_address = ReturnAddress{};
    return true;
}

// Appends every destination the pending branch could lead to, without testing its condition or
// changing the state. Signs are dropped, since a negative number names the same item and differs
// only in how it is searched.
bool pending_branch_destinations(const BranchState& b, std::vector<int64_t>* out) {
    // In 64 bits the positive form of -2147483648 still fits.
    auto absolute = [](int32_t d) { return d < 0 ? -int64_t(d) : int64_t(d); };
    const PendingBranch& p = b.pending;
    switch (p.type) {
    case BRANCH_NONE:
        return true;
    case BRANCH_MULTIWAY:
        for (const MultiwayEntry& e : b.multiway) out->push_back(absolute(e.destination));
        return true;
    case BRANCH_UNCONDITIONAL: case BRANCH_IF_CORRECT: case BRANCH_IF_WRONG: case BRANCH_IF_NO_RESPONSE:
    case BRANCH_IF_ERROR_RATE_GT: case BRANCH_IF_ERROR_RATE_LT: case BRANCH_TAKEN: case BRANCH_IF_ERROR_RATE_LE:
    case BRANCH_INDEXED:  // the counter number, as if it were an item number
    case BRANCH_IF_COUNTER_GT: case BRANCH_IF_COUNTER_LE:
        out->push_back(absolute(p.destination));
        return true;
    default:
        fatal_error("INVALID BRANCH TYPE %d", p.type);
        return false;
    }
}

}  // namespace runner
