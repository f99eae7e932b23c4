// The job state and the job-wide flags that other threads change.
//
// THE JOB STATE MACHINE
//
// job_state holds the state of the job: which step of an item the job is in, and so which
// thread moves it on. It changes only through set_job_state, move_job_state and (for tests)
// force_job_state below; every thread reads it without a lock. The way of one item:
//
//   JOB_STOPPED
//     | start_job
//     v
//   JOB_NEXT_ITEM <-----------------------------------------------+
//     | the item is read (a diagnostic run goes straight on       |
//     v to JOB_BUILD_ITEM)                                        |
//   JOB_AWAIT_REQUEST                                             |
//     | a request is granted                                      |
//     v                                                           |
//   JOB_BUILD_ITEM <---------------------------------------+      |
//     | the item is queued                                 |      | an item not shown, or
//     v                                                    |      | its last frame done
//   JOB_PRESENTING ----------------------------------------|----->+ with no response due
//     | the clock-on frame becomes visible                 |      |
//     v                                                    |      |
//   JOB_RESPONSE_WAIT                                      |      |
//     | a response, or the time-out                        |      |
//     v                                                    |      |
//   JOB_RESPONSE ----------> JOB_NAMING_CHECK              |      |
//     |                        |                           |      |
//     v                        |                           |      |
//   JOB_FEEDBACK <-------------+                           |      |
//     | the next part of a response-contingent item -------+      |
//     +---------------------------------------------------------->+
//
//   JOB_NEXT_ITEM, JOB_BUILD_ITEM, JOB_PRESENTING --(the items are over)--> JOB_END_OF_ITEMS
//   JOB_END_OF_ITEMS --> JOB_TERMINATE --(stop_job saves, abort_job abandons)--> JOB_STOPPED
//
// Any state may move to JOB_TERMINATE (fatal_error and the failures that end a job) and to
// JOB_STOPPED (abort_job, an abort request): those two moves are unconditional. Every other
// move is in this table (with the shortcuts the drawing leaves out), and set_job_state and
// move_job_state check each move against it.
//
//   from               to                 the function that does it
//   JOB_STOPPED        JOB_NEXT_ITEM      start_job (job.cpp)
//   JOB_NEXT_ITEM      JOB_AWAIT_REQUEST  read_next_item (job.cpp): the item is read
//   JOB_NEXT_ITEM      JOB_BUILD_ITEM     read_next_item: a diagnostic run builds at once
//   JOB_NEXT_ITEM      JOB_END_OF_ITEMS   read_next_item: the job's last item was shown;
//                                         end_of_file_reached (job.cpp)
//   JOB_AWAIT_REQUEST  JOB_BUILD_ITEM     step_job (job.cpp): a request was granted
//   JOB_BUILD_ITEM     JOB_PRESENTING     queue_item (scheduler.cpp): the item is queued
//   JOB_BUILD_ITEM     JOB_NEXT_ITEM      queue_item: nothing to show; finish_item
//                                         (items.cpp): an item not shown
//   JOB_BUILD_ITEM     JOB_BUILD_ITEM     finish_item: the next part of an item not shown
//   JOB_BUILD_ITEM     JOB_END_OF_ITEMS   finish_item: the job's last item, not shown
//   JOB_BUILD_ITEM     JOB_RESPONSE_WAIT  clock_on (dispatch.cpp, timer or input thread):
//                                         the clock-on frame is visible before queue_item
//                                         has moved the job on
//   JOB_PRESENTING     JOB_RESPONSE_WAIT  clock_on: the response window opens
//   JOB_PRESENTING     JOB_NEXT_ITEM      the tick callback (scheduler.cpp, retrace thread):
//                                         the item's last frame is done and it expects no
//                                         response
//   JOB_PRESENTING     JOB_END_OF_ITEMS   the tick callback: the job's last frame is done
//   JOB_RESPONSE_WAIT  JOB_RESPONSE       accept (responses.cpp, input thread): a response;
//                                         close_window (responses.cpp): time-out, abort,
//                                         diagnostic run
//   JOB_RESPONSE       JOB_NAMING_CHECK   evaluate_step (responses.cpp): naming-task negation
//   JOB_RESPONSE       JOB_FEEDBACK       evaluate_step
//   JOB_NAMING_CHECK   JOB_FEEDBACK       naming_check_step (responses.cpp)
//   JOB_FEEDBACK       JOB_BUILD_ITEM     feedback_step (feedback.cpp): the next part of a
//                                         response-contingent item
//   JOB_FEEDBACK       JOB_NEXT_ITEM      feedback_step
//   any                JOB_TERMINATE      fatal_error (diag.cpp); step_job: the end of the
//                                         items, an unknown state; the end of a syntax
//                                         check; the item code's failures
//   any                JOB_STOPPED        stop_job, abort_job, step_job (an abort request);
//                                         start_job, before anything else (a start that
//                                         failed leaves JOB_TERMINATE)
//
// Who acts in each state: the main thread's job loop (step_job) in every one. In
// JOB_AWAIT_REQUEST an input thread (or the dry run's retrace callback) grants the request
// through job_flags.request; in JOB_PRESENTING the loop only waits while the retrace thread
// shows the item; in JOB_RESPONSE_WAIT the input threads accept a response while the loop
// closes the window at the time-out. The moves that can meet another thread's move (the tick
// callback's, queue_item, clock_on, accept, close_window) are compare-exchanges
// (move_job_state), so that none undoes a move another thread made first, a JOB_TERMINATE
// above all. The main thread's other moves are checked against the state they found.
#pragma once
#include <atomic>

