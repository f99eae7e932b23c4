// What a button event means and what an item's response was: the response event that every
// input thread calls, requests, the response window, the signed reaction time (RT > 0 correct,
// RT < 0 wrong, RT == -time-out no response), error counts and rate, zillion mode with its
// typed responses and looking times, the abort-item key and the naming-task negation.
//
// The job loop runs three steps here: the response wait (JOB_RESPONSE_WAIT), the evaluation
// (JOB_RESPONSE) and the naming check (JOB_NAMING_CHECK). The response lists, the zillion key
// list, the looking-time table and the zillion response table are the input devices' (they are
// filled by the parameter line through the job services).
//
// Threads: response_event runs on the input threads (several at once) and on the voice key;
// response_clock_on on the millisecond timer thread; the steps on the job loop's thread. The
// response code and time are written together under the response lock, and the first response
// of a window wins: it moves the job from JOB_RESPONSE_WAIT to JOB_RESPONSE by compare-exchange,
// as the time-out does under the same lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runner/input/devices.h"
#include "runner/output/item_result.h"

namespace runner {

// Response codes.
inline constexpr int kResponseNone = 0;
inline constexpr int kResponsePositive = 1;
inline constexpr int kResponseNegative = 2;

// Correct-response indicators of an item (its expected-response mark).
inline constexpr int kExpectNone = 0;      // no mark: nothing is recorded
inline constexpr int kExpectPositive = 1;  // '+'
inline constexpr int kExpectNegative = 2;  // '-'
inline constexpr int kExpectNoResponse = 3;  // '^'
inline constexpr int kExpectAny = 4;       // '='

// The pulses of DOUBLETAPEPULSE count as a request when they lie this far apart (inclusive).
inline constexpr double kDoubleTapeMinMs = 190.0;
inline constexpr double kDoubleTapeMaxMs = 210.0;
// Longest typed text of the zillion buffer.
inline constexpr size_t kTypedTextMax = 149;

// ---------------------------------------------------------------------------------------------
// Pure logic

// Everything the reaction time of one item depends on.
struct RtInputs {
    int indicator = kExpectPositive;  // kExpect...
    int code = kResponseNone;         // the response code (zillion mode: the zillion RT's code)
    double response_ms = 0.0;
    double clock_on_ms = 0.0;
    double correction_ms = 0.0;       // the per-item or the job-wide RT correction
    int clock_units = 1;              // at least 1
    int timeout_ms = 4000;
    bool no_time_limit = false;
    bool zillion = false;
    double zillion_rt_ms = 0.0;       // zillion mode: the zillion RT before the clock units
};

// The signed RT in clock units: the magnitude (zillion RT / units; no response: the time-out,
// not divided; NOTIMELIMIT: 1.0; else (response - clock-on - correction) / units, and 1.0 when
// that is not above 0), then the sign by the expected response.
double compute_rt(const RtInputs& in);

// The typed text of a zillion buffer: "+Delete", "+Backspace", "+Numpad ." and "+Right Arrow"
// step back one place (not below 0), "+Space" writes a blank, any other press name of one
// character writes that character, everything else nothing; at most kTypedTextMax characters.
std::string typed_text(const std::vector<ZillionEvent>& events);

// The looking time of one button over a zillion buffer: press to release pairs; a release
// without a press counts from the clock-on time; a press still held at the end counts as held
// until the window closed (time-out - (press - clock-on)). *seen: some event of the button.
double looking_time(const std::vector<ZillionEvent>& events, ButtonId press, ButtonId release,
                    double clock_on_ms, double timeout_ms, bool* seen);

// The zillion RT (ms, before the clock units) and its response code. With looking-time nodes
// the RT is the looking time of the last node without a counter (the time-out when none has
// one); nodes with a counter put their truncated total into counter_values instead. Without
// nodes the last entry in the negative or positive list wins (entry time - clock-on).
struct ZillionRt {
    double rt_ms = 0.0;
    int code = kResponseNone;
    std::vector<std::pair<int, int32_t>> counter_values;  // (counter number, value)
};
using ButtonTest = bool (*)(ButtonId id);
ZillionRt zillion_rt(const std::vector<ZillionEvent>& events, double clock_on_ms, double timeout_ms,
                     const std::vector<LookingTimeNode>& nodes, ButtonTest negative, ButtonTest positive);

// DOUBLETAPEPULSE: a pulse at t is a request when the previous remembered one lies 190 to 210
// ms before it. previous is NaN when none is remembered.
bool double_tape_pulse_is_request(double previous_ms, double t_ms);

// The naming-task prompt: ESC "<ntn>ITEM %ld, RT %.*f, CORRECT OR INCORRECT (Y/N)?".
std::string naming_prompt(long item, int precision, double rt);
// Characters of the prompt that only the remote monitor sees (ESC and "<ntn>").
inline constexpr size_t kNamingPromptHead = 6;
// The secondary display's question from the prompt without its head: the last comma becomes a
// line break, and the text after the last blank is cut, that blank becoming '?'.
std::string naming_question(const std::string& prompt_tail);
// The corrected RT: |RT| truncated toward zero, times the answer (+1 or -1).
double naming_corrected_rt(double rt, int answer);

// ---------------------------------------------------------------------------------------------
// Events and the per-item response state

// The response event: every press and release with its timebase time.
void response_event(ButtonId id, double ms);

// Whether a request may be accepted now.
bool request_allowed();

// The clock-on store (the clock-on dispatch, on the millisecond timer thread, or on an input
// thread whose response opens the window first): the clock-on time, and for a window that
// opens now a clean response code, time and zillion buffer.
void response_clock_on(double due_ms);
// The clock-on announcer (the scheduling thread, when the clock-on frame is flipped): tells the
// window observer when the window that this clock on opens will start.
void response_clock_on_announced(double due_ms);
double response_clock_on_ms();
int response_code();
double response_time_ms();

// The naming-task answer: +1 correct, -1 incorrect (the main window's keys, the monitor).
void naming_task_answer(int answer);
int naming_answer();
// The question still open goes to the next naming check step again (main thread): the remote
// monitor that was asked can no longer answer, so it is asked locally.
void naming_ask_again();

// The RT store: the current item's slot (.azk and zillion modes: the item's result record;
// binary: slot item - 1). Reading outside 1..512 in binary mode gives 0; so does an item that
// recorded nothing.
double rt_store_get(long item);
// Stores the item's RT and marks the item as recorded; false (nothing stored) for a binary-mode
// item outside 1..512.
bool rt_store_put(long item, double rt);
// The item being judged recorded an RT (its evaluation got past the expected-response mark and
// the range check). Cleared when the next window opens and when the next evaluation begins.
bool item_recorded();

// The job loop's steps: JOB_RESPONSE_WAIT, JOB_RESPONSE, JOB_NAMING_CHECK (the job hook).
void response_step(int state);
void response_wait_step();
void evaluate_step();
void naming_check_step();

// ---------------------------------------------------------------------------------------------
// Installation and hooks

// Makes response_event the input devices' event handler, response_clock_on the dispatch's
// clock-on store and response_clock_on_announced its announcer. Once at program start (and by
// tests).
void install_response_handlers();
// Clears the per-item and per-job response state (job start).
void responses_reset();

// The DigitalVOX beep, played once after an accepted positive or voice-key response. The
// player returns false with the sound error's name. nullptr: no beep loaded.
using BeepPlayer = bool (*)(std::string* error_name);
void set_voice_key_beep(BeepPlayer player);

// Called once for each response window with its clock-on time: when its clock on is scheduled
// (ahead of the window, so that a response can be timed from its very start), else when the
// window opens (the clock-on store, or a request under ACOUSTICCONTROL); from the retrace,
// timer or an input thread, so it must not block. For the simulated subject.
using WindowObserver = void (*)(double clock_on_ms);
void set_window_observer(WindowObserver observer);

}  // namespace runner
