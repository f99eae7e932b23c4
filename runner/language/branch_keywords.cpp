// The branch, call and counter keywords of an item (see items.h); the pending branch they set
// is decided in counters.cpp when the next item has been read.
#include <new>
#include <utility>

#include "runner/language/counters.h"
#include "runner/language/expression.h"
#include "runner/language/items_internal.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/language/response_state.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

using namespace items_internal;

namespace {

// The number of the keyword a multiway name is, case-blind; -1 when it is none.
int keyword_number_of(const std::string& name) {
    // The table ends at the entry whose name is null, and the first entry whose name matches gives
    // the number.
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        if (core::equal_nocase(e->name, name)) return e->number;
    }
    return -1;
}

// Compares ids as pointers, so two ids match only when they are the same pointer, not when their
// texts are equal.
bool holds(const std::vector<ButtonId>& list, ButtonId id) {
    for (ButtonId b : list)
        if (b == id) return true;
    return false;
}

// A multiway button: in the text formats one on the negative or the positive list; in the
// zillion format a valid zillion key (any key of the devices when that list is empty).
ButtonId mapped_response_button(const std::string& name) {
    // A name the devices do not know gives null at once; a known button must still pass the list
    // test of the current response format.
    JobServices& svc = job_services();
    const ButtonId id = svc.find_button(name);
    if (!id) return nullptr;
    if (job_settings().response_format == kFormatZillion) {
        const std::vector<ButtonId> keys = svc.list_buttons(kListZillionKeys);
        return keys.empty() || holds(keys, id) ? id : nullptr;
    }
    return holds(svc.list_buttons(kListNegative), id) || holds(svc.list_buttons(kListPositive), id) ? id : nullptr;
}

}  // namespace

// Reads name and destination pairs separated by blanks or commas and appends one entry per pair.
// With the text "Left Shift" 200, x -30 (the first name quoted) the entries are Left Shift to 200
// and x to -30. An empty text succeeds with nothing added. After a failure the list may already
// hold the earlier pairs, so the caller has to drop it.
bool parse_multiway(const std::string& value, std::vector<MultiwayEntry>* list) {
    // decide_branch compares button entries with last_key, so a key left from an earlier response
    // must not be there to match.
    response_state().last_key = nullptr;
    // From here on positions refer to the stripped text t, not to value.
    const std::string t = strip_rtf_formatting(value);
    size_t p = 0;
    const size_t end = t.size();
    while (p < end && t[p] == ' ') ++p;
    while (p < end) {
        std::string name;
        // A name that contains a blank or a comma has to be quoted, because an unquoted name ends
        // at the first of either.
        if (t[p] == '"') {
            size_t q = t.find('"', p + 1);
            if (q == std::string::npos) {
                fatal_error("MultiWayBranch missing closing \"");
                return false;
            }
            name = t.substr(p + 1, q - p - 1);
            p = q + 1;
        } else {
            size_t q = p;
            while (q < end && t[q] != ' ' && t[q] != ',') ++q;
            name = t.substr(p, q - p);
            p = q;
        }
        while (p < end && (t[p] == ' ' || t[p] == ',')) ++p;
        if (p >= end) {
            fatal_error("MultiWayBranch missing branch item number");
            return false;
        }
        MultiwayEntry e;
        int32_t dest = 0;
        size_t q = p;
        // scan_int moves only the copy q; p is taken past the digits and minus signs by the loop
        // below.
        scan_int(t, &q, &dest);
        e.destination = dest;
        while (p < end && (is_ascii_digit(t[p]) || t[p] == '-')) ++p;
        while (p < end && (t[p] == ' ' || t[p] == ',')) ++p;
        int kw = keyword_number_of(name);
        // Keywords are tried before buttons, so a button that shares its name with a keyword
        // cannot be reached here, even when that keyword is not allowed in the list.
        if (kw >= 0) {
            e.kind = multiway_kind_for_keyword(kw);
            // Kind 0 marks a keyword that has no multiway meaning.
            if (e.kind == 0) {
                fatal_error("Error parsing multiwaybranch, branch keyword %.*s not allowed", quote_len(name), name.c_str());
                return false;
            }
        } else {
            e.kind = MULTIWAY_BUTTON;
            e.button = mapped_response_button(name);
            if (!e.button) {
                fatal_error("Error in multiwaybranch, button \"%.*s\" not found on mapped responses", quote_len(name),
                            name.c_str());
                return false;
            }
        }
        try {
            list->push_back(e);
        } catch (const std::bad_alloc&) {
            fatal_error("Error building multiwaybranch list");
            return false;
        }
    }
    return true;
}