namespace runner {

enum JobState {
    JOB_STOPPED = 1,
    JOB_NEXT_ITEM = 2,
    JOB_AWAIT_REQUEST = 3,
    JOB_BUILD_ITEM = 4,
    JOB_PRESENTING = 5,
    JOB_RESPONSE_WAIT = 6,
    JOB_RESPONSE = 7,
    JOB_NAMING_CHECK = 8,
    JOB_FEEDBACK = 9,
    JOB_END_OF_ITEMS = 10,
    JOB_TERMINATE = 11,
};

// The moves of the table above other than those into JOB_TERMINATE and JOB_STOPPED.
struct JobMove {
    int from;
    int to;
};
inline constexpr JobMove kJobMoves[] = {
    {JOB_STOPPED, JOB_NEXT_ITEM},
    {JOB_NEXT_ITEM, JOB_AWAIT_REQUEST},
    {JOB_NEXT_ITEM, JOB_BUILD_ITEM},
    {JOB_NEXT_ITEM, JOB_END_OF_ITEMS},
    {JOB_AWAIT_REQUEST, JOB_BUILD_ITEM},
    {JOB_BUILD_ITEM, JOB_PRESENTING},
    {JOB_BUILD_ITEM, JOB_NEXT_ITEM},
    {JOB_BUILD_ITEM, JOB_BUILD_ITEM},
    {JOB_BUILD_ITEM, JOB_END_OF_ITEMS},
    {JOB_BUILD_ITEM, JOB_RESPONSE_WAIT},
    {JOB_PRESENTING, JOB_RESPONSE_WAIT},
    {JOB_PRESENTING, JOB_NEXT_ITEM},
    {JOB_PRESENTING, JOB_END_OF_ITEMS},
    {JOB_RESPONSE_WAIT, JOB_RESPONSE},
    {JOB_RESPONSE, JOB_NAMING_CHECK},
    {JOB_RESPONSE, JOB_FEEDBACK},
    {JOB_NAMING_CHECK, JOB_FEEDBACK},
    {JOB_FEEDBACK, JOB_BUILD_ITEM},
    {JOB_FEEDBACK, JOB_NEXT_ITEM},
};

// Whether the table allows the move.
constexpr bool job_move_allowed(int from, int to) {
    if (to == JOB_TERMINATE || to == JOB_STOPPED) return true;
    for (const JobMove& m : kJobMoves)
        if (m.from == from && m.to == to) return true;
    return false;
}

// The state's name ("JOB_PRESENTING"; "unknown" for a number that is no state).
const char* job_state_name(int state);

// Where a move was asked for: filled in at the caller by the default argument. (The builtins
// that std::source_location needs are missing from the clang the fuzzing build uses; these
// three are in both compilers.)
struct CallSite {
    const char* file;
    int line;
    const char* function;
    static constexpr CallSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                   const char* function = __builtin_FUNCTION()) {
        return CallSite{file, line, function};
    }
};

// Reports a move the table does not allow, as a failed check (see runner/base/check.h) at the
// place that asked for it.
void job_move_refused(int from, int to, CallSite where);

// The state. Read by every thread without a lock; written only by the functions below.
class JobStateCell {
public:
    int load() const { return state_.load(); }

private:
    friend int set_job_state(int, CallSite);
    friend bool move_job_state(int, int, CallSite);
    friend void force_job_state(int);
    std::atomic<int> state_{JOB_STOPPED};
};
extern JobStateCell job_state;

// Moves the job to `to` from whatever state it is in, and checks the move. Returns the
// previous state. The main thread's moves, and any thread's into the two terminal states.
inline int set_job_state(int to, CallSite where = CallSite::here()) {
    const int from = job_state.state_.exchange(to);
    if (!job_move_allowed(from, to)) job_move_refused(from, to, where);
    return from;
}

// Moves the job from `from` to `to` unless another thread moved it first (a compare-exchange);
// checks the move. True when it moved.
inline bool move_job_state(int from, int to, CallSite where = CallSite::here()) {
    if (!job_move_allowed(from, to)) job_move_refused(from, to, where);
    return job_state.state_.compare_exchange_strong(from, to);
}

// Puts the job in a state without the check: tests that start from a given state. The runner
// itself never calls it.
inline void force_job_state(int to) { job_state.state_.store(to); }

// Flags the timing and input threads change atomically.
struct JobFlags {
    std::atomic<int> items_in_flight{0};
    std::atomic<bool> request{false};      // a request was granted
    std::atomic<bool> finished{false};     // the job ran to its end (save, not abandon)
    std::atomic<bool> bell_request{false}; // fatal_error asks for the bell
    std::atomic<int> current_item{0};
};
extern JobFlags job_flags;

}  // namespace runner
