// What the retrace tuning panel shows and does, apart from its controls: the texts of its
// fields by control id after each event, for the panel toolkit to put on the screen. The batch
// form uses the same values functions (retrace_tune.h).
#pragma once
#include <map>
#include <string>

#include "core/retrace.h"
#include "utility/retrace_tune.h"

namespace utility {

// Control ids of the panel's fields.
enum RetracePanelId {
    kAutoSleep = 100, kAutoTimeout = 101, kAutoLines = 124, kAutoRefresh = 140,
    kTunedSleep = 102, kTunedTimeout = 103, kTunedLines = 107, kTunedRefresh = 113,
    kStoredSleep = 120, kStoredTimeout = 121, kStoredLines = 123, kStoredRefresh = 142,
    kKeyInUse = 122, kTimedOutPct = 110, kMultiplePct = 111, kCertainPct = 150,
    kSound1 = 106, kSound2 = 108, kSound3 = 109, kRecycle = 130,
};

struct RetracePanel {
    core::Tuning current;                 // the current values
    std::map<int, std::string> text;      // the fields' texts by control id
};

// The template's texts: "None" under Registry, "0" in the percentages and the sound fields.
RetracePanel retrace_panel_make();

// Opening and "Re-Determine Automatic Values": the determination's interval and blit time (0 or
// not finite when nothing was measured: "None" under Automatic, the current values stay), the
// per-mode key and its stored value (nullptr when there is none). A stored value that does not
// give four numbers is reported in *message ("Invalid default value <%s> for Registry Key <%s>")
// and the automatic values stay current. The tuned edits then show the current values.
void retrace_panel_determine(RetracePanel* p, double refresh_ms, double blit_ms, int scan_lines,
                             const std::string& key, const std::string* stored, std::string* message);
// "Use Automatic Values": the automatic texts into the tuned edits.
void retrace_panel_use_automatic(RetracePanel* p);
// "Do Test" and "Enh. Retrace" first: the checks of the tuned edits, each passing field stored
// into the current values at once.
bool retrace_panel_validate(RetracePanel* p, int scan_lines, SoundSchedule* sound, std::string* message);
// "Save Last Used values in Registry": the value to write, or false with *message when the
// current values may not be stored (a sleep or max. lines of 0, a value that is not finite).
// After the write, retrace_panel_saved shows them under Registry.
bool retrace_panel_save_value(const RetracePanel& p, std::string* value, std::string* message);
void retrace_panel_saved(RetracePanel* p);
// After a test's listing: the three percentages, unchanged when no tick was met.
void retrace_panel_listed(RetracePanel* p, const TraceListing& l);

}  // namespace utility
