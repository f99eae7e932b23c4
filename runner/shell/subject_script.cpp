// The simulated subject: its script and the participant that carries it out.
#include "runner/shell/subject_script.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/text_chars.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/input/devices.h"
#include "runner/present/dispatch.h"
#include "runner/input/responses.h"
#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "runner/base/frame.h"
#include "runner/base/shell_hooks.h"
#include "runner/present/scheduler.h"
#include "runner/present/wav_file.h"
#include "runner/shell/simulate.h"
#include "runner/shell/subject_model.h"

namespace runner {

namespace {

// The tone's onset in speak and the resampling in voice_samples_from_wav both count samples at
// this rate, so a time in ms becomes a sample index as ms * 22050 / 1000: 500 ms is sample 11025.
constexpr int kCaptureRateHz = 22050;  // the voice key's capture rate

// ---- The script ----


char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Only the ASCII letters A to Z are folded. Any other byte has to match exactly, so accented
// letters in a button name must be spelled as the device spells them.
bool same_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Splits at runs of blanks and never yields an empty token, so parse_subject_script can take an
// empty result as a blank or comment-only line, and parse_rule can index the first character of
// any token.
std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && core::is_c_space_not_newline(line[i])) ++i;
        size_t b = i;
        while (i < line.size() && !core::is_c_space_not_newline(line[i])) ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// TooLong is kept apart from Bad so that the message can state the limit instead of calling a
// well-formed number malformed.
enum class MsParse { Ok, Bad, TooLong };

// Milliseconds after the clock-on frame: a finite decimal number, at most the longest time-out
// either way (a time past it could not even be put on the virtual clock). A negative time is a
// press before the clock-on frame.
MsParse parse_ms(const std::string& s, double* out) {
    if (s.empty()) return MsParse::Bad;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would be misread below.
    errno = 0;
    const double v = strtod(s.c_str(), &end);
    // The end pointer must reach the end of the string, so trailing text such as "450ms" is
    // refused.
    if (end != s.c_str() + s.size() || std::isnan(v)) return MsParse::Bad;
    // Both range errors set ERANGE, and the size of the result tells them apart: "1e-400" comes
    // back near zero and is Bad, "1e400" comes back huge and is TooLong.
    if (errno == ERANGE) return std::fabs(v) < 1.0 ? MsParse::Bad : MsParse::TooLong;  // under- or overflow
    if (std::isinf(v)) return MsParse::Bad;                                          // "inf" as such
    if (std::fabs(v) > kSubjectMaxMs) return MsParse::TooLong;
    *out = v;
    return MsParse::Ok;
}

std::string too_long(const std::string& what) {
    char max[32];
    snprintf(max, sizeof max, "%.0f", kSubjectMaxMs);
    return what + " is longer than the longest time-out, " + max + " ms";
}

// An RT of a rule; false with the reason.
bool parse_rt(const std::string& s, double* out, std::string* why) {
    switch (parse_ms(s, out)) {
    case MsParse::Ok: return true;
    case MsParse::TooLong: *why = too_long("RT <" + s + ">"); return false;
    case MsParse::Bad: break;
    }
    *why = "bad RT <" + s + ">, must be milliseconds (negative: before the clock-on frame)";
    return false;
}

// Accepts "*" or plain digits, with no sign. The caller's rule is changed only when the text is
// accepted.
bool parse_item(const std::string& s, SubjectRule* r) {
    if (s == "*") {
        r->every_item = true;
        return true;
    }
    // Ten digits are enough for 2147483647, the largest item accepted, and few enough that strtoll
    // cannot overflow. The exact limit is checked after the conversion.
    if (s.empty() || s.size() > 10) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    const long long v = strtoll(s.c_str(), nullptr, 10);
    if (v > 2147483647LL) return false;
    r->item = long(v);
    return true;
}

// A lone sign has no button name and is not an identity. Code that calls substr(1) on an accepted
// identity therefore gets a non-empty name.
bool is_identity(const std::string& s) { return s.size() >= 2 && (s[0] == '+' || s[0] == '-'); }

// Rebuilds a name from the tokens in [from, to) with single blanks, so a name written with several
// blanks in a row comes out with one.
std::string join(const std::vector<std::string>& t, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += t[i];
    }
    return out;
}

