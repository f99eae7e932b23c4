// Feedback after each judged item: "Correct", "... Wrong ..." or "No response" (optionally with
// the reaction time) on the feedback line for the feedback duration, and the step JOB_FEEDBACK,
// which shows it and decides where the job goes next. The texts themselves and their syntax are
// the item language's (set_feedback_text); this is the showing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runner/present/scheduler.h"

namespace runner {

// Display flags of the feedback line: display only, or with FBONLYCLEARBEHIND display only, no
// erase and clear-behind.
inline constexpr uint32_t kFeedbackFlags = 0x2;
inline constexpr uint32_t kFeedbackClearBehindFlags = 0x80000A;
// Added to the line that ends a feedback display: the last-frame flag (the tick scheduler takes
// the display off the items in flight) and "clear the previous clear-behind rectangle".
inline constexpr uint32_t kFeedbackEndFlags = 0x1 | 0x1000000;
inline constexpr int kFeedbackDelayTicks = 2;
inline constexpr int kTypedEchoDelayTicks = 3;

// The job's feedback display flags.
uint32_t feedback_display_flags();

// One text line for the display queue.
struct FeedbackLine {
    int row = 0;
    uint32_t flags = 0;
    int delay_ticks = 0;
    std::string text;
};

// What the feedback step shows for an item with reaction time rt, from the job settings: no
// lines (NOFEEDBACK, CORRECTFEEDBACKONLY, WRONGFEEDBACKONLY, or an item that recorded nothing),
// the empty line that removes the typed-response echo (ZILLIONENTERKEY), or the text and the
// empty line that ends it. When lines are given, the last one ends the display (it carries
// kFeedbackEndFlags) and counts as one item in flight.
std::vector<FeedbackLine> feedback_lines(double rt, bool recorded);

// The display queue of text lines (default: the scheduler's queue_text_line_at); tests install
// a recorder. A line is shown at base_tick + delay_ticks; a base_tick of kTextLineNow is the
// tick at which it is queued. Returns whether the line was queued.
using TextLineQueue = bool (*)(int64_t base_tick, int row, uint32_t flags, int delay_ticks, const std::string& text);
void set_text_line_queue(TextLineQueue queue);  // nullptr: the scheduler's
bool queue_feedback_text(const FeedbackLine& line, int64_t base_tick = kTextLineNow);
// Queues a line that ends a display and counts the display in flight, but only when the line
// was queued: a line that could not be rendered is never shown, so it could never take the
// count back.
bool queue_display_end(const FeedbackLine& line, int64_t base_tick = kTextLineNow);

// JOB_FEEDBACK (the job hook).
void feedback_step();

}  // namespace runner
