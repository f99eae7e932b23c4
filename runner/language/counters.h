// Counters, counter files and the branch records of the item language.
//
// Counters live for the job in the order of their creation; each has a number, a value and a
// pending on-response operation (0 or a keyword number 137..142). The pending branch is set
// while an item is built and decided when the next item has been read. Every function that can
// fail reports its own failure once (fatal_error) and returns false or null.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/language/response_state.h"

namespace runner {

// ---------------------------------------------------------------------------------------------
// Counters

struct Counter {
    int32_t number = 0;
    int32_t value = 0;
    int pending = 0;  // 0 or KW_DECREMENTIFCORRECT .. KW_INCREMENTIFWRONG
};

// The job's counters. A deque, so a Counter* (held by the looking-time table, say) stays valid
// until counters_clear().
struct CounterStore {
    std::deque<Counter> counters;
};

CounterStore& counter_store();
// Empties the list (job clean-up).
void counters_clear();

// The counter with this number; missing: "Use of uninitialized counter %d, <set> must be used
// first" and null.
Counter* find_counter(int32_t number);
// The same without a message.
Counter* find_counter_quiet(int32_t number);
// The counter, created with the value 0 when missing; no memory: "Error building counter table
// for counter %d" and null.
Counter* find_or_create_counter(int32_t number);

// SETCOUNTER with a plain value, INCREMENTCOUNTER, DECREMENTCOUNTER (wrapping at 32 bits).
bool counter_set(int32_t number, int32_t value);
bool counter_increment(int32_t number);
bool counter_decrement(int32_t number);

// SETCOUNTER with its value text, the first form that fits in this order: "n, v"; "n, lastrt";
// "n, lastxt"; "n, errorrate"; "n, cM" / "n, counterM"; "cN = expression" / "counterN = ...".
// Anything else: "Invalid counter number and/or value in <set %s> in item".
bool set_counter_from_text(std::string_view value);

// EMITCOUNTER: with a leading integer the note "Counter %d has value %d", else the text itself.
bool counter_emit(std::string_view value);

// APPENDCOUNTER: appends the counter's value in decimal to text.
bool counter_append(int32_t number, std::string* text);

// COUNTERFRAMEDURATION: the counter's value as a frame duration in ticks; below 1: "Counter %d
// value %d <= 0, cannot use as frame duration".
bool counter_frame_duration(int32_t number, int32_t* ticks);

// INCREMENTIFCORRECT and its kin (keyword is the keyword number 137..142). A second pending
// operation on one counter: "Multiple pending operations per counter not allowed\n  %s and %s
// are both used for counter %d".
bool set_pending_counter_operation(int32_t number, int keyword);

// After a judged response with reaction time rt and time-out timeout: applies, then clears, every
// pending operation. A number other than 137..142: "Unknown counter operation %d <%s>".
bool apply_pending_counter_operations(double rt, double timeout);
// For an item that was not shown: checks the numbers the same way and clears them unapplied.
bool clear_pending_counter_operations();

// ---------------------------------------------------------------------------------------------
// Counter files: one line "%d %d\n" (number, value) per counter, in list order.

// The subject ID reduced to characters that are safe in a file name: letters, digits, '-', '_'
// and single dots; everything else becomes '_'. A changed ID is noted in the diagnostic list.
std::string file_safe_subject_id(std::string_view subject_id);

// The counter file's name: the keyword's value (or, when it is empty, the chosen item file's
// path), with the extension of its last path component cut off, then "_", the safe subject ID
// and ".txt". A relative value is taken in the item file's folder. Backslashes are read as
// folder separators.
std::string counter_file_name(std::string_view value, std::string_view item_file,
                              std::string_view subject_id);

// The file text of the counter list, and reading such a text (stops quietly at the first line
// that is not two integers).
std::string counters_file_text();
bool counters_read_text(std::string_view text);

// SAVECOUNTERS: writes the file (replacing it); "Cannot open counter output file <%s>".
bool save_counters(std::string_view value, std::string_view item_file, std::string_view subject_id);
// RESTORECOUNTERS: reads the file by its name, else the same file name in the item file's
// folder; "Cannot open counter input file <%s>".
bool restore_counters(std::string_view value, std::string_view item_file,
                      std::string_view subject_id);

// ---------------------------------------------------------------------------------------------
// Branching

enum BranchType {
    BRANCH_NONE = 0,
    BRANCH_UNCONDITIONAL = 1,
    BRANCH_IF_CORRECT = 2,
    BRANCH_IF_WRONG = 3,
    BRANCH_IF_NO_RESPONSE = 4,
    BRANCH_IF_ERROR_RATE_GT = 5,
    BRANCH_IF_ERROR_RATE_LT = 6,
    BRANCH_MULTIWAY = 7,
    BRANCH_TAKEN = 8,
    BRANCH_IF_ERROR_RATE_LE = 9,
    BRANCH_INDEXED = 10,
    BRANCH_IF_COUNTER_GT = 11,
    BRANCH_IF_COUNTER_LE = 12,
};

// Conditions of a multiway entry: kinds 1..4, or a button (kind MULTIWAY_BUTTON with its
// identity).
enum MultiwayKind {
    MULTIWAY_BUTTON = 0,
    MULTIWAY_UNCONDITIONAL = 1,
    MULTIWAY_CORRECT = 2,
    MULTIWAY_WRONG = 3,
    MULTIWAY_NO_RESPONSE = 4,
};

struct MultiwayEntry {
    int kind = MULTIWAY_UNCONDITIONAL;
    const char* button = nullptr;  // identity (name text) for MULTIWAY_BUTTON
    int32_t destination = 0;
};

// The one pending branch of the job.
struct PendingBranch {
    int type = BRANCH_NONE;
    int32_t destination = 0;  // item number, negative: look back first; INDEXED: counter number
    bool call = false;
    int32_t counter = 0;      // counter branches
    int32_t threshold = 0;    // error-rate and counter branches
};

// The return address of a call (one level).
struct ReturnAddress {
    bool set = false;
    size_t position = 0;  // offset in the item file text of the item after the caller
};

struct BranchState {
    PendingBranch pending;
    std::vector<MultiwayEntry> multiway;  // the job's multiway list (replaced by each MWB)
    ReturnAddress return_address;
    bool used = false;       // some branch keyword was seen in this job
    bool following = false;  // a taken branch is skipping items towards its destination
};

BranchState& branch_state();
// All cleared (job start and clean-up).
void branch_state_reset();

// The item location table of the job: (item number, offset of its first character), first
// occurrence of each number.
struct ItemLocation {
    int32_t item = 0;
    size_t position = 0;
};

// Sets a branch keyword's pending branch (types 1..6, 9..12, or 8 for an already taken one).
// A branch already pending (other than multiway) refuses it: "Multiple branches per item not
// allowed, use <mwb> instead". Marks branching as used.
bool set_pending_branch(BranchState& b, const PendingBranch& branch);
// MULTIWAYBRANCH / MULTIWAYCALL: the list replaces the job's list; type 7; never refused.
void set_multiway_branch(BranchState& b, std::vector<MultiwayEntry> list, bool call);
// The multiway kind (1..4) a keyword number stands for in a multiway list, or 0 when that
// keyword is not allowed there.
int multiway_kind_for_keyword(int keyword);

// BRANCHIFRANDOMNUMBERLE (less_equal) / BRANCHIFRANDOMNUMBERLT and their call forms: draws
// r = 31-bit draw mod 1000 and makes the branch taken (type 8) when threshold >= r (LE) or
// r < threshold (LT). Not taken leaves no branch pending. With diagnostics (LE only) the note
// "BranchIfRandomNumberLE (%d <= %d) to item %d %staken".
bool set_random_branch(BranchState& b, bool less_equal, int32_t threshold, int32_t destination,
                       bool call, bool diagnostics);
// BRANCHIF / CALLIF once the expression gave value: taken when value is not 0; with diagnostics
// the note "BranchIf exp (%d) to item %d %staken".
bool set_expression_branch(BranchState& b, int32_t value, int32_t destination, bool call,
                           bool diagnostics);
// True (after the refusal message) when a branch keyword would be refused now.
bool branch_refused(const BranchState& b);

// Decides the pending branch against the response state (steps of the multiway walk and the
// type table). Taken: *taken is set, the type becomes 8 and the destination is final (an
// indexed branch's counter value). Not taken: the pending branch is cleared. The error-rate
// types reset the counts in rs. Notes go to the diagnostic list when diagnostics is on.
bool decide_branch(BranchState& b, ResponseState& rs, double timeout, bool diagnostics,
                   bool* taken);

enum BranchAction {
    BRANCH_RUN_ITEM,  // the item just read runs (no branch, not taken, or it is the destination)
    BRANCH_JUMP,      // move the read cursor to *position (a backward destination) and return
    BRANCH_SKIP_ITEM, // skip the item just read; keep reading and skipping until the destination
    BRANCH_FAILED,    // reported
};

// The whole evaluation when an item has been read and located: decide_branch, then for a taken
// branch the call (the return address becomes item_position: "Nested call keywords not
// allowed" when one is pending), a negative destination looked up in locations, and the
// comparison with the item just read.
BranchAction evaluate_pending_branch(BranchState& b, ResponseState& rs, double timeout,
                                     bool diagnostics, int32_t item_number, size_t item_position,
                                     std::span<const ItemLocation> locations, size_t* position);

// RETURN (not in a syntax check): the position to read next, and the address is cleared;
// without one: "Return without Call".
bool branch_return(BranchState& b, size_t* position);

// The destinations of the pending branch for the syntax check's list (absolute values; every
// entry of a multiway list; an indexed branch's counter number). An unknown type: "INVALID
// BRANCH TYPE %d".
bool pending_branch_destinations(const BranchState& b, std::vector<int64_t>* out);

}  // namespace runner