// A keys list: entries "identity@ms", where an identity may hold blanks ("+Right Arrow@300").
bool parse_keys(const std::vector<std::string>& t, std::vector<SubjectKey>* out, std::string* why) {
    std::string current;
    // Starts at 2 because tokens 0 and 1 are the item and the word "keys". Tokens pile up in
    // current until one brings an '@': "+Right" has none and waits, then "Arrow@300" completes
    // "+Right Arrow@300".
    for (size_t i = 2; i < t.size(); ++i) {
        current = current.empty() ? t[i] : current + " " + t[i];
        // The last '@' separates the time, so a button named '@' can still be written: "+@@300"
        // gives the identity "+@" and the time 300.
        const size_t at = current.rfind('@');
        if (at == std::string::npos) continue;
        SubjectKey k;
        k.identity = current.substr(0, at);
        const std::string ms = current.substr(at + 1);
        if (!is_identity(k.identity)) {
            *why = "key <" + current + "> must be a button identity such as +A@400";
            return false;
        }
        const MsParse parsed = parse_ms(ms, &k.at_ms);
        if (parsed == MsParse::TooLong) {
            *why = too_long("time in key <" + current + ">");
            return false;
        }
        if (parsed != MsParse::Ok) {
            *why = "bad time in key <" + current + ">, must be milliseconds (negative: before the clock-on frame)";
            return false;
        }
        out->push_back(k);
        current.clear();
    }
    // Text left over here means the last entry never got an '@'. It would otherwise be dropped
    // without a word.
    if (!current.empty()) {
        *why = "key <" + current + "> needs its time, as in +A@400";
        return false;
    }
    if (out->empty()) {
        *why = "<keys> needs a list of keys such as +A@400";
        return false;
    }
    return true;
}

// One line's rule; false with the reason.
bool parse_rule(const std::vector<std::string>& t, SubjectRule* r, std::string* why) {
    if (!parse_item(t[0], r)) {
        *why = "item must be a number or *, not <" + t[0] + ">";
        return false;
    }
    if (t.size() < 2) {
        *why = "missing response after the item";
        return false;
    }
    // Only the lower-cased copy is compared with the keywords. The token itself keeps its case,
    // since it may be the start of a button identity.
    std::string word;
    for (char c : t[1]) word += lower(c);
    if (word == "correct" || word == "wrong") {
        r->action = word == "correct" ? SubjectAction::Correct : SubjectAction::Wrong;
        if (t.size() != 3) {
            *why = "<" + word + "> takes one RT in ms";
            return false;
        }
        return parse_rt(t[2], &r->rt_ms, why);
    }
    if (word == "none") {
        r->action = SubjectAction::None;
        if (t.size() != 2) {
            *why = "<none> takes no RT";
            return false;
        }
        return true;
    }
    if (word == "voice") {
        r->action = SubjectAction::Voice;
        if (t.size() != 3) {
            *why = "<voice> takes one RT in ms or one WAV file";
            return false;
        }
        const std::string& a = t[2];
        // The length must exceed four, so a bare ".wav" is not a file name and goes on to
        // parse_rt, which refuses it. A voice file name is a single token and cannot hold blanks.
        const bool wav = a.size() > 4 && same_nocase(a.substr(a.size() - 4), ".wav");
        if (wav) {
            r->voice_file = a;
            return true;
        }
        if (!parse_rt(a, &r->rt_ms, why)) return false;
        if (r->rt_ms < 0.0) {
            *why = "a voice cannot start before the clock-on, RT <" + a + ">";
            return false;
        }
        return true;
    }
    if (word == "keys") {
        r->action = SubjectAction::Keys;
        return parse_keys(t, &r->keys, why);
    }
    // Reached only when no keyword matched; the leading sign marks a button identity.
    if (t[1][0] == '+' || t[1][0] == '-') {
        r->action = SubjectAction::Button;
        if (t.size() < 3) {
            *why = "button <" + t[1] + "> needs an RT in ms";
            return false;
        }
        // The last token is the RT and everything between the item and it is the name: "5 +Right
        // Arrow 450" gives the identity "+Right Arrow" and an RT of 450.
        r->identity = join(t, 1, t.size() - 1);
        if (!is_identity(r->identity)) {
            *why = "button identity <" + r->identity + "> has no name";
            return false;
        }
        return parse_rt(t.back(), &r->rt_ms, why);
    }
    *why = "unknown response <" + t[1] + ">: correct, wrong, none, keys, voice or a button identity such as +A";
    return false;
}

// ---- Buttons of the simulated world ----

// "BitN" (0..15) of the digital I/O board.
bool board_line(const std::string& name, int* n) {
    if (name.size() < 4 || name.size() > 5 || !same_nocase(name.substr(0, 3), "bit")) return false;
    int v = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (name[i] - '0');
    }
    if (v > 15) return false;
    *n = v;
    return true;
}

