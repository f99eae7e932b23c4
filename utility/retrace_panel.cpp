// The retrace tuning panel's fields.
#include "utility/retrace_panel.h"

#include <cstdio>

#include "core/format.h"
#include "core/settings.h"

namespace utility {

namespace {

// Integers as the panel shows them (unsigned), doubles with three decimals.
std::string whole(uint32_t v) { return std::to_string(v); }
std::string real(double v) { return core::dialog_number_text(v); }

// Writes one column of the panel. The automatic, stored and tuned columns differ only in the ids
// passed in, so all three are formatted alike.
void show(RetracePanel* p, int sleep_id, int timeout_id, int lines_id, int refresh_id, const core::Tuning& t) {
    p->text[sleep_id] = whole(t.sleep_ms);
    p->text[timeout_id] = real(t.timeout_ms);
    p->text[lines_id] = whole(uint32_t(t.max_blit_lines));
    p->text[refresh_id] = real(t.refresh_ms);
}

}  // namespace

// Only the Registry, percentage and sound fields get a text here. The automatic, tuned and key
// fields stay absent until retrace_panel_determine fills them, so that call comes next.
RetracePanel retrace_panel_make() {
    RetracePanel p;
    for (int id : {kStoredSleep, kStoredTimeout, kStoredLines, kStoredRefresh}) p.text[id] = "None";
    for (int id : {kTimedOutPct, kMultiplePct, kCertainPct, kSound1, kSound2, kSound3, kRecycle}) p.text[id] = "0";
    return p;
}

// Settles p->current in rising priority: what it held before, then the automatic values if they
// can be computed, then a stored value that parses. The texts follow from that choice.
void retrace_panel_determine(RetracePanel* p, double refresh_ms, double blit_ms, int scan_lines,
                             const std::string& key, const std::string* stored, std::string* message) {
    message->clear();
    core::Tuning automatic;
    if (automatic_values(refresh_ms, blit_ms, scan_lines, &automatic)) {
        p->current = automatic;
        show(p, kAutoSleep, kAutoTimeout, kAutoLines, kAutoRefresh, automatic);
    } else {
        for (int id : {kAutoSleep, kAutoTimeout, kAutoLines, kAutoRefresh}) p->text[id] = "None";
    }
    p->text[kKeyInUse] = key;
    if (stored) {
        // Scanned into locals, so a text that breaks off after two numbers cannot leave p->current
        // half replaced.
        int sleep = 0, lines = 0;
        double timeout = 0, refresh = 0;
        if (std::sscanf(stored->c_str(), "%d %lf %d %lf", &sleep, &timeout, &lines, &refresh) == 4) {
            p->current = core::Tuning{uint32_t(sleep), timeout, lines, refresh};
            show(p, kStoredSleep, kStoredTimeout, kStoredLines, kStoredRefresh, p->current);
        } else {
            *message = core::format_text("Invalid default value <%s> for Registry Key <%s>", stored->c_str(), key.c_str());
        }
    }
    // Runs on every path and overwrites whatever was typed into the tuned edits.
    show(p, kTunedSleep, kTunedTimeout, kTunedLines, kTunedRefresh, p->current);
}

// Copies texts only, including "None" when there are no automatic values. p->current does not
// change until retrace_panel_validate has read the edits.
void retrace_panel_use_automatic(RetracePanel* p) {
    p->text[kTunedSleep] = p->text[kAutoSleep];
    p->text[kTunedTimeout] = p->text[kAutoTimeout];
    p->text[kTunedLines] = p->text[kAutoLines];
    p->text[kTunedRefresh] = p->text[kAutoRefresh];
}

// Collects the edits for validate_tuned, which is given p->current to write to. This is the step
// that carries typed values into the current ones, so it must run before a test or a save that is
// meant to use them.
bool retrace_panel_validate(RetracePanel* p, int scan_lines, SoundSchedule* sound, std::string* message) {
    TunedTexts t;
    t.sleep = p->text[kTunedSleep];
    t.timeout = p->text[kTunedTimeout];
    t.refresh = p->text[kTunedRefresh];
    t.max_lines = p->text[kTunedLines];
    t.sound_start[0] = p->text[kSound1];
    t.sound_start[1] = p->text[kSound2];
    t.sound_start[2] = p->text[kSound3];
    t.recycle = p->text[kRecycle];
    return validate_tuned(t, scan_lines, &p->current, sound, message);
}

// Works from p.current, not from the edit fields: text typed since the last validation is not part
// of the value.
bool retrace_panel_save_value(const RetracePanel& p, std::string* value, std::string* message) {
    if (!tuning_savable(p.current)) {
        *message = "The current values cannot be saved: " + format_tuning(p.current) +
                   "\nSleep time, time-out, max. lines to blit and refresh interval must all be above 0.";
        return false;
    }
    *value = format_tuning(p.current);
    return true;
}

// Shows p->current rather than reading the settings back, so call it before anything changes the
// current values again.
void retrace_panel_saved(RetracePanel* p) {
    show(p, kStoredSleep, kStoredTimeout, kStoredLines, kStoredRefresh, p->current);
}

// The three texts arrive ready formatted in the listing. A listing without ticks returns early,
// leaving the percentages of the previous test in place.
void retrace_panel_listed(RetracePanel* p, const TraceListing& l) {
    if (l.ticks == 0) return;
    p->text[kTimedOutPct] = l.timed_out_text;
    p->text[kMultiplePct] = l.marked_text;
    p->text[kCertainPct] = l.certain_text;
}

}  // namespace utility
