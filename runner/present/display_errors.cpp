// Display error slots, the run's timing statistics and the test-mode timing displays.
#include "runner/present/display_errors.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/threads.h"
#include "runner/base/job_settings.h"
#include "runner/present/text.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

namespace {

// Slot kind while the recorder fills it: held, but not yet an error the report may read.
constexpr int kSlotFilling = -1;

// The kind field is the handshake between the threads. A recorder takes a slot by moving kind from
// 0 to kSlotFilling, writes the plain fields while it holds the slot, then stores the real kind;
// the report reads the fields and puts 0 back. A new field must be written before that last store
// and read before the slot is freed.
struct Slot {
    std::atomic<int> kind{0};  // 0 free, kSlotFilling, or the error's kind (published last)
    char raw[kDisplayErrorRawMax];
    size_t raw_length = 0;
    int item = 0;
    double value = 0.0;
    int critical_ticks = 0;
    double late_flip_ms = 0.0;
    int32_t tick = 0;
    double time_ms = 0.0;
};

Slot g_slots[kDisplayErrorSlots];

// Critical errors (skipped intervals) and late flips, each under its own lock.
platform::Lock g_critical_lock;
int g_critical_errors = 0;
int g_recent_critical = 0;
int g_biggest_critical = 0;

// No function here holds two of the statistics locks at once, so there is no locking order to
// keep; a change that nests them would create one.
platform::Lock g_late_flip_lock;
int g_late_flip_errors = 0;
double g_recent_late_flip_ms = 0.0;
double g_biggest_late_flip_ms = 0.0;
// The most recent late flip of the current item: a late flip of an earlier item explains
// nothing about this one's frames.
double g_item_late_flip_ms = 0.0;

// Requested sleeps: a fixed table, so the retrace thread never allocates. Requested lengths
// stay below the tuning's sleep time, so a few entries suffice.
constexpr int kSleepRecordMax = 64;
platform::Lock g_sleep_lock;
SleepRecord g_sleeps[kSleepRecordMax];
int g_sleep_count = 0;

void (*g_video_report)() = nullptr;

// The attribute makes the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not accept it after the parameter list of a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut, and the buffer is terminated in either case.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const char* plural(long n) { return n == 1 ? "" : "s"; }

// Flags of line q of n lines in a one-flip display of several lines.
TimingDisplayLine display_line(int q, int n, int row, std::string text) {
    // Tested before q == 0, so with n = 1 the lone line would come out as a last line with the
    // no-erase flag. sleeping_display_lines therefore builds a single line itself.
    if (q == n - 1) return {row, kFrameLastOfItem | kFrameDisplayOnly | kFrameNoErase, 2, std::move(text)};
    if (q == 0) return {row, kFrameComposed | kFrameDisplayOnly, 0, std::move(text)};
    return {row, kFrameComposed | kFrameNoErase | kFrameDisplayOnly, 0, std::move(text)};
}

}  // namespace

bool display_error_record(int item, const Frame& element, int kind, double value, int critical_ticks,
                          int32_t tick, double time_ms) {
    // Checked before the search, so that unmarked frames of a time-critical job do not use up
    // slots.
    if (job_settings().time_critical_frames && (element.flags & kFrameTimeCritical) == 0) return false;
    for (Slot& s : g_slots) {
        int expected = 0;
        // The strong form does not fail spuriously, so a free slot is not passed over. Acquire
        // pairs with the release that freed the slot: the report's reads of the old contents are
        // over before they are overwritten here.
        if (!s.kind.compare_exchange_strong(expected, kSlotFilling, std::memory_order_acquire)) continue;
        // Only the raw text is copied here; the report removes its formatting.
        const char* text = frame_text(element);
        size_t limit = kDisplayErrorRawMax;
        if (element.text_length > 0) limit = std::min(limit, static_cast<size_t>(element.text_length));
        // Copies up to the first NUL, the element's own length when it is positive, or 2048 bytes,
        // whichever comes first. No terminator is stored, so raw must be read together with
        // raw_length.
        s.raw_length = strnlen(text, limit);
        memcpy(s.raw, text, s.raw_length);
        s.item = item;
        s.value = value;
        s.critical_ticks = critical_ticks;
        {
            // The lock covers just this one read; the slot itself needs none, since kSlotFilling
            // already keeps others out.
            platform::LockGuard g(g_late_flip_lock);
            s.late_flip_ms = g_item_late_flip_ms;
        }
        s.tick = tick;
        s.time_ms = time_ms;
        // Publishes the slot. The release half makes the fields above visible to the report that
        // loads this kind with acquire, so nothing may be written to the slot after this line.
        s.kind.exchange(kind, std::memory_order_acq_rel);
        return true;
    }
    return false;
}