// "SwitchN" (1..4) of the game port.
bool gameport_switch(const std::string& name, int* n) {
    if (name.size() != 7 || !same_nocase(name.substr(0, 6), "switch")) return false;
    if (name[6] < '1' || name[6] > '4') return false;
    *n = name[6] - '0';
    return true;
}

// The first simulated device with a button of that name (case-insensitive), and the button's
// own spelling.
bool find_sim_button(const std::string& name, std::string* device, std::string* exact) {
    // The order of the configured devices decides when two of them have a button of the same name.
    // Both outputs are left untouched when nothing matches.
    for (const sim::SimDevice& d : sim::config().input.devices) {
        for (const std::string& b : d.buttons) {
            if (same_nocase(b, name)) {
                *device = d.name;
                *exact = b;
                return true;
            }
        }
    }
    return false;
}

// Uses the same three lookups as deliver, so an identity accepted here is one that deliver can
// route. The numbers and names found are thrown away.
bool known_button(const std::string& identity) {
    const std::string name = identity.substr(1);
    int n = 0;
    std::string device, exact;
    return board_line(name, &n) || gameport_switch(name, &n) || find_sim_button(name, &device, &exact);
}

// A button the job maps to the list: its identity ("+name" before "-name").
std::string mapped_button(int list) {
    // Candidates are the device buttons in configured order, then the sixteen board lines, then
    // the four game port switches. The first one mapped to the list wins, so this order decides
    // which button the subject uses.
    std::vector<std::string> names;
    for (const sim::SimDevice& d : sim::config().input.devices) {
        for (const std::string& b : d.buttons) names.push_back(b);
    }
    for (int i = 0; i < 16; ++i) names.push_back("Bit" + std::to_string(i));
    for (int i = 1; i <= 4; ++i) names.push_back("Switch" + std::to_string(i));
    // The sign is the outer loop: every name is tried as a press before any is tried as a release.
    // A release mapping is returned only if no press is mapped to the list.
    for (const char* sign : {"+", "-"}) {
        for (const std::string& n : names) {
            const std::string id = sign + n;
            ButtonId b = find_button(id);
            if (b && response_class_list(b) == list) return id;
        }
    }
    // Empty means that the job maps none of the candidates to the list. Callers test for this
    // before they index the sign.
    return "";
}

// ---- The driver ----

struct Driver {
    // Filled in before the thread starts and only read afterwards, so the window observer and the
    // subject's thread can both read it without a lock.
    SubjectScript script;
    double request_delay_ms = kSubjectRequestDelayMs;
    platform::Thread* thread = nullptr;
    std::atomic<bool> running{false};
    platform::Event wake;
    // A count that on_window raises and the subject's thread compares with seen_windows, so an
    // opening is noticed even if it happens while that thread is busy.
    std::atomic<uint64_t> windows{0};       // response windows opened
    std::atomic<double> window_clock_on{0.0};

    // The subject's own thread only.
    uint64_t seen_windows = 0;
    int64_t next_request_ns = 0;  // no new request press before this
    uint16_t board = 0;           // board lines held
    uint8_t switches = 0;         // game port switches held (bits 4..7)
    bool told_no_request = false;

    // --subject-model: items without a line of their own draw their rule.
    SubjectModel model;
    // Advanced only by trial_rule, on the subject's own thread. The sequence of draws depends on
    // how often a rule is drawn, so planning a trial twice would change every later trial of the
    // run.
    ModelRandom random;
    // The trial planned when its clock-on frame was seen queued: its presses before that frame
    // are on the way, the others wait for the window.
    bool planned = false;
    long planned_item = 0;
    int32_t planned_tick = -1;  // the clock-on frame's tick
    std::vector<SubjectKey> planned_events;
};

// g_owner holds the driver's lifetime, while g_driver is the pointer the window observer reads.
// They are set and cleared at different moments in subject_start and subject_stop, so that the
// observer is cut off before the driver is destroyed.
std::unique_ptr<Driver> g_owner;
SubjectModel g_next_model;  // for the next subject_start
uint64_t g_next_seed = 0;
std::atomic<Driver*> g_driver{nullptr};

void speak(Driver& d, long item);

