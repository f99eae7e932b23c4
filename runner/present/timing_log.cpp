/*
 * Pairs each flip asked for during a run with the display's record of when it became visible, then
 * keeps, logs and sums up the differences. timing_run_start empties the shared state g and notes
 * the display serial to expect next; timing_flip_asked queues what was wanted; timing_collect
 * takes entries off the front as their serials turn visible. The pairing is by order alone, so one
 * entry has to be queued per flip, in flip order. Outside an active run the queueing, collecting
 * and ending calls do nothing.
 */
#include "runner/present/timing_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/frame.h"
#include "runner/base/job_state.h"
#include "runner/language/job_record.h"
#include "runner/present/display_errors.h"
#include "runner/present/text.h"

namespace runner {

namespace {

struct Asked {
    int64_t tick;
    double scheduled_ms;
    std::string name;
    int item;
};

struct State {
    std::mutex m;  // guards everything below (memory only; never held across a platform call)
    TimingRun run;
    std::deque<Asked> asked;  // flips asked for, not yet seen visible, in order
    int64_t next_serial = 1;  // the display's serial of the first of them
    bool active = false;
    platform::File log;
    bool log_failed = false;
};

State g;
TimingOptions g_options;

// A frame's name as the reports give it, kept on one line.
std::string frame_name(const Frame& f) {
    const char* text = frame_text(f);
    size_t limit = kDisplayErrorRawMax;
    if (f.text_length > 0) limit = std::min(limit, static_cast<size_t>(f.text_length));
    std::string name = plain_text(text, strnlen(text, limit));
    if (name.size() > kDisplayErrorNameMax) name.resize(kDisplayErrorNameMax);
    // The log puts names between double quotes, so a quote inside one would break its format. The
    // cast keeps bytes of 128 and up, which a signed char would hold as negative numbers.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 32 || c == '"') c = ' ';
    return name;
}

void log_write(const std::string& line) {
    // After one failed write the rest are skipped; timing_run_end reports the failure once, after
    // closing the file.
    if (!g.log.is_open() || g.log_failed) return;
    if (platform::files().write(g.log, line.data(), line.size()) != 0) g.log_failed = true;
}

// A time on the clock's counter as a time of the job's clock.
double job_ms_of(int64_t counter_ns) { return core::timebase_ms() - double(platform::counter() - counter_ns) / 1e6; }

// Rounded to 0.1, without a negative zero.
double tenth(double v) {
    double r = std::round(v * 10.0) / 10.0;
    // An input of -0.04 rounds to -0.0, which compares equal to 0.0 and is returned as plain 0.0.
    return r == 0.0 ? 0.0 : r;
}

}  // namespace

TimingOptions& timing_options() { return g_options; }
const TimingRun& timing_run() { return g.run; }

bool timing_run_start() {
    platform::Display& d = platform::display();
    const platform::DisplayTiming t = d.timing();
    platform::FlipRecord last;
    // Flips from before the run must not be matched: if the last one had serial 41, the first
    // entry of this run waits for 42. With no flip yet it waits for 1.
    const int64_t base = d.last_flip(&last) ? last.serial : 0;
    std::string input;
    std::vector<std::string> input_notes;
    if (platform::g_services.input) {
        input = platform::input().time_source();
        input_notes = platform::input().take_notes();
    }
    if (input.empty()) input = "the time of reading";
    {
        std::lock_guard<std::mutex> lk(g.m);
        g.run = TimingRun{};
        g.run.display_source = t.source;
        g.run.measured = t.measured;
        g.asked.clear();
        g.next_serial = base + 1;
        g.active = true;
    }
    diag_print("display: %s", t.source.c_str());
    diag_print("input: %s", input.c_str());
    for (const std::string& n : t.notes) diag_print("%s", n.c_str());
    for (const std::string& n : input_notes) diag_print("%s", n.c_str());
    if (!t.measured) {
        diag_print("*** display onsets are modelled, not measured");
        if (g_options.strict) {
            diag_print("*** --strict-timing: the run does not start on modelled display onsets");
            std::lock_guard<std::mutex> lk(g.m);
            g.active = false;
            return false;
        }
    }
    if (!g_options.log_path.empty()) {
        if (platform::files().open(g_options.log_path, platform::FileMode::Write, &g.log) != 0) {
            diag_print("Cannot open the timing log <%s>", g_options.log_path.c_str());
            std::lock_guard<std::mutex> lk(g.m);
            g.active = false;
            return false;
        }
        g.log_failed = false;
        log_write("# display: " + t.source + "\n# input: " + input +
                  "\n# tick scheduled_ms \"frame\" item onset_ms onset_error_ms\n");
    }
    return true;
}

void timing_flip_asked(const Frame& f, double scheduled_ms) {
    // Built before the lock is taken, so copying the text does not hold up timing_collect. The
    // item is the one current now, not when the flip is seen.
    Asked a{int64_t(f.start_tick), scheduled_ms, frame_name(f), job_flags.current_item.load()};
    std::lock_guard<std::mutex> lk(g.m);
    if (g.active) g.asked.push_back(std::move(a));
}

void timing_collect() {
    platform::Display& d = platform::display();
    for (;;) {
        int64_t serial;
        {
            std::lock_guard<std::mutex> lk(g.m);
            if (!g.active || g.asked.empty()) return;
            serial = g.next_serial;
        }
        platform::FlipRecord r;
        // Not visible yet: the entry stays at the front for the next call, and later flips wait
        // behind it, which keeps the frames in order.
        if (!d.flip_by_serial(serial, &r)) return;
        // Converted by age: a record 5,000,000 ns old when the job clock reads 1200.0 ms gives an
        // onset of 1195.0 ms.
        const double onset = job_ms_of(r.onset_ns);
        std::string line;
        {
            std::lock_guard<std::mutex> lk(g.m);
            // The lock was free during the display call, and timing_run_end may have emptied the
            // queue in between.
            if (g.asked.empty()) return;
            Asked a = std::move(g.asked.front());
            g.asked.pop_front();
            // Moves together with the pop, or later entries would be paired with the wrong flip's
            // record.
            ++g.next_serial;
            // Late: shown a refresh or more after its time (half a refresh covers the jitter of
            // the time stamps), or after a blank its swap missed.
            const double refresh = job().tuning.refresh_ms;
            // With a 10 ms refresh and a scheduled time of 1000 ms, an onset of 1004 is on time
            // and 1006 is late. Without a known refresh only missed blanks make a frame late.
            const bool late = r.missed > 0 || (refresh > 0.0 && onset - a.scheduled_ms > refresh / 2.0);
            FrameOnset fo{a.tick, a.scheduled_ms, onset, a.name, a.item, late, r.missed};
            (r.page_flip ? g.run.page_flips : g.run.copies) += 1;
            char head[64], tail[64];
            snprintf(head, sizeof head, "%lld %.3f \"", static_cast<long long>(fo.tick), fo.scheduled_ms);
            snprintf(tail, sizeof tail, "\" %d %.3f %.3f\n", fo.item, fo.onset_ms, fo.onset_ms - fo.scheduled_ms);
            // The line has to be built before fo is moved into the run.
            line = head + fo.name + tail;
            g.run.frames.push_back(std::move(fo));
            log_write(line);
        }
    }
}

void onset_error_stats(const std::vector<FrameOnset>& frames, double* median, double* max_abs) {
    std::vector<double> e;
    for (const FrameOnset& f : frames) e.push_back(f.onset_ms - f.scheduled_ms);
    *median = 0.0;
    *max_abs = 0.0;
    if (e.empty()) return;
    // After sorting, the largest error in size is at one of the two ends. Errors of -3, 1, 2 and 4
    // give a median of 1.5 and a maximum of 4.
    std::sort(e.begin(), e.end());
    *median = e.size() % 2 ? e[e.size() / 2] : (e[e.size() / 2 - 1] + e[e.size() / 2]) / 2.0;
    *max_abs = std::max(std::fabs(e.front()), std::fabs(e.back()));
}

void timing_run_end() {
    {
        std::lock_guard<std::mutex> lk(g.m);
        if (!g.active) return;
    }
    // Must come before active is cleared, since timing_collect returns at once on an inactive run.
    // It takes the mutex itself, so the check above has to release it first.
    timing_collect();
    const platform::DisplayTiming t = platform::display().timing();
    for (const std::string& n : t.notes) diag_print("%s", n.c_str());
    // Devices unplugged (or plugged in) during the run.
    if (platform::g_services.input)
        for (const std::string& n : platform::input().take_notes()) diag_print("%s", n.c_str());
    int late = 0, missed = 0;
    double median = 0.0, max_abs = 0.0;
    int64_t page_flips = 0, copies = 0;
    size_t frames = 0;
    {
        std::lock_guard<std::mutex> lk(g.m);
        g.active = false;
        // Flips still not visible are dropped and appear in neither the frames nor the summary.
        g.asked.clear();
        for (const FrameOnset& f : g.run.frames) {
            late += f.late;
            missed += f.missed;
        }
        onset_error_stats(g.run.frames, &median, &max_abs);
        page_flips = g.run.page_flips;
        copies = g.run.copies;
        frames = g.run.frames.size();
    }
    // Only a run that showed frames has a summary. Its errors are given to 0.1 ms (the log has
    // them to the microsecond): finer differences are the retrace thread's poll step.
    if (frames > 0)
        diag_print("timing: %zu frames, %d late, %d blanks missed, onset error median %.1f ms, max %.1f ms, %lld page "
                   "flips",
                   frames, late, missed, tenth(median), tenth(max_abs), static_cast<long long>(page_flips));
    // A change of time source is a note in the results as well.
    if (t.source_changes > 0)
        diag_note("display time source changed %d times during the run, now %s", t.source_changes, t.source.c_str());
    if (g.log.is_open()) {
        char flips[96];
        snprintf(flips, sizeof flips, "# flips: %lld page flips, %lld copies\n", static_cast<long long>(page_flips),
                 static_cast<long long>(copies));
        log_write(flips);
        // Closed even after a failed write; a failing close counts as a write failure too.
        if (platform::files().close(&g.log) != 0) g.log_failed = true;
        if (g.log_failed) diag_print("Cannot write the timing log <%s>", g_options.log_path.c_str());
    }
}

}  // namespace runner
