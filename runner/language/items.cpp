// Items: the item state and build_item, which parses the current item (or its next
// response-contingent part) into frame records. The pieces it uses are listed in
// items_internal.h.
#include "runner/language/items.h"

#include "runner/language/counters.h"
#include "runner/language/items_internal.h"
#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

namespace items_internal {

ItemState g_item;
int g_saved_progressive_pos = 0;

}  // namespace items_internal

using namespace items_internal;

namespace {

bool building() { return job_state.load() == JOB_BUILD_ITEM; }

}  // namespace

ItemState& item_state() { return g_item; }

void items_reset() {
    g_item = ItemState{};
    g_saved_progressive_pos = 0;
}

bool item_continues() { return g_item.continues; }

double refresh_interval_ms() {
    const double t = job().tuning.refresh_ms;
    if (t > 0.0) return t;
    const int hz = job_settings().video_mode.refresh_hz;
    return 1000.0 / (hz > 0 ? hz : 60);
}

void build_item() {
    Job& j = job();
    ItemState& it = g_item;
    const JobSettings& s = job_settings();
    release_item_frames();  // nothing of an earlier item stays on the list
    if (!it.continues) {
        // A new item: the item-level values (the indicator and the skip mark come from the start).
        branch_state().pending.call = false;
        it.progressive = false;
        it.progressive_pos = 0;
        it.progressive_step = 0;
        it.continue_progressive = false;
        it.number = job_flags.current_item.load();
        it.rt_correction_item = 0;
        j.visual_signal = false;
        j.acoustic_signal = false;
        j.signal_period_ms = 0.0;
    }
    // Per item, and per response-contingent part.
    it.clock_on_seen = false;
    it.offset = s.delay;
    it.next_flags = 0;
    it.last_frame = nullptr;
    it.last_rc = false;
    it.continues = false;
    const bool rc = job_flag(kFlagResponseContingent) && job_flags.current_item.load() != 0;

    size_t i = j.after_number;
    bool ended_by_semicolon = false;
    bool part_ended = false;
    while (building() && !ended_by_semicolon && !part_ended) {
        FrameBuild fb;
        fb.f = element_add_to_item();
        if (!fb.f) {
            // The pool reported it; the item cannot be built.
            set_job_state(JOB_TERMINATE);
            break;
        }
        Frame& f = *fb.f;
        f.pan = job_settings().default_panning;
        f.flags |= it.next_flags;
        it.next_flags = 0;
        it.frame_rc = rc;

        char sep = 0;
        while (building() && !sep) {
            const std::string& t = j.item_buf.text;
            const char c = at(t, i);
            switch (c) {
            case '\0':
                fatal_error("INCOMPLETE ITEM");
                break;
            case ' ':
            case '>':
                ++i;
                break;
            case '"': {
                size_t q = t.find('"', i + 1);
                if (q == std::string::npos) {
                    fatal_error("INCOMPLETE ITEM");
                    break;
                }
                fb.has_text = true;
                fb.text_start = i + 1;
                fb.text_len = q - i - 1;
                fb.close_quote = q;
                i = q + 1;
                break;
            }
            case '/':
            case ';':
                sep = c;
                ++i;
                break;
            case ',':
                if (f.flags & kFrameSound) {
                    fatal_error("Comma Frame Separator cannot be used with Sound Frames");
                    break;
                }
                fb.has_duration = true;
                fb.duration = 0;
                f.flags |= kFrameComposed;
                it.frame_rc = false;
                it.next_flags |= kFrameNoErase;
                sep = c;
                ++i;
                break;
            case '<': {
                std::string value;
                int ivalue = 0;
                int kw = lex_keyword(false, t, &i, &value, &ivalue);
                if (kw < 0) {
                    set_job_state(JOB_TERMINATE);
                    break;
                }
                frame_keyword(kw, value, ivalue, fb);
                break;
            }
            default:
                if (frame_switch(t, &i, fb)) ++i;
                break;
            }
        }
        if (!building()) break;
        it.last_rc = it.frame_rc;
        if (!end_frame(fb, &i)) break;
        if (sep == ';') ended_by_semicolon = true;
        else if (sep == '/' && it.frame_rc) part_ended = true;
    }
    if (building()) finish_item(ended_by_semicolon, i);
    if (job_state.load() == JOB_TERMINATE) {
        // The item is not shown: a fatal error, or the job's end in a syntax check.
        it.continues = false;
        release_item_frames();
        it.last_frame = nullptr;
    }
}

}  // namespace runner