// The window observer. It sets the voice signal and hands the clock-on time to the subject's
// thread; the presses are worked out over there, in answer_window.
void on_window(double clock_on_ms) {
    Driver* d = g_driver.load(std::memory_order_acquire);
    if (!d) return;
    // Done here and not on the subject's thread, because the signal has to be in place before the
    // capture starts.
    speak(*d, job_flags.current_item.load());
    // Stored before the count is raised: the subject's thread reads the count first, so once it
    // sees the new count it also sees this clock-on time or a later one.
    d->window_clock_on.store(clock_on_ms);
    d->windows.fetch_add(1);
    d->wake.signal();
}

// Virtual time of a timebase time.
int64_t virtual_ns(double timebase_ms) {
    // The counter's value at timebase zero, found by reading both clocks now. If the counter shows
    // 5000000000 ns when the timebase shows 2000 ms, the origin is 3000000000 ns, and timebase
    // 2100 ms becomes 5100000000 ns.
    const int64_t origin = platform::counter() - int64_t(std::llround(core::timebase_ms() * 1e6));
    return origin + int64_t(std::llround(timebase_ms * 1e6));
}

// Routes a press or release to the board, the game port or a named device, with board and switch
// names taking precedence over a device button of the same name. Board and port calls send the
// whole state built up by earlier calls, so events that overlap there must be delivered in time
// order.
void deliver(Driver& d, const std::string& identity, int64_t at_ns) {
    const bool pressed = identity[0] == '+';
    const std::string name = identity.substr(1);
    int n = 0;
    if (board_line(name, &n)) {
        if (pressed) d.board = uint16_t(d.board | (1u << n));
        else d.board = uint16_t(d.board & ~(1u << n));
        sim::board_lines_at(at_ns, d.board);
        return;
    }
    if (gameport_switch(name, &n)) {
        // Switch 1 is bit 4 and switch 4 is bit 7.
        const uint8_t bit = uint8_t(1u << (n + 3));
        if (pressed) d.switches = uint8_t(d.switches | bit);
        else d.switches = uint8_t(d.switches & ~bit);
        // The port's lines read 0 while a switch is held, so the state is inverted: switch 1 alone
        // is held as 0x10 and sent as 0xEF.
        sim::gameport_at(at_ns, uint8_t(~d.switches));
        return;
    }
    std::string device, exact;
    if (find_sim_button(name, &device, &exact)) sim::input_at(device, exact, pressed, at_ns);
}

// The rule of the item's trial: its own line, else a draw of the model, else the '*' line or the
// default.
SubjectRule trial_rule(Driver& d, long item, int indicator) {
    if (d.model.active) {
        for (const SubjectRule& r : d.script.rules) {
            // An item with its own line returns before the model is asked and uses up no draws.
            // Adding such a line to a script therefore shifts the draws of the items after it,
            // even with the same seed.
            if (!r.every_item && r.item == item) return r;
        }
        return subject_model_rule(d.model, indicator, d.random);
    }
    return subject_rule_for(d.script, item);
}

// The presses and releases of the item's trial, in time order.
std::vector<SubjectKey> trial_events(Driver& d, long item) {
    // Read once and passed to both the rule and its events, so that both work from the same
    // correct response.
    const int indicator = job().cr_indicator.load();
    const SubjectRule rule = trial_rule(d, item, indicator);
    SubjectButtons buttons;
    // Only these two actions leave the button to the job's mapping. The others name their buttons
    // in the script or press none.
    if (rule.action == SubjectAction::Correct || rule.action == SubjectAction::Wrong) {
        buttons.positive = mapped_button(kListPositive);
        buttons.negative = mapped_button(kListNegative);
    }
    bool missing = false;
    std::vector<SubjectKey> events = subject_events(rule, indicator, buttons, &missing);
    if (missing)
        diag_print("*** Simulated subject: no button is mapped for the %s response of item %ld",
                   rule.action == SubjectAction::Correct ? "correct" : "wrong", item);
    return events;
}

