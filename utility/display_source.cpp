/*
 * Keeps a short list of runs and turns it into one line about the display's clock.
 * display_run_begin opens an entry holding the display's source serial at that moment,
 * display_run_mode_done fills the newest entry with the sources taken since, and
 * display_sources_since merges the entries past a mark. The begin call has to come first, as the
 * second one writes to whichever entry is newest.
 */
#include "utility/display_source.h"

#include <deque>

#include "platform/platform.h"

namespace utility {

namespace {

struct RunRecord {
    int64_t serial = 0;        // 1 for the program's first run
    int64_t log_mark = 0;      // the display's source serial when the run began
    bool mode_set = false;
    std::vector<platform::DisplaySourceUse> used;
    bool changed = false;      // a display without a record said its source had changed
};

// The runs' thread only (the shell's, or the batch form's).
struct Record {
    std::deque<RunRecord> runs;  // the last kRunsKept
    int64_t serial = 0;
};
constexpr size_t kRunsKept = 32;

Record& record() {
    static Record r;
    return r;
}

std::string use_text(const platform::DisplaySourceUse& u) {
    const std::string name = u.source == "modelled" ? "modelled vertical blank" : u.source;
    return name + (u.measured ? ", measured" : ", not measured");
}

// Sources A, A, B, A are listed as A, B, A with changed set. The same source going from measured
// to not measured counts as a change too.
void add_use(DisplaySources* s, const platform::DisplaySourceUse& u) {
    if (!s->used.empty() && s->used.back().source == u.source && s->used.back().measured == u.measured) return;
    if (!s->used.empty()) s->changed = true;
    s->used.push_back(u);
}

}  // namespace

void display_run_begin() {
    Record& r = record();
    RunRecord run;
    run.serial = ++r.serial;
    run.log_mark = platform::display().sources_used_serial();
    r.runs.push_back(run);
    // A run dropped here is lost to later queries: a mark set 40 runs ago yields 32 runs.
    if (r.runs.size() > kRunsKept) r.runs.pop_front();
}

void display_run_mode_done() {
    Record& r = record();
    if (r.runs.empty()) return;
    RunRecord& run = r.runs.back();
    platform::Display& d = platform::display();
    run.mode_set = true;
    run.used = d.sources_used(run.log_mark);
    // Both tests are needed: a display that has recorded sources before, but none in this run,
    // keeps an empty list.
    if (run.used.empty() && d.sources_used_serial() == 0) {
        // A display that keeps no record: what it says now, while the mode is still set.
        const platform::DisplayTiming t = d.timing();
        if (t.source != "none") run.used.push_back({0, t.source, t.measured});
        run.changed = t.source_changes > 0;
    }
}

int64_t display_runs_mark() { return record().serial; }

DisplaySources display_sources_since(int64_t mark) {
    DisplaySources s;
    for (const RunRecord& run : record().runs) {
        if (run.serial <= mark) continue;
        s.runs++;
        if (run.mode_set) s.modes_set++;
        for (const platform::DisplaySourceUse& u : run.used) add_use(&s, u);
        s.changed = s.changed || run.changed;
    }
    return s;
}

// Before the first run the mark is -1 and the list is empty, so runs stays 0.
DisplaySources last_run_display_sources() { return display_sources_since(record().serial - 1); }

std::string display_sources_text(const DisplaySources& s) {
    if (s.runs == 0) return "display: not used (no test took the screen)";
    if (s.modes_set == 0) return "display: not used (the test did not set its mode)";
    if (s.used.empty()) return "display: unknown (the display did not name its time source)";
    std::string text = "display: ";
    for (size_t i = 0; i < s.used.size(); ++i) text += (i ? ", then " : "") + use_text(s.used[i]);
    // Tested before changed, which add_use also sets for a second source; the last wording is for
    // a lone source.
    if (s.used.size() > 1) return text + " (the source changed during the run)";
    if (s.changed) return text + " (after a change of source during the run)";
    return text;
}

}  // namespace utility
