// Feedback: the lines shown after each judged item, and the step that shows them.
#include "runner/input/feedback.h"

#include <algorithm>
#include <climits>

#include "runner/base/check.h"
#include "runner/input/responses.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/output/results.h"
#include "runner/present/scheduler.h"
#include "runner/language/job_record.h"
#include "runner/language/presenter.h"
#include "runner/output/results_sink.h"
#include "runner/base/job_state.h"

namespace runner {

namespace {

TextLineQueue g_queue = nullptr;

int saturated_delay(int64_t ticks) { return int(std::clamp<int64_t>(ticks, INT_MIN, INT_MAX)); }

}  // namespace

uint32_t feedback_display_flags() {
    return job_flag(kFlagFbOnlyClearBehind) ? kFeedbackClearBehindFlags : kFeedbackFlags;
}

std::vector<FeedbackLine> feedback_lines(double rt, bool recorded) {
    std::vector<FeedbackLine> out;
    const JobSettings& st = job_settings();
    if (job_flag(kFlagNoFeedback)) return out;
    if (job_flag(kFlagCorrectFeedbackOnly) && !(rt > 0.0)) return out;
    if (job_flag(kFlagWrongFeedbackOnly) && rt > 0.0) return out;
    const uint32_t flags = feedback_display_flags();
    const int row = st.feedback_line;
    // Typed responses: the line that takes the echo away is all there is.
    if (job_flag(kFlagZillionEnterKey)) {
        out.push_back(FeedbackLine{row, flags | kFeedbackEndFlags, kFeedbackDelayTicks, ""});
        return out;
    }
    // An item without an expected-response mark was not judged: telling the subject it was
    // wrong would be false.
    if (!recorded) return out;
    std::string text;
    if (rt > 0.0) text = st.correct_feedback;
    else if (rt == -double(st.timeout_ms)) text = st.too_late_feedback;
    else text = st.wrong_feedback;
    if (rt > 0.0 && !job_flag(kFlagNoFeedbackTime))
        text += text_format(" %.*f", std::clamp(st.feedback_precision, 0, kPrecisionMax), rt);
    out.push_back(FeedbackLine{row, flags, kFeedbackDelayTicks, text});
    out.push_back(FeedbackLine{row, flags | kFeedbackEndFlags,
                               saturated_delay(int64_t(st.feedback_duration) + kFeedbackDelayTicks), ""});
    return out;
}

void set_text_line_queue(TextLineQueue queue) { g_queue = queue; }

bool queue_feedback_text(const FeedbackLine& line, int64_t base_tick) {
    TextLineQueue q = g_queue ? g_queue : queue_text_line_at;
    return q(base_tick, line.row, line.flags, line.delay_ticks, line.text);
}

bool queue_display_end(const FeedbackLine& line, int64_t base_tick) {
    // Counted before it is queued (the scheduler may take it back as soon as it is queued),
    // and the count undone when it was not.
    job_flags.items_in_flight.fetch_add(1);
    if (queue_feedback_text(line, base_tick)) return true;
    const int before = job_flags.items_in_flight.fetch_sub(1);
    RUNNER_CHECK(before > 0, "items in flight %d before a display's count is undone", before);
    return false;
}

void feedback_step() {
    Job& j = job();
    const long item = job_flags.current_item.load();
    const double rt = rt_store_get(item);
    const bool recorded = item_recorded();
    const bool rc = job_flag(kFlagResponseContingent);
    // Each response-contingent part counts as an item of its own.
    if (rc && j.cr_indicator != kExpectNone) job_flags.current_item.fetch_add(1);

    // Every line of the display counts from one tick, however long each takes to render, so
    // that the text is cleared exactly the feedback duration after it appears.
    const std::vector<FeedbackLine> lines = feedback_lines(rt, recorded);
    const int64_t base = presenter().current_tick();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i + 1 == lines.size()) queue_display_end(lines[i], base);
        else queue_feedback_text(lines[i], base);
    }

    if (rc && item_continues()) {
        // The part just judged gets its line before the next part is judged.
        results_sink().write_item_line();
        j.item_start_tick = presenter().current_tick();
        set_job_state(JOB_BUILD_ITEM);
    } else {
        set_job_state(JOB_NEXT_ITEM);
    }
}

}  // namespace runner