// Before the window: when the item's clock-on frame is queued, its trial is planned and the
// presses it makes before that frame are put on the clock, counted from the time the frame is
// due (as a person anticipates the expected onset; a frame shown late does not move them).
void plan_trial(Driver& d) {
    const long item = job_flags.current_item.load();
    int32_t tick = -1;
    {
        // The frame list is walked only under the queue lock. The lock is given up before the
        // trial is planned, so no drawing, delivery or printing happens while it is held.
        QueueLockGuard g;
        for (const Frame* f = frame_pool().queue_first; f; f = f->next) {
            // The first clock-on frame that is neither flipped nor done is the one still to come.
            // Frames of earlier trials that remain in the queue are passed over.
            if ((f->flags & kFrameClockOn) && !(f->flags & (kFrameFlipped | kFrameDone))) {
                tick = f->start_tick;
                break;
            }
        }
    }
    // subject_loop calls this on every pass while presenting. The same item with the same tick is
    // already planned; going on would draw a second rule and deliver the early presses twice. The
    // tick is compared too, so a new clock-on frame of the same item gets a plan of its own.
    if (tick < 0 || (d.planned && d.planned_item == item && d.planned_tick == tick)) return;
    int64_t due_ns = 0;
    // Nothing has been stored yet, so if the tick has no time the next pass simply tries again.
    if (!simulate_tick_time_ns(tick, &due_ns)) return;
    d.planned = true;
    d.planned_item = item;
    d.planned_tick = tick;
    d.planned_events.clear();
    for (const SubjectKey& k : trial_events(d, item)) {
        if (k.at_ms < 0.0) {
            // at_ms is negative, so this lands before the due time: a frame due at 3000000000 ns
            // and a press at -150 ms give 2850000000 ns.
            const int64_t at = due_ns + int64_t(std::llround(k.at_ms * 1e6));
            if (at < platform::counter())
                diag_print("*** Simulated subject: %s %.1f ms before the clock-on frame of item %ld comes too early "
                           "for the item's frames, pressed at once",
                           k.identity.c_str(), -k.at_ms, item);
            deliver(d, k.identity, at);
        } else {
            // Kept relative to the clock-on. answer_window places these once the real clock-on
            // time is known, so they follow a frame that is shown late.
            d.planned_events.push_back(k);
        }
    }
}

// The item's voice, when its rule speaks: what the capture device hears from the capture's
// start (taken as the clock-on). Called at the clock-on, before the capture starts.
void speak(Driver& d, long item) {
    // This signal is set for each window, including those without a voice; otherwise the sound of
    // an earlier item would stay in place.
    sim::CaptureSignal s;  // silence unless the rule speaks
    const SubjectRule r = subject_rule_for(d.script, item);
    // With a model active, a '*' line does not speak, in line with trial_rule, where the model
    // takes the place of the '*' line.
    if (r.action == SubjectAction::Voice && (!d.model.active || !r.every_item)) {
        if (r.voice_samples) {
            s.kind = sim::CaptureSignal::Samples;
            s.samples = *r.voice_samples;
        } else {
            s.kind = sim::CaptureSignal::Tone;
            // The first sample at or after the RT: 100.1 ms is 2207.205 samples and becomes 2208.
            // The small subtraction keeps a product that rounding left just above a whole number
            // from moving on by one sample.
            s.at = int64_t(std::ceil(r.rt_ms * kCaptureRateHz / 1000.0 - 1e-9));
            s.amplitude = kSubjectVoiceAmplitude;
            s.hz = kSubjectVoiceHz;
        }
    }
    sim::capture_set_signal(s);
}

void answer_window(Driver& d, double clock_on_ms) {
    const long item = job_flags.current_item.load();
    std::vector<SubjectKey> events;
    // A plan counts only for the item now being answered. One left from another item is ignored,
    // and the rule is drawn here instead.
    if (d.planned && d.planned_item == item) {
        events = std::move(d.planned_events);
    } else {
        // Without a plan the real clock-on has already passed, so presses meant to come before it
        // can no longer be placed and are only reported.
        for (const SubjectKey& k : trial_events(d, item)) {
            if (k.at_ms >= 0.0) events.push_back(k);
            else diag_print("*** Simulated subject: item %ld's clock-on frame was not seen queued, the press "
                            "before it is left out", item);
        }
    }
    // Cleared whether or not the plan was used, so a later window of the same item cannot reuse
    // events that were moved out.
    d.planned = false;
    const bool voice = subject_rule_for(d.script, item).action == SubjectAction::Voice;
    if (events.empty() && !voice && job_flag(kFlagNoTimeLimit)) {
        // Only a response ends this window: without one the run would wait for ever.
        post_fatal_error("Item %ld waits for a response without a time limit (NOTIMELIMIT), and the simulated "
                         "subject gives it none: the dry run is stopped",
                         item);
        return;
    }
    // Event times count from the clock-on reported with the window, not from the moment this
    // thread wakes, so a late wake-up does not lengthen the RT.
    for (const SubjectKey& k : events) deliver(d, k.identity, virtual_ns(clock_on_ms + k.at_ms));
}

