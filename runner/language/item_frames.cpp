// The frames of an item: the body's keywords and switch characters, the end of each frame
// (its text, media, duration and start) and the end of the item (see items_internal.h).
#include <cmath>
#include <new>

#include "core/timebase.h"
#include "runner/language/items_internal.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/language/media_cache.h"
#include "runner/language/parameter_line.h"
#include "runner/prep/macros.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"
#include "runner/language/presenter.h"

namespace runner::items_internal {

namespace {

// Half a unit of the third decimal with which the refresh interval is stored.
constexpr double kStoredIntervalTolerance = 0.0005;

// Keywords refused in the item body.
bool parameter_only(int kw) {
    switch (kw) {
    case KW_SCRAMBLE: case KW_GROUPING: case KW_SCRAMBLESEED: case KW_VARIABLEGROUPING:
    case KW_EXTENDEDPARAMETERS: case KW_ENDOFPARAMETERS:
    case KW_MULTISCRAMBLEG: case KW_MULTISCRAMBLES: case KW_MULTISCRAMBLEI: case KW_MULTISCRAMBLEDOLLARS:
    case KW_MULTISCRAMBLEBACKSLASH: case KW_MULTISCRAMBLEVARIABLEGROUP:
    case KW_AZKIIRESPONSES: case KW_ZILLIONRESPONSES: case KW_VIDEOMODE: case KW_NUMBEROFITEMS:
    case KW_CLOCKUNITS: case KW_INPUTDEVICE: case KW_ZILLIONENTERKEYNAME: case KW_BINARYRESPONSES:
    case KW_ABORTITEMKEYNAME: case KW_INVERTOUTPUT: case KW_REVERTOUTPUTHEX: case KW_REVERTOUTPUT:
        return true;
    default:
        return false;
    }
}

// Nothing but white space after the item: no item follows it in the file.
bool rest_of_file_blank(const Job& j) {
    for (size_t k = j.item_end; k < j.file.size(); ++k) {
        if (!is_c_space(j.file.bytes[k])) return false;
    }
    return true;
}

// ---- The frame being built ----

void set_duration(FrameBuild& fb, int64_t ticks) {
    fb.has_duration = true;
    fb.duration = ticks < 0 ? 0 : saturate32(ticks);  // a negative duration would run time backwards
    if (fb.duration == 0) fb.f->flags |= kFrameComposed;
    g_item.frame_rc = false;
}

bool sound_allowed(const Frame& f) {
    if (f.flags & kFrameNoErase) {
        fatal_error("Comma Frame Separator cannot be used with Sound Frames");
        return false;
    }
    return true;
}

bool set_output(Frame& f, uint32_t code) {
    if (!job_services().has_digital_output()) {
        fatal_error("Output specified with no <InputDevice PIO12> parameter");
        return false;
    }
    f.flags |= kFrameOutput;
    f.output_code = job_settings().invert_output ? ~code : code;
    return true;
}

void set_progressive(Frame& f, int x, int step) {
    f.progressive_x = x;
    g_item.progressive = true;
    g_item.progressive_pos = x;
    g_item.progressive_step = step;
}

void set_rt_correction(int32_t ms) {
    if (job_flag(kFlagAcousticControl)) g_item.rt_correction_item = ms;
    else g_item.rt_correction_job = ms;
}

void set_animation(Frame& f, int32_t count, bool has_duration, int32_t duration) {
    f.animation_count = count;
    f.animation_duration = has_duration ? duration : job_settings().default_frame_duration;
    g_item.animation_used = true;
}

void set_writing_color(Frame& f, int32_t number) {
    f.writing_color = decode_color(uint32_t(number));
    job_settings().job_flags |= kFlagRtfColorOverride;
}

// The media kind the frame's flags name, with its default extension.
int frame_media_kind(const Frame& f) {
    if (f.flags & kFrameStreamingAudio) return MEDIA_STREAM;
    if (f.flags & kFrameSound) return MEDIA_SOUND;
    if (f.flags & kFrameDigitalVideo) return MEDIA_VIDEO;
    if (f.flags & kFrameGraphic) return MEDIA_IMAGE;
    return MEDIA_FREE;
}

// Inserts the counter's value after the frame's text in the item buffer; *cursor (past the
// insertion point) moves with the text after it.
bool append_counter_value(FrameBuild& fb, size_t* cursor) {
    Job& j = job();
    const Counter* c = find_counter(fb.append_counter);
    if (!c) return false;
    const std::string digits = std::to_string(c->value);
    Frame& f = *fb.f;
    if (!fb.has_text) {
        f.own_text += digits;
        f.text_length = int(f.own_text.size());
        return true;
    }
    std::string& t = j.item_buf.text;
    size_t needed = t.size() + digits.size() + 1;
    size_t capacity = j.item_buf.capacity;
    while (capacity < needed) capacity += kItemBufferGrowth;
    if (capacity > kItemBufferMax) {
        fatal_error("Error reallocing item_buf to %d bytes", int(capacity));
        return false;
    }
    try {
        t.insert(fb.close_quote, digits);
    } catch (const std::bad_alloc&) {
        fatal_error("Error reallocing item_buf to %d bytes", int(capacity));
        return false;
    }
    j.item_buf.capacity = capacity;
    fb.close_quote += digits.size();
    fb.text_len += digits.size();
    f.text_length = int(fb.text_len);
    if (*cursor >= fb.close_quote - digits.size()) *cursor += digits.size();
    return true;
}

// The media entry of a frame that names media, found in the cache by the frame's key. A video
// or sound frame without a duration of its own takes the media's; a sound's lead (its probe and
// the sound latency) moves the frames before it later when the item's offset leaves it no room.
bool link_frame_media(FrameBuild& fb) {
    Frame& f = *fb.f;
    const JobSettings& s = job_settings();
    const double T = refresh_interval_ms();
    const int kind = frame_media_kind(f);
    MediaKey key;
    key.kind = kind;
    key.name = media_file_name(fb.has_text ? std::string(frame_text(f)) : f.own_text, fb.extension);
    key.rect = f.media_rect;
    key.x = f.x;
    key.y = f.y;
    key.play_from = f.play_from;
    key.play_to = f.play_to;
    key.bmp_multipliers = f.bmp_multipliers;
    key.pan = f.pan;
    key.volume = f.volume;
    key.visual_probe = fb.visual_probe;
    key.start_cue = fb.start_cue;
    key.end_cue = fb.end_cue;
    MediaEntry* e = media_find(key);
    if (!e || !e->loaded) {
        f.flags &= ~kFrameMediaFlags;
        fatal_error("Lost Graphic/Sound Data File \"%.*s\"", quote_len(key.name), key.name.c_str());
        return false;
    }
    f.media_entry = e;
    f.media_object = e->object;
    if (kind == MEDIA_VIDEO) {
        if (!fb.has_duration) {
            fb.has_duration = true;
            fb.duration = double_to_int(media_loader().video_duration_ms(*e, f.dv_frame_duration) / T);
        }
    } else if (kind == MEDIA_SOUND || kind == MEDIA_STREAM) {
        const double p = e->probe_ms;
        double lead = 0.0;
        if (!fb.has_duration) {
            fb.has_duration = true;
            fb.duration = double_to_int(std::floor(p / T + 1.0));
        } else {
            lead = kind == MEDIA_STREAM ? 0.0 : p;
        }
        f.lead_exact_ms = lead + media_cache().sound_latency_ms;
        f.lead_ms = double_to_int(std::floor(f.lead_exact_ms));
        const double n = std::floor(f.lead_ms / T + 1.0 - (double(g_item.offset) - double(s.delay)));
        if (n > 0) {
            const int32_t shift = double_to_int(n);
            diag_print("DQ adjusted by %d ticks to allow for sound", shift);
            for (Frame* g = frame_pool().item_first; g && g != &f; g = g->next)
                g->start_tick = saturate32(int64_t(g->start_tick) + shift);
            g_item.offset = saturate32(int64_t(g_item.offset) + shift);
        }
    }
    return true;
}

}  // namespace

// End of a frame (separator already applied).
bool end_frame(FrameBuild& fb, size_t* cursor) {
    Job& j = job();
    Frame& f = *fb.f;
    const JobSettings& s = job_settings();
    // The text: ended in the item buffer, or the frame's own (empty) text.
    if ((f.flags & kFrameNoErase) && !fb.has_text) f.flags |= kFrameComposed;
    if (fb.has_text) {
        j.item_buf.text[fb.close_quote] = '\0';
        f.text_offset = fb.text_start;
        f.text_length = int(fb.text_len);
    } else {
        f.text_offset = kFrameOwnText;
        f.own_text.clear();
        f.text_length = 0;
    }
    // An appended counter.
    if (fb.has_append && !append_counter_value(fb, cursor)) return false;
    // Only a video can start the clock at one of its frames: elsewhere the item would wait
    // for a clock on that never comes.
    if (f.dv_clock_on_frame >= 0 && !(f.flags & kFrameDigitalVideo)) {
        fatal_error("<DVCLOCKON> in a frame without <DIGITALVIDEO>, use * to start the clock");
        return false;
    }
    if (frame_media_kind(f) != MEDIA_FREE && !link_frame_media(fb)) return false;
    // Duration and start.
    if (!fb.has_duration) fb.duration = s.default_frame_duration;
    f.start_tick = g_item.offset;
    g_item.offset = saturate32(int64_t(g_item.offset) + fb.duration);
    // Time-critical frames hand it on.
    if ((f.flags & kFrameTimeCritical) && (fb.duration == 0 || (f.flags & kFrameSound)))
        g_item.next_flags |= kFrameTimeCritical;
    return true;
}

// ---- Keywords of the item body ----

// The keywords of the body that build_item handles itself. False: the job is ending.
bool frame_keyword(int kw, const std::string& value, int ivalue, FrameBuild& fb) {
    Job& j = job();
    JobSettings& s = job_settings();
    Frame& f = *fb.f;
    switch (kw) {
    case KW_NOERASE: f.flags |= kFrameNoErase; return true;
    case KW_TIMECRITICALFRAME:
        f.flags |= kFrameTimeCritical;
        s.time_critical_frames = true;
        return true;
    case KW_FRAMEDURATION: set_duration(fb, ivalue); return true;
    case KW_MSFRAMEDURATION: {
        // Ticks = integer part of (d + T) / T = d / T + 1. The refresh interval T is stored
        // with three decimals, so the true interval may be up to half a unit of the third
        // decimal (0.0005 ms) shorter than T: d is divided by T - 0.0005, so that a duration
        // that is a whole number of true refreshes counts them all (100 ms at 60 Hz, stored
        // as 16.667 ms, is 7 ticks, not 6). Only a d within that tolerance below such a
        // multiple, a few thousandths of a millisecond, counts one tick more than exact.
        double d = 0.0;
        scan_reals(value, &d, 1);
        const double T = refresh_interval_ms();
        const double divisor = T > 2 * kStoredIntervalTolerance ? T - kStoredIntervalTolerance : T;
        set_duration(fb, int64_t(std::floor(std::fmax(std::fmin(d / divisor + 1.0, 2147483647.0), -2147483648.0))));
        return true;
    }
    case KW_COUNTERFRAMEDURATION: {
        int32_t ticks = 0;
        if (!counter_frame_duration(ivalue, &ticks)) return false;
        set_duration(fb, ticks);
        return true;
    }
    case KW_METHODOFDISPLAY: s.job_flags = octal_value(value); return true;
    case KW_METHODOFINPUT: s.input_kinds = octal_value(value); return true;
    case KW_CLOCKON:
        f.flags |= kFrameClockOn;
        g_item.clock_on_seen = true;
        return true;
    case KW_CRPOSITIVE: j.cr_indicator = 1; return true;
    case KW_CRNEGATIVE: j.cr_indicator = 2; return true;
    case KW_CRNORESPONSE: j.cr_indicator = 3; return true;
    case KW_CRANYRESPONSE: j.cr_indicator = 4; return true;
    case KW_TEXTROW: f.text_row = clamp_text_row(ivalue); return true;
    case KW_AGAINWHEN: {
        int32_t v[2] = {0, 0};
        int n = scan_ints(value, v, 2);
        set_animation(f, v[0], n == 2, v[1]);
        return true;
    }
    case KW_BELL: f.flags |= kFrameBell; return true;
    case KW_CONTINUE: f.flags |= kFrameContinue; return true;
    case KW_DELAY: g_item.offset = ivalue; return true;
    case KW_ERASEALL: f.flags |= kFrameEraseAll; return true;
    case KW_FEEDBACK: return set_feedback_text(0, value) >= 0;
    case KW_CORRECTFEEDBACK: return set_feedback_text('C', value) >= 0;
    case KW_WRONGFEEDBACK: return set_feedback_text('W', value) >= 0;
    case KW_TOOLONGFEEDBACK: return set_feedback_text('T', value) >= 0;
    case KW_GRAPHIC:
    case KW_JPEG:
        f.flags |= kFrameGraphic;
        fb.extension = kw == KW_JPEG ? ".jpg" : ".bmp";
        f.media_rect = read_rectangle(value);
        f.has_media_rect = true;
        return true;
    case KW_LASTFRAME: f.flags |= kFrameLastOfJob; return true;
    case KW_MACRODEFINITION: define_macro(value); return true;
    case KW_OUTPUT: return set_output(f, uint32_t(ivalue));
    case KW_OUTPUTHEX: {
        if (!job_services().has_digital_output()) {
            fatal_error("Output specified with no <InputDevice PIO12> parameter");
            return false;
        }
        int32_t code = 0;
        if (scan_ints(value, &code, 1, 16) != 1) {
            fatal_error("Invalid hex output code <ox %.*s> in item", quote_len(value), value.c_str());
            return false;
        }
        return set_output(f, uint32_t(code));
    }
    case KW_PROGRESSIVEX: {
        double v[2] = {0, 0};
        scan_reals(value, v, 2);
        set_progressive(f, to_pixels(v[0], screen_width()), to_pixels(v[1], screen_width()));
        return true;
    }
    case KW_CONTINUEPROGRESSIVEX:
        // The renderer keeps the running position; this item does not start it again.
        g_item.progressive_pos = g_saved_progressive_pos;
        g_item.continue_progressive = true;
        return true;
    case KW_RTCORRECTION: {
        double ms = 0.0;
        scan_reals(value, &ms, 1);
        set_rt_correction(double_to_int(ms));
        return true;
    }
    case KW_WRITINGCOLOR: set_writing_color(f, ivalue); return true;
    case KW_DEFAULTWRITINGCOLOR:
        s.writing_color = decode_color(uint32_t(ivalue));
        s.job_flags |= kFlagRtfColorOverride;
        return true;
    case KW_XPOSITION: f.x = read_position(value, screen_width()); return true;
    case KW_YPOSITION: f.y = read_position(value, screen_height()); return true;
    case KW_XY:
        if (!read_position_pair(value, &f.x, &f.y)) {
            fatal_error("Invalid <XY> contents <%.*s>", quote_len(value), value.c_str());
            return false;
        }
        return true;
    case KW_TIMEOUT:
        if (!timeout_keyword(value, ivalue)) {
            set_job_state(JOB_TERMINATE);
            return false;
        }
        return true;
    case KW_SOUND:
        if (!sound_allowed(f)) return false;
        f.flags |= kFrameSound;
        fb.extension = ".wav";
        sound_pan(value, ivalue, &f.pan);
        return true;
    case KW_STREAMINGAUDIO:
        if (!sound_allowed(f)) return false;
        f.flags |= kFrameSound | kFrameStreamingAudio;
        fb.extension = ".wav";
        return true;
    case KW_BACKGROUNDCOLOR: f.background_color = decode_color(uint32_t(ivalue)); return true;
    case KW_FONTMULTIPLIERS: read_multiplier_pair(value, &f.font_multipliers); return true;
    case KW_BMPMULTIPLIERS: read_multiplier_pair(value, &f.bmp_multipliers); return true;
    case KW_DEFAULTFRAMEDURATION:
        if (!set_default_frame_duration(ivalue)) {
            set_job_state(JOB_TERMINATE);
            return false;
        }
        return true;
    case KW_SETVISUALPROBE: fb.visual_probe = cue_name(value); return true;
    case KW_SETSTARTCUE: fb.start_cue = cue_name(value); return true;
    case KW_SETENDCUE: fb.end_cue = cue_name(value); return true;
    case KW_COLORKEY: f.flags |= kFrameColorKey; return true;
    case KW_ALPHASOURCE: f.flags |= kFrameAlphaSource; return true;
    case KW_ALPHABLEND: {
        double a = 0.0;
        scan_reals(value, &a, 1);
        f.alpha_blend = float(a);
        return true;
    }
    case KW_DIGITALVIDEO:
        f.flags |= kFrameDigitalVideo;
        fb.extension = ".avi";
        f.media_rect = read_rectangle(value);
        f.has_media_rect = true;
        return true;
    case KW_PLAYDVFROM: f.play_from = ivalue; return true;
    case KW_PLAYDVTO: f.play_to = ivalue; return true;
    case KW_DVCLOCKON:
        // The clock starts when the video shows this frame (the video step dispatches it).
        f.dv_clock_on_frame = ivalue > 0 ? ivalue : 0;
        g_item.clock_on_seen = true;
        return true;
    case KW_DVFRAMEDURATION: f.dv_frame_duration = ivalue; return true;
    case KW_PAN: f.pan = ivalue; return true;
    case KW_VOLUME: f.volume = ivalue; return true;
    case KW_ONLYCLEARBEHIND: f.flags |= kFrameOnlyClearBehind | kFrameNoErase; return true;
    case KW_DVOXBEEPSPEC:
        fb.has_duration = true;
        fb.duration = 0;
        f.flags |= kFrameDvoxBeepSpec | kFrameComposed;
        return true;
    case KW_VISUALLYSIGNALEXPERIMENTER:
    case KW_ACOUSTICALLYSIGNALEXPERIMENTER: {
        double period = 0.0;
        scan_reals(value, &period, 1);
        if (kw == KW_VISUALLYSIGNALEXPERIMENTER) j.visual_signal = true;
        else j.acoustic_signal = true;
        j.signal_period_ms = period;
        return true;
    }
    case KW_MEDIALIFE: return true;  // the pre-scan's
    case KW_SKIPDISPLAY: j.skip_display = true; return true;
    case KW_APPENDCOUNTER:
        if (!find_counter(ivalue)) return false;
        fb.has_append = true;
        fb.append_counter = ivalue;
        return true;
    default:
        break;
    }
    if (parameter_only(kw)) {
        // <g> is GROUPING; a picture is <gr> (GRAPHIC) or <bmp>.
        fatal_error(kw == KW_GROUPING ? "Missplaced parameter keyword <%s> in item, use <gr> or <bmp> for a picture"
                                      : "Missplaced parameter keyword <%s> in item",
                    keyword_name(kw));
        return false;
    }
    if (is_setting_keyword(kw)) {
        if (!apply_setting_keyword(kw, value, ivalue)) {
            set_job_state(JOB_TERMINATE);
            return false;
        }
        return true;
    }
    return parse_branch_keyword(kw, value, ivalue);
}

// ---- Character switches ----

// One switch character at text[*i]; *i is left on the last character it used. False: the job
// is ending.
bool frame_switch(const std::string& t, size_t* i, FrameBuild& fb) {
    Job& j = job();
    JobSettings& s = job_settings();
    Frame& f = *fb.f;
    const char c = ascii_upper(t[*i]);
    int32_t n = 0;
    switch (c) {
    case '!': case '|': f.flags |= kFrameNoErase; return true;
    case '#':
        f.flags |= kFrameTimeCritical;
        s.time_critical_frames = true;
        return true;
    case '%':
        read_number(t, i, &n);
        set_duration(fb, n);
        return true;
    case '&':
        read_number(t, i, &n, 8);
        s.job_flags = uint32_t(n);
        return true;
    case '*':
        f.flags |= kFrameClockOn;
        g_item.clock_on_seen = true;
        return true;
    case '+': j.cr_indicator = 1; return true;
    case '-': j.cr_indicator = 2; return true;
    case '^': j.cr_indicator = 3; return true;
    case '=': j.cr_indicator = 4; return true;
    case '?': {
        PendingBranch pb;
        read_number(t, i, &pb.type);
        if (at(t, *i + 1) == ',') {
            ++*i;
            read_number(t, i, &pb.destination);
        }
        // The type is examined only when the branch is evaluated.
        BranchState& b = branch_state();
        b.pending = pb;
        b.used = true;
        return true;
    }
    case '@':
        read_number(t, i, &n);
        f.text_row = clamp_text_row(n);
        return true;
    case 'A': {
        int32_t count = 0, duration = 0;
        read_number(t, i, &count);
        bool has_duration = false;
        if (at(t, *i + 1) == ',') {
            ++*i;
            has_duration = read_number(t, i, &duration);
        }
        set_animation(f, count, has_duration, duration);
        return true;
    }
    case 'B': f.flags |= kFrameBell; return true;
    case 'C': f.flags |= kFrameContinue; return true;
    case 'D':
        read_number(t, i, &n);
        g_item.offset = n;
        return true;
    case 'E': f.flags |= kFrameEraseAll; return true;
    case 'F': {
        size_t stop = t.find(';', *i + 1);
        if (stop == std::string::npos) stop = t.size();
        int used = set_feedback_text(0, t.substr(*i + 1, stop - *i - 1));
        if (used < 0) return false;
        *i += size_t(used);
        return true;
    }
    case 'G':
        f.flags |= kFrameGraphic;
        fb.extension = ".bmp";
        return true;
    case 'I': fatal_error("I switch not supported in Stimora"); return false;
    case 'Q': fatal_error("Q switch not supported in Stimora"); return false;
    case 'K':
        read_number(t, i, &n, 8);
        s.input_kinds = uint32_t(n);
        return true;
    case 'L': f.flags |= kFrameLastOfJob; return true;
    case 'M': {
        bool found = false;
        size_t stop = t.find(';', *i);
        if (stop == std::string::npos) stop = t.size();
        int used = define_macro(std::string_view(t).substr(*i, stop - *i), &found);
        if (used > 0) {
            *i += size_t(used) - 1;
            if (found && *i + 1 < t.size()) ++*i;  // the closing delimiter
        }
        return true;
    }
    case 'O':
        read_number(t, i, &n);
        return set_output(f, uint32_t(n));
    case 'P': {
        int32_t x = 0, step = 0;
        read_number(t, i, &x);
        if (at(t, *i + 1) == ',') {
            ++*i;
            read_number(t, i, &step);
        }
        set_progressive(f, clamp_position(x), clamp_position(step));
        return true;
    }
    case 'R':
        read_number(t, i, &n);
        set_rt_correction(n);
        return true;
    case 'V':
        fatal_error(ascii_upper(at(t, *i + 1)) == 'V' ? "VV switch not supported in Stimora" : "V switch not supported in Stimora");
        return false;
    case 'W':
        read_number(t, i, &n);
        set_writing_color(f, n);
        return true;
    case 'X':
        read_number(t, i, &n);
        f.x = clamp_position(n);
        return true;
    case 'Y':
        read_number(t, i, &n);
        f.y = clamp_position(n);
        return true;
    case '{': fatal_error("{} VM commands found, missmatched quotes maybe?"); return false;
    default: {
        const std::string rest = t.substr(*i, 20);
        fatal_error("UNRECOGNIZED SWITCH CHARACTER '%c' (%.20s)", c, rest.c_str());
        return false;
    }
    }
}

// ---- End of the item ----

namespace {

// The checks of an item's end: the correct-response indicator, the clock-on and the frames
// that wait for a response agree, and the last frame does not animate. False after a reported
// error.
bool item_end_checks_pass(const Job& j, const Frame& last, bool ended_by_semicolon) {
    const bool R = g_item.last_rc;
    const bool I = j.cr_indicator != 0;
    const bool K = g_item.clock_on_seen;
    if (!R && !I && K) {
        fatal_error("Missing Correct Response indicator in item with Clockon");
        return false;
    }
    if (!R && I && !K) {
        fatal_error("Missing Clockon in item");
        return false;
    }
    if (R && !I) {
        fatal_error("Response Contingent frame without Correct Response indicator");
        return false;
    }
    if (R && I && !K && ended_by_semicolon) {
        // The last part waits for a response, but only a part ended by '/' starts the clock
        // by itself: without a '*' of its own no response could ever be taken.
        fatal_error("Missing Clockon (*) in the last part of response contingent item %d", g_item.number);
        return false;
    }
    // The last frame cannot animate.
    if (last.animation_count > 0) {
        fatal_error("LAST FRAME CANNOT USE 'A' SWITCH (it should be a blank frame)");
        return false;
    }
    return true;
}

}  // namespace

void finish_item(bool ended_by_semicolon, size_t cursor) {
    Job& j = job();
    FramePool& pool = frame_pool();
    Frame* last = pool.item_last;
    if (!last) return;
    if (!item_end_checks_pass(j, *last, ended_by_semicolon)) return;
    // The last frame, of the item and perhaps of the job. An L on an earlier frame also
    // ends the job after this item, so the last frame carries it.
    last->flags |= kFrameLastOfItem;
    g_item.last_frame = last;
    bool last_of_job = false;
    for (Frame* f = pool.item_first; f; f = f->next) {
        f->item_last = last;
        if (f->flags & kFrameLastOfJob) last_of_job = true;
    }
    // The file's last item ends the job here only when nothing can lead on from it: a branch
    // is decided, and a return has moved the read cursor, when the next item is read.
    if (ended_by_semicolon && j.cursor == j.item_end && branch_state().pending.type == BRANCH_NONE &&
        rest_of_file_blank(j)) {
        last_of_job = true;
        j.last_item.store(true);
    }
    if (last_of_job) last->flags |= kFrameLastOfJob;
    // A response-contingent part.
    const bool rc = job_flag(kFlagResponseContingent) && job_flags.current_item.load() != 0;
    g_item.continues = !ended_by_semicolon;
    if (!ended_by_semicolon) {
        j.after_number = cursor;
        if (rc) last->flags |= kFrameClockOn;
    }
    g_saved_progressive_pos = g_item.progressive_pos;

    // Job control's ending: not shown (syntax check, skip display), or handed on for showing.
    if (j.syntax_check || j.skip_display) {
        release_item_frames();
        g_item.last_frame = nullptr;
        if (!clear_pending_counter_operations()) return;
        if (last_of_job) {
            if (j.syntax_check) j.end_reached = true;
            g_item.continues = false;
            // A run whose last item is not shown has ended as any other: its data are saved.
            set_job_state(j.syntax_check ? JOB_TERMINATE : JOB_END_OF_ITEMS);
        } else if (g_item.continues) {
            if (!j.syntax_check) j.item_start_tick = presenter().current_tick();
            set_job_state(JOB_BUILD_ITEM);
        } else {
            set_job_state(JOB_NEXT_ITEM);
        }
        return;
    }
    const double t0 = core::timebase_ms();
    const bool queued = presenter().queue_item(last_of_job);
    j.prep_b_ms += core::timebase_ms() - t0;
    if (!queued) set_job_state(JOB_TERMINATE);
    // What the scheduler did not take goes back to the pool.
    if (pool.item_first) {
        release_item_frames();
        g_item.last_frame = nullptr;
    }
}

}  // namespace runner::items_internal