// Turns one keyword into a pending branch, a counter change or a cursor move. Simple branches only
// store their condition, to be tested by decide_branch, while random and expression branches are
// settled here, as the keyword is read. False means that reading the item has failed.
bool parse_branch_keyword(int kw, const std::string& value, int ivalue) {
    Job& j = job();
    BranchState& b = branch_state();
    // Messages quote the value by length and pointer, so an overlong text is cut at the quote
    // limit.
    const int vl = quote_len(value);
    const char* v = value.c_str();
    const bool diagnostics = job_flag(kFlagBranchDiagnostics);
    PendingBranch pb;
    int32_t n[3] = {0, 0, 0};
    switch (kw) {
    case KW_BRANCH: case KW_CALL:
    case KW_BRANCHIFCORRECT: case KW_CALLIFCORRECT:
    case KW_BRANCHIFWRONG: case KW_CALLIFWRONG:
    case KW_BRANCHIFNORESPONSE: case KW_CALLIFNORESPONSE:
    case KW_INDEXEDBRANCH: case KW_INDEXEDCALL:
        pb.type = (kw == KW_BRANCH || kw == KW_CALL) ? BRANCH_UNCONDITIONAL
                  : (kw == KW_BRANCHIFCORRECT || kw == KW_CALLIFCORRECT) ? BRANCH_IF_CORRECT
                  : (kw == KW_BRANCHIFWRONG || kw == KW_CALLIFWRONG) ? BRANCH_IF_WRONG
                  : (kw == KW_BRANCHIFNORESPONSE || kw == KW_CALLIFNORESPONSE) ? BRANCH_IF_NO_RESPONSE
                  : BRANCH_INDEXED;
        // The call forms differ from the branch forms only in this flag, which makes
        // evaluate_pending_branch store a return address once the branch is taken.
        pb.call = kw == KW_CALL || kw == KW_CALLIFCORRECT || kw == KW_CALLIFWRONG || kw == KW_CALLIFNORESPONSE ||
                  kw == KW_INDEXEDCALL;
        // For the indexed forms this is a counter number; decide_branch later replaces it by the
        // value of that counter.
        pb.destination = ivalue;
        return set_pending_branch(b, pb);
    case KW_BRANCHIFERRORRATEGT: case KW_CALLIFERRORRATEGT:
    case KW_BRANCHIFERRORRATELT:
    case KW_BRANCHIFERRORRATELE: case KW_CALLIFERRORRATELE: {
        const bool gt = kw == KW_BRANCHIFERRORRATEGT || kw == KW_CALLIFERRORRATEGT;
        const bool lt = kw == KW_BRANCHIFERRORRATELT;
        // Tested before the numbers are read, so a second branch in an item is reported as such
        // even if its own text is malformed. set_pending_branch repeats the test for the cases
        // that come to it directly.
        if (branch_refused(b)) return false;
        if (scan_ints(value, n, 2) != 2) {
            fatal_error("Invalid error rate and/or branch destination in <%s %.*s> in item",
                        gt ? "bierGT" : lt ? "bierLR" : "bierLE", vl, v);
            return false;
        }
        pb.type = gt ? BRANCH_IF_ERROR_RATE_GT : lt ? BRANCH_IF_ERROR_RATE_LT : BRANCH_IF_ERROR_RATE_LE;
        pb.call = kw == KW_CALLIFERRORRATEGT || kw == KW_CALLIFERRORRATELE;
        // The text gives the threshold first and the destination second: "20, 300" compares the
        // error rate with 20 and goes to item 300.
        pb.threshold = n[0];
        pb.destination = n[1];
        return set_pending_branch(b, pb);
    }
    case KW_BRANCHIFCOUNTERGT: case KW_CALLIFCOUNTERGT:
    case KW_BRANCHIFCOUNTERLE: case KW_CALLIFCOUNTERLE: {
        const bool gt = kw == KW_BRANCHIFCOUNTERGT || kw == KW_CALLIFCOUNTERGT;
        if (branch_refused(b)) return false;
        if (scan_ints(value, n, 3) != 3) {
            fatal_error("Invalid counter number and/or value and/or destination in <%s %.*s> in item",
                        gt ? "bicGT" : "bicLE", vl, v);
            return false;
        }
        pb.type = gt ? BRANCH_IF_COUNTER_GT : BRANCH_IF_COUNTER_LE;
        pb.call = kw == KW_CALLIFCOUNTERGT || kw == KW_CALLIFCOUNTERLE;
        // The order in the text is counter, threshold, destination: "3, 10, 250" compares counter
        // 3 with 10 and goes to item 250.
        pb.counter = n[0];
        pb.threshold = n[1];
        pb.destination = n[2];
        return set_pending_branch(b, pb);
    }
    case KW_BRANCHIFRANDOMNUMBERLE: case KW_CALLIFRANDOMNUMBERLE: case KW_BRANCHIFRANDOMNUMBERLT: {
        const bool le = kw != KW_BRANCHIFRANDOMNUMBERLT;
        if (branch_refused(b)) return false;
        if (scan_ints(value, n, 2) != 2) {
            fatal_error("Invalid random number threshold and/or branch destination in <%s %.*s> in item",
                        le ? "birnLE" : "birnLT", vl, v);
            return false;
        }
        // The number is drawn now, not when the branch is decided. Only the LE forms write a
        // diagnostic note, hence the combined flag.
        return set_random_branch(b, le, n[0], n[1], kw == KW_CALLIFRANDOMNUMBERLE, diagnostics && le);
    }
    case KW_BRANCHIF: case KW_CALLIF: {
        if (branch_refused(b)) return false;
        // The destination stands before the first comma and everything after that comma is the
        // expression, which may therefore contain commas of its own.
        const size_t comma = value.find(',');
        if (scan_ints(value, n, 1) != 1 || comma == std::string::npos) {
            fatal_error("Invalid branch destination in <bi %.*s> in item", vl, v);
            return false;
        }
        int32_t result = 0;
        // Evaluated while the item is being read, so counter keywords that come later in the same
        // item do not affect the result.
        if (!evaluate_expression(std::string_view(value).substr(comma + 1), &result)) return false;
        return set_expression_branch(b, result, n[0], kw == KW_CALLIF, diagnostics);
    }
    case KW_MULTIWAYBRANCH: case KW_MULTIWAYCALL: {
        // A local list keeps the branch state unchanged when the text has an error part way
        // through.
        std::vector<MultiwayEntry> list;
        if (!parse_multiway(value, &list)) return false;
        set_multiway_branch(b, std::move(list), kw == KW_MULTIWAYCALL);
        return true;
    }
    case KW_RETURN: {
        // A syntax check neither uses up the return address nor moves the cursor, and needs no
        // earlier call.
        if (j.syntax_check) return true;
        size_t position = 0;
        if (!branch_return(b, &position)) return false;
        // The position is the one evaluate_pending_branch stored when the call was taken.
        j.cursor = position;
        return true;
    }
    case KW_SETCOUNTER: return set_counter_from_text(value);
    case KW_INCREMENTCOUNTER: return counter_increment(ivalue);
    case KW_DECREMENTCOUNTER: return counter_decrement(ivalue);
    case KW_EMITCOUNTER: return counter_emit(value);
    case KW_DECREMENTIFCORRECT: case KW_DECREMENTIFNORESPONSE: case KW_DECREMENTIFWRONG:
    case KW_INCREMENTIFCORRECT: case KW_INCREMENTIFNORESPONSE: case KW_INCREMENTIFWRONG:
        // Only records the keyword on the counter; the value changes in
        // apply_pending_counter_operations, once there is a response time to judge.
        return set_pending_counter_operation(ivalue, kw);
    case KW_SAVECOUNTERS: return save_counters(value, j.chosen_path, j.subject_id);
    case KW_RESTORECOUNTERS: return restore_counters(value, j.chosen_path, j.subject_id);
    // A keyword not handled above is no error here.
    default:
        return true;
    }
}

}  // namespace runner