void press_request(Driver& d, int64_t now_ns) {
    std::string id = mapped_button(kListRequest);
    bool double_pulse = false;
    if (id.empty()) {
        // Tape pulses are requests too (two of them 200 ms apart with DOUBLETAPEPULSE).
        id = mapped_button(kListTapePulse);
        double_pulse = job_flag(kFlagDoubleTapePulse);
    }
    if (id.empty()) {
        if (!d.told_no_request) diag_print("*** Simulated subject: no button is mapped for the request");
        d.told_no_request = true;
        // No time reaches this value, so subject_loop stops trying for the rest of the run.
        d.next_request_ns = INT64_MAX;
        return;
    }
    const int64_t delay = int64_t(std::llround(d.request_delay_ms * 1e6));
    // The hold time also enters next_request_ns, which keeps the next try from starting while this
    // button is still down.
    const int64_t hold = int64_t(std::llround(kSubjectHoldMs * 1e6));
    int64_t at = now_ns + delay;
    const std::string name = id.substr(1);
    for (int i = 0; i < (double_pulse ? 2 : 1); ++i) {
        if (i > 0) at += int64_t(200) * 1000000;
        // A mapped release name counts when the button is let go.
        if (id[0] == '+') {
            deliver(d, id, at);
            deliver(d, "-" + name, at + hold);
        } else {
            deliver(d, "+" + name, at - hold);
            deliver(d, id, at);
        }
    }
    // A refused request (the state did not allow it) is tried again once this one is over.
    d.next_request_ns = at + hold + 1000000;
}

void subject_loop(Driver& d) {
    while (d.running.load()) {
        d.wake.wait(1);
        // subject_stop clears the flag before it signals, so the check after the wait ends the
        // thread without another pass over the job's state.
        if (!d.running.load()) break;
        const uint64_t w = d.windows.load();
        // Planning comes before answering within a pass, so the events left for the window are
        // ready when answer_window looks for them.
        if (job_state.load() == JOB_PRESENTING) plan_trial(d);
        if (w != d.seen_windows) {
            d.seen_windows = w;
            answer_window(d, d.window_clock_on.load());
        }
        if (job_state.load() == JOB_AWAIT_REQUEST && !job_flags.request.load()) {
            const int64_t now = platform::counter();
            if (now >= d.next_request_ns) press_request(d, now);
        }
        // A naming task: the simulated experimenter confirms each response as it was given.
        // With a remote monitor connected, the monitor answers instead.
        if (job_state.load() == JOB_NAMING_CHECK && naming_answer() == 0 && !shell_hooks().monitor_connected())
            naming_task_answer(1);
    }
}

}  // namespace

// Builds the script in a local and moves it out at the end, so *out is unchanged when a line is
// refused. The first bad line ends the parse.
bool parse_subject_script(const std::string& text, SubjectScript* out, std::string* error) {
    SubjectScript s;
    std::map<long, int> item_lines;
    int every_line = 0;
    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack its newline; it then runs to the end of the text, and pos moves
        // past the end to stop the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        // A '#' starts a comment anywhere in the line, so a button or file name cannot contain
        // one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const std::vector<std::string> tokens = split_blanks(line);
        if (tokens.empty()) continue;
        SubjectRule r;
        r.line = line_no;
        std::string why;
        if (!parse_rule(tokens, &r, &why)) {
            if (error) *error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        }
        int* earlier = nullptr;
        if (r.every_item) earlier = &every_line;
        else earlier = &item_lines[r.item];
        if (*earlier != 0) {
            if (error)
                *error = "line " + std::to_string(line_no) + ": item " + (r.every_item ? std::string("*") : std::to_string(r.item)) +
                         " already has a rule on line " + std::to_string(*earlier);
            return false;
        }
        *earlier = line_no;
        s.rules.push_back(std::move(r));
    }
    *out = std::move(s);
    return true;
}

bool load_subject_script(const std::string& path, SubjectScript* out, std::string* error) {
    std::string text;
    if (platform::read_all(platform::files(), path, &text) != 0) {
        if (error) *error = path + ": cannot be read";
        return false;
    }
    std::string why;
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, so a voice file name can be appended directly: "runs/a.txt" gives
    // "runs/". A path without a slash gives an empty folder.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // The voices are loaded only after a successful parse, as they work on the rules in *out. If a
    // voice fails, *out already holds the parsed rules, so callers must go by the return value.
    if (!parse_subject_script(text, out, &why) || !load_subject_voices(out, folder, &why)) {
        if (error) *error = path + " " + why;
        return false;
    }
    return true;
}