void display_stats_critical_error(int ticks) {
    // The three numbers change under one lock, so display_timing_stats cannot see a new count
    // beside an old maximum.
    platform::LockGuard g(g_critical_lock);
    g_recent_critical = ticks;
    g_biggest_critical = std::max(g_biggest_critical, ticks);
    ++g_critical_errors;
}

void display_stats_late_flip(double late_ms) {
    platform::LockGuard g(g_late_flip_lock);
    g_recent_late_flip_ms = late_ms;
    g_item_late_flip_ms = late_ms;
    g_biggest_late_flip_ms = std::max(g_biggest_late_flip_ms, late_ms);
    ++g_late_flip_errors;
}

void display_errors_item_start() {
    platform::LockGuard g(g_late_flip_lock);
    // Only the per-item value is cleared; the recent and biggest late flips describe the whole run
    // and stay until display_errors_reset.
    g_item_late_flip_ms = 0.0;
}

bool sleep_record_add(int requested_ms, double slept_ms) {
    {
        platform::LockGuard g(g_sleep_lock);
        // A linear search over the used entries. A length already in the table is still counted
        // when the table is full; only a 65th distinct length fails.
        for (int i = 0; i < g_sleep_count; ++i) {
            if (g_sleeps[i].requested_ms == requested_ms) {
                ++g_sleeps[i].count;
                g_sleeps[i].total_ms += slept_ms;
                return true;
            }
        }
        if (g_sleep_count < kSleepRecordMax) {
            g_sleeps[g_sleep_count++] = {requested_ms, 1, slept_ms};
            return true;
        }
    }
    // Reached after the inner block has released the sleep lock, so the settings are not touched
    // while it is held.
    job_settings().test_mode = 0;
    return false;
}

DisplayTimingStats display_timing_stats() {
    // Each group is copied under its own lock and so agrees within itself, but an event may fall
    // between the two blocks.
    DisplayTimingStats st;
    {
        platform::LockGuard g(g_critical_lock);
        st.critical_errors = g_critical_errors;
        st.recent_critical_ticks = g_recent_critical;
        st.biggest_critical_ticks = g_biggest_critical;
    }
    {
        platform::LockGuard g(g_late_flip_lock);
        st.late_flip_errors = g_late_flip_errors;
        st.recent_late_flip_ms = g_recent_late_flip_ms;
        st.biggest_late_flip_ms = g_biggest_late_flip_ms;
    }
    return st;
}

std::vector<SleepRecord> sleep_records() {
    platform::LockGuard g(g_sleep_lock);
    // Hands out a copy, so the caller can sort and format it without holding up the thread that
    // adds sleeps.
    return std::vector<SleepRecord>(g_sleeps, g_sleeps + g_sleep_count);
}

// Works from its arguments alone and touches no slot: first what happened, then the effect on the
// previous frame, then the likely cause when one is known.
std::vector<std::string> display_error_lines(const DisplayError& e, double refresh_ms) {
    std::vector<std::string> lines;
    lines.push_back(format("Display error at msec %.2f, tick %d in item %d, frame \"%s\"", e.time_ms, e.tick, e.item,
                           e.frame_name.c_str()));
    if (e.kind == kDisplayErrorLate) {
        int ticks = static_cast<int>(e.value);
        lines.push_back(format("  moved into video memory %d tick%s late", ticks, plural(ticks)));
    } else {
        lines.push_back(format("  %.2fms of refused video flips occured", e.value));
    }
    lines.push_back("   (previous frame's duration will have been longer)");
    if (e.critical_ticks > 0) {
        lines.push_back(format("  -- possibly caused by another process taking %d tick%s", e.critical_ticks,
                               plural(e.critical_ticks)));
        // Callback delays of 1 ms or less are not mentioned as a cause.
        if (e.late_flip_ms > 1.0) {
            // Without a refresh interval the late callback alone is taken as the cause.
            bool callback_explains = refresh_ms <= 0.0 || e.late_flip_ms / refresh_ms + 1.0 >= e.value;
            // With a refresh of 10 ms and a callback 25 ms late the sum is 25 / 10 + 1 = 3.5: a
            // frame 3 ticks late is put down to the callback, one 4 ticks late is only called
            // exaggerated by it.
            if (callback_explains)
                lines.push_back(format("  -- but more than likely due to msec callback being %.2fms late", e.late_flip_ms));
            else
                lines.push_back(format("  -- exaggerated by msec callback being %.2fms late", e.late_flip_ms));
        }
    } else if (e.late_flip_ms > 1.0) {
        lines.push_back(format("  -- due to msec callback being %.2fms late", e.late_flip_ms));
    }
    return lines;
}

