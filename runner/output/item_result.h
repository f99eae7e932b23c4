// The result of the item just judged, as the results output writes it into the spool file:
// when the next item is read, when a response-contingent item is built, and at stop and abort.
// The response code fills it on the job loop's thread once the item's response window has
// closed; writing the item's line consumes it (every field back to its default).
#pragma once
#include <string>
#include <vector>

#include "runner/base/job_settings.h"

namespace runner {

// One button event of the zillion response buffer.
struct ZillionEvent {
    ButtonId button = nullptr;  // press or release name ("+A", "-Button 0")
    double time_ms = 0.0;       // timebase time of the event
};

struct ItemResult {
    // The item's RT slot (.azk and zillion modes). recorded: the item was judged and its RT
    // stored, so its line is written even when the RT is 0 (a naming correction of |RT| < 1,
    // a time-out of 0). An item that recorded nothing writes no .azk line.
    bool rt_recorded = false;
    double rt = 0.0;  // signed, in clock units; the naming correction's value when corrected

    // .zil mode: the item started an RT clock (a clock-on frame or DVCLOCKON); only such
    // items write a .zil line, whether or not they carry an expected-response mark, so the
    // evaluate step fills these before it looks at the mark. The zillion buffer itself may
    // be emptied once its events are copied here.
    bool clock_started = false;
    double clock_on_ms = 0.0;           // the response clock-on time: event offsets count from it
    std::vector<ZillionEvent> events;   // the zillion buffer in order (at most ZILLIONRESPONSES)
    std::string typed_text;             // ZILLIONENTERKEY: the typed text of the buffer

    // RECORDCLOCKONTIME: the display time of the item's clock-on frame (the COT is counted from
    // the first one written in the job).
    double clock_on_display_ms = 0.0;

    // The abort flag as it stood when the item's response window closed (abort item key or
    // Escape): the line gets the abort mark.
    bool aborted = false;

    // What the evaluate step judged, for the results table beside the results file: the
    // item's correct-response indicator (0 none, 1 '+', 2 '-', 3 '^', 4 '='), the response
    // code (0 none: the window timed out or was aborted, 1 positive, 2 negative) and the
    // button of the accepted response (null when none, and in zillion mode).
    int indicator = 0;
    int response_code = 0;
    ButtonId response_button = nullptr;
};

// The process-wide record, and its reset (job start, and after each written line).
inline ItemResult g_item_result;
inline ItemResult& item_result() { return g_item_result; }
inline void item_result_reset() { g_item_result = ItemResult{}; }

}  // namespace runner