// Reduces a decoded sound to one channel of 16-bit samples at the capture rate, by picking frames
// without any filtering or interpolation. *out is touched only once the sound is known to hold
// samples.
bool voice_samples_from_wav(const std::vector<uint8_t>& bytes, const std::string& name, std::vector<int16_t>* out,
                            std::string* why) {
    WavSound w;
    WavReport report;
    if (!wav_decode(bytes.data(), bytes.size(), name, WavCues{}, &w, &report)) {
        *why = report.empty() ? "<" + name + "> is not a sound" : report.front();
        return false;
    }
    const size_t block = w.format.block_align;
    // The division drops an incomplete frame at the end, so sample never reads past the data.
    const size_t frames = block ? w.samples.size() / block : 0;
    if (frames == 0 || w.format.rate == 0) {
        *why = "<" + name + "> holds no samples";
        return false;
    }
    // The first channel of frame f as a 16-bit value.
    auto sample = [&](size_t f) -> int16_t {
        const uint8_t* p = w.samples.data() + f * block;
        switch (w.format.bits) {
        // 8-bit samples are unsigned with silence at 128, so 128 becomes 0, 255 becomes 32512 and
        // 0 becomes -32768.
        case 8: return int16_t((int(p[0]) - 128) * 256);
        case 16: return int16_t(uint16_t(p[0] | (p[1] << 8)));
        // Samples are little-endian, so the upper two of the three bytes are the 16-bit value and
        // the lowest is dropped. The default case does the same with four bytes.
        case 24: return int16_t(uint16_t(p[1] | (p[2] << 8)));
        default: return int16_t(uint16_t(p[2] | (p[3] << 8)));
        }
    };
    // One second at 44100 Hz has 44100 frames and gives 22050 samples, sample k taken from frame
    // 2k. Rounding down here keeps the last index computed below inside the sound.
    const uint64_t n = uint64_t(frames) * kCaptureRateHz / w.format.rate;
    out->clear();
    out->reserve(size_t(n));
    for (uint64_t k = 0; k < n; ++k) out->push_back(sample(size_t(k * w.format.rate / kCaptureRateHz)));
    return true;
}

bool load_subject_voices(SubjectScript* script, const std::string& folder, std::string* error) {
    for (SubjectRule& r : script->rules) {
        // A voice rule without a file was given an RT. It keeps no samples, and speak makes a tone
        // for it.
        if (r.action != SubjectAction::Voice || r.voice_file.empty()) continue;
        const std::string path = r.voice_file[0] == '/' ? r.voice_file : folder + r.voice_file;
        std::string text;
        std::string why;
        auto samples = std::make_shared<std::vector<int16_t>>();
        if (platform::read_all(platform::files(), path, &text) != 0) {
            why = "<" + r.voice_file + "> cannot be read";
        } else {
            const std::vector<uint8_t> bytes(text.begin(), text.end());
            voice_samples_from_wav(bytes, r.voice_file, samples.get(), &why);
        }
        // A non-empty reason is the sign of failure for both the reading and the decoding, which
        // is why the decoder's return value is not looked at.
        if (!why.empty()) {
            if (error) *error = "line " + std::to_string(r.line) + ": " + why;
            return false;
        }
        // The samples are shared, so the copies of a rule that subject_rule_for returns do not
        // copy the sound.
        r.voice_samples = std::move(samples);
    }
    return true;
}

// An item's own line wins wherever it stands, since a '*' line is only remembered until the search
// has ended. With neither, the default-constructed rule applies.
SubjectRule subject_rule_for(const SubjectScript& script, long item) {
    const SubjectRule* every = nullptr;
    for (const SubjectRule& r : script.rules) {
        if (r.every_item) every = &r;
        else if (r.item == item) return r;
    }
    if (every) return *every;
    return SubjectRule{};
}