void display_error_report() {
    double refresh_ms = job().tuning.refresh_ms;
    int held = 0;
    for (Slot& s : g_slots) {
        int kind = s.kind.load(std::memory_order_acquire);
        // Passes over free slots and those still being filled; the latter are left for a later
        // report. A new error kind has to be added to this test, or its slots would stay held
        // until the next reset.
        if (kind != kDisplayErrorLate && kind != kDisplayErrorRefusedFlips) continue;
        ++held;
        DisplayError e;
        e.kind = kind;
        e.frame_name = plain_text(s.raw, s.raw_length);
        // Cut after the formatting is gone, so that markup does not use up part of the 150
        // characters.
        if (e.frame_name.size() > kDisplayErrorNameMax) e.frame_name.resize(kDisplayErrorNameMax);
        e.item = s.item;
        e.value = s.value;
        e.critical_ticks = s.critical_ticks;
        e.late_flip_ms = s.late_flip_ms;
        e.tick = s.tick;
        e.time_ms = s.time_ms;
        for (const std::string& line : display_error_lines(e, refresh_ms)) diag_note("%s", line.c_str());
        // Frees the slot after its last read; from here on a recorder may take it again, even
        // while this loop is still running.
        s.kind.exchange(0, std::memory_order_acq_rel);
    }
    if (held == kDisplayErrorSlots) diag_note("There were more than %d display errors", kDisplayErrorSlots);
    if (g_video_report) g_video_report();
}

void display_error_set_video_report(void (*video_report)()) { g_video_report = video_report; }

void display_errors_reset() {
    // Frees slots whatever their state, one being filled included, so no recorder may be at work
    // during a reset. The old contents can stay, as they are not read while kind is 0.
    for (Slot& s : g_slots) s.kind.store(0, std::memory_order_release);
    {
        platform::LockGuard g(g_critical_lock);
        g_critical_errors = g_recent_critical = g_biggest_critical = 0;
    }
    {
        platform::LockGuard g(g_late_flip_lock);
        g_late_flip_errors = 0;
        g_recent_late_flip_ms = g_biggest_late_flip_ms = g_item_late_flip_ms = 0.0;
    }
    platform::LockGuard g(g_sleep_lock);
    // Resetting the count is enough: sleep_record_add writes a whole entry when it takes one.
    g_sleep_count = 0;
}

std::vector<TimingDisplayLine> statistics_display_lines(double now_ms, int32_t ticks, double first_tick_ms) {
    DisplayTimingStats st = display_timing_stats();
    // Before the first tick there is no interval to divide.
    double ms_per_retrace = ticks >= 1 ? (now_ms - first_tick_ms) / ticks : 0.0;
    std::string texts[] = {
        format("Millisectime %.2f", now_ms),
        format("Video Retraces %d", ticks),
        format("msecs/retrace %1.3f", ms_per_retrace),
        format("Critical errors %d", st.critical_errors),
        format("Most recent critical error %d ticks", st.recent_critical_ticks),
        format("Biggest critical error %d ticks", st.biggest_critical_ticks),
        format("Late Flip critical errors %d", st.late_flip_errors),
        format("Most recent Late Flip critical error %.2fms", st.recent_late_flip_ms),
        format("Biggest Late Flip critical error %.2fms", st.biggest_late_flip_ms),
    };
    // Must match the number of texts above; the offset of 4 in the row then centres the nine lines
    // on row 0.
    constexpr int n = 9;
    std::vector<TimingDisplayLine> lines;
    for (int q = 0; q < n; ++q) lines.push_back(display_line(q, n, q - 4, std::move(texts[q])));
    return lines;
}

std::vector<TimingDisplayLine> sleeping_display_lines() {
    std::vector<SleepRecord> records = sleep_records();
    std::stable_sort(records.begin(), records.end(),
                     [](const SleepRecord& a, const SleepRecord& b) { return a.requested_ms > b.requested_ms; });
    int n = static_cast<int>(records.size());
    std::vector<TimingDisplayLine> lines;
    for (int q = 0; q < n; ++q) {
        const SleepRecord& r = records[q];
        // The division is defined because a record starts with a count of 1.
        std::string text = format("Sleeping Interval of %dms requested %d time%s, av. sleep %.2fms", r.requested_ms,
                                  r.count, plural(r.count), r.total_ms / r.count);
        // Rows are centred with n / 2: three records take rows -1 to 1, four take rows -2 to 1.
        if (n == 1)
            lines.push_back({0, kFrameLastOfItem | kFrameDisplayOnly, 2, std::move(text)});
        else
            lines.push_back(display_line(q, n, q - n / 2, std::move(text)));
    }
    return lines;
}

}  // namespace runner