std::vector<SubjectKey> subject_events(const SubjectRule& rule, int indicator, const SubjectButtons& buttons,
                                       bool* missing) {
    std::vector<SubjectKey> out;
    if (missing) *missing = false;
    // A press is let go kSubjectHoldMs later; a mapped release name is preceded by its press.
    auto press = [&out](const std::string& id, double at) {
        // Both halves of a press are emitted in time order, as deliver needs for the board and
        // game port state.
        if (id[0] == '+') {
            out.push_back(SubjectKey{id, at});
            out.push_back(SubjectKey{"-" + id.substr(1), at + kSubjectHoldMs});
        } else {
            // A release after the clock-on frame is pressed no earlier than that frame.
            const double down = at >= 0.0 ? std::max(0.0, at - kSubjectHoldMs) : at - kSubjectHoldMs;
            out.push_back(SubjectKey{"+" + id.substr(1), down});
            out.push_back(SubjectKey{id, at});
        }
    };
    std::string id;
    switch (rule.action) {
    case SubjectAction::None:
    case SubjectAction::Voice:
        return out;
    case SubjectAction::Correct:
        if (indicator == kExpectNoResponse) return out;  // not answering is the correct answer
        // Every indicator other than negative and no-response is answered with the positive
        // button.
        id = indicator == kExpectNegative ? buttons.negative : buttons.positive;
        break;
    case SubjectAction::Wrong:
        // The opposite button is the wrong one. When no response is expected any press is wrong,
        // so the positive button is used, or the negative one if no positive is mapped.
        if (indicator == kExpectNegative) id = buttons.positive;
        else if (indicator == kExpectNoResponse) id = buttons.positive.empty() ? buttons.negative : buttons.positive;
        else id = buttons.negative;
        break;
    case SubjectAction::Button:
        if (rule.identity[0] == '-') out.push_back(SubjectKey{rule.identity, rule.rt_ms});  // a release alone
        else press(rule.identity, rule.rt_ms);
        return out;
    case SubjectAction::Keys:
        out = rule.keys;
        // Keys may be listed in any order in the script. The sort is stable, so keys with equal
        // times keep the order in which they were written.
        std::stable_sort(out.begin(), out.end(),
                         [](const SubjectKey& a, const SubjectKey& b) { return a.at_ms < b.at_ms; });
        return out;
    }
    // An unmapped button gives no events and raises the flag, which lets trial_events tell this
    // apart from a rule that intends no press.
    if (id.empty()) {
        if (missing) *missing = true;
        return out;
    }
    press(id, rule.rt_ms);
    return out;
}

// Checks only the names written in the script. The buttons for correct and wrong come from the
// job's mapping and are looked up trial by trial in trial_events.
bool check_subject_buttons(const SubjectScript& script, std::string* error) {
    for (const SubjectRule& r : script.rules) {
        std::vector<std::string> ids;
        if (r.action == SubjectAction::Button) ids.push_back(r.identity);
        for (const SubjectKey& k : r.keys) ids.push_back(k.identity);
        for (const std::string& id : ids) {
            if (!known_button(id)) {
                if (error)
                    *error = "line " + std::to_string(r.line) + ": no button <" + id + "> on the simulated input devices";
                return false;
            }
        }
    }
    return true;
}

bool subject_start(const SubjectScript& script, double request_delay_ms, std::string* error) {
    // Ends an earlier subject first, so two threads never act at once. This happens even if the
    // new script is then refused.
    subject_stop();
    if (!check_subject_buttons(script, error)) return false;
    auto d = std::make_unique<Driver>();
    d->script = script;
    d->request_delay_ms = std::max(0.0, request_delay_ms);
    // Takes the model set by subject_use_model and then resets it, so it serves one start. A
    // script refused above has not used it up.
    d->model = g_next_model;
    d->random = ModelRandom(g_next_seed);
    g_next_model = SubjectModel{};
    d->running.store(true);
    Driver* p = d.get();
    // Published once its script, model and generator are filled in. The release store pairs with
    // the acquire load in on_window, so an observer that sees the pointer sees those fields too.
    g_driver.store(p, std::memory_order_release);
    set_window_observer(on_window);
    p->thread = platform::threads().start("subject", [p] { subject_loop(*p); });
    if (!p->thread) {
        // The driver is destroyed on return, so the observer and the pointer are withdrawn first.
        set_window_observer(nullptr);
        g_driver.store(nullptr);
        if (error) *error = "the simulated subject could not be started";
        return false;
    }
    g_owner = std::move(d);
    return true;
}

// Takes effect at the next subject_start. A subject already running has its own copies of the
// model and the generator and is not affected.
void subject_use_model(const SubjectModel& model, uint64_t seed) {
    g_next_model = model;
    g_next_seed = seed;
}

// Does nothing without a running subject, so it can be called repeatedly. The order matters: the
// observer is detached, the thread is told to end and woken, and the driver is freed only after
// the join, because the thread works on it by reference.
void subject_stop() {
    if (!g_owner) return;
    set_window_observer(nullptr);
    g_driver.store(nullptr, std::memory_order_release);
    g_owner->running.store(false);
    g_owner->wake.signal();
    if (g_owner->thread) platform::threads().join_for(g_owner->thread, -1);
    g_owner.reset();
}

}  // namespace runner
