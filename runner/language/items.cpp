// Items and frames (see items.h).
#include "runner/language/items.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/timebase.h"
#include "runner/language/expression.h"
#include "runner/language/job_services.h"
#include "runner/language/job_settings.h"
#include "runner/language/keywords.h"
#include "runner/language/media_cache.h"
#include "runner/language/parameter_line.h"
#include "runner/language/response_state.h"
#include "runner/prep/macros.h"
#include "runner/shell/diag.h"
#include "runner/shell/job.h"

namespace runner {

namespace {

ItemState g_item;
int g_saved_progressive_pos = 0;  // where the previous item left the progressive position

// Longest piece of item text quoted in a message (fatal_error cuts at kFatalErrorMax anyway).
constexpr int kQuoteMax = 200;
constexpr size_t kFeedbackMax = 150;
// Half a unit of the third decimal with which the refresh interval is stored.
constexpr double kStoredIntervalTolerance = 0.0005;

int quote_len(const std::string& s) { return s.size() < size_t(kQuoteMax) ? int(s.size()) : kQuoteMax; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char at(const std::string& t, size_t i) { return i < t.size() ? t[i] : '\0'; }

int32_t saturate32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

int32_t double_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

// ---- Keyword values: " %d , %d ..." and " %f , %f ..." ----

void skip_white(const std::string& s, size_t* i) {
    while (*i < s.size() && is_white(s[*i])) ++*i;
}

bool scan_int(const std::string& s, size_t* i, int32_t* out, int base = 10) {
    size_t j = *i;
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
    if (base == 16 && j + 1 < s.size() && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X') && j + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[j + 2])))
        j += 2;
    int64_t v = 0;
    bool digits = false;
    for (; j < s.size(); ++j) {
        char c = s[j];
        int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
        if (d >= base) break;
        digits = true;
        v = v * base + d;
        if (v > 0xFFFFFFFFll) v = 0xFFFFFFFFll;
    }
    if (!digits) return false;
    if (base == 10) {
        *out = saturate32(negative ? -v : v);
    } else {
        uint32_t u = uint32_t(v);
        *out = int32_t(negative ? 0u - u : u);
    }
    *i = j;
    return true;
}

bool scan_real(const std::string& s, size_t* i, double* out) {
    size_t j = *i;
    size_t k = j;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k >= s.size() || !(is_digit(s[k]) || (s[k] == '.' && is_digit(at(s, k + 1))))) return false;
    const std::string rest = s.substr(j, 64);
    char* endp = nullptr;
    double v = std::strtod(rest.c_str(), &endp);
    if (endp == rest.c_str() || !std::isfinite(v)) return false;
    *out = v;
    *i = j + size_t(endp - rest.c_str());
    return true;
}

// Numbers separated by commas, blanks around them: the count read (at most n).
int scan_ints(const std::string& s, int32_t* out, int n, int base = 10) {
    size_t i = 0;
    int count = 0;
    while (count < n) {
        skip_white(s, &i);
        if (count > 0) {
            if (at(s, i) != ',') break;
            ++i;
            skip_white(s, &i);
        }
        if (!scan_int(s, &i, &out[count], base)) break;
        ++count;
    }
    return count;
}

int scan_reals(const std::string& s, double* out, int n) {
    size_t i = 0;
    int count = 0;
    while (count < n) {
        skip_white(s, &i);
        if (count > 0) {
            if (at(s, i) != ',') break;
            ++i;
            skip_white(s, &i);
        }
        if (!scan_real(s, &i, &out[count])) break;
        ++count;
    }
    return count;
}

// ---- Screen positions ----

int screen_width() { return job_settings().video_mode.width; }
int screen_height() { return job_settings().video_mode.shown_lines; }

int clamp_position(int64_t v) {
    if (v > kPositionLimit) return kPositionLimit;
    if (v < -kPositionLimit) return -kPositionLimit;
    return int(v);
}

int clamp_text_row(int64_t v) {
    if (v > kTextRowLimit) return kTextRowLimit;
    if (v < -kTextRowLimit) return -kTextRowLimit;
    return int(v);
}

// Pixels, or a fraction of dim when the integer part is 0; clamped to kPositionLimit.
int to_pixels(double v, int dim) {
    if (v > -1.0 && v < 1.0) return clamp_position(double_to_int(v * dim));
    return clamp_position(double_to_int(v));
}

FrameRect read_rectangle(const std::string& value) {
    double v[4] = {0, 0, 0, 0};
    int n = scan_reals(value, v, 4);
    FrameRect r{-1, -1, -1, -1};
    if (n == 0) return r;
    if (n == 4 && v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) return FrameRect{0, 0, screen_width(), screen_height()};
    int32_t* slot[4] = {&r.left, &r.top, &r.right, &r.bottom};
    for (int k = 0; k < n; ++k) *slot[k] = to_pixels(v[k], (k % 2 == 0) ? screen_width() : screen_height());
    return r;
}

// XY: both positions, false when fewer than two numbers.
bool read_position_pair(const std::string& value, int* x, int* y) {
    double v[2];
    if (scan_reals(value, v, 2) != 2) return false;
    *x = to_pixels(v[0], screen_width());
    *y = to_pixels(v[1], screen_height());
    return true;
}

int read_position(const std::string& value, int dim) {
    double v = 0.0;
    size_t i = 0;
    skip_white(value, &i);
    if (!scan_real(value, &i, &v)) return 0;
    return to_pixels(v, dim);
}

// SOUND's pan code: 0 left, 1 right, 2 centre, anything else the pan itself; empty keeps pan.
void sound_pan(const std::string& value, int ivalue, int* pan) {
    size_t i = 0;
    skip_white(value, &i);
    if (i >= value.size()) return;
    switch (ivalue) {
    case 0: *pan = -10000; break;
    case 1: *pan = 10000; break;
    case 2: *pan = 0; break;
    default: *pan = ivalue; break;
    }
}

std::string cue_name(const std::string& value) {
    std::string name = clean_button_name(value);
    if (name.size() > kCueNameMax) name.resize(kCueNameMax);
    return name;
}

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

bool equal_nocase(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return a[i] == 0 && i == b.size();
}

int keyword_number_of(const std::string& name) {
    for (const KeywordEntry* e = keyword_table; e->name; ++e) {
        if (equal_nocase(e->name, name)) return e->number;
    }
    return -1;
}

// Calls the lexer on text at *pos (offsets in, offsets out).
int lex_keyword(bool quiet, const std::string& text, size_t* pos, std::string* value, int* ivalue) {
    const char* start = text.data();
    const char* p = start + *pos;
    int kw = read_keyword(quiet, &p, start + text.size(), value, ivalue);
    *pos = size_t(p - start);
    return kw;
}

bool building() { return job_state.load() == JOB_BUILD_ITEM; }

bool rest_of_file_blank(const Job& j) {
    for (size_t k = j.item_end; k < j.file.size(); ++k) {
        if (!is_white(j.file.bytes[k])) return false;
    }
    return true;
}

// ---- The frame being built ----

struct FrameBuild {
    Frame* f = nullptr;
    bool has_duration = false;
    int32_t duration = 0;
    bool has_text = false;
    size_t text_start = 0;
    size_t text_len = 0;
    size_t close_quote = 0;
    const char* extension = ".bmp";
    bool has_append = false;
    int32_t append_counter = 0;
    std::string visual_probe, start_cue, end_cue;
};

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

// End of a frame (separator already applied).
bool end_frame(FrameBuild& fb, size_t* cursor) {
    Job& j = job();
    Frame& f = *fb.f;
    const JobSettings& s = job_settings();
    // 1-2: the text.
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
    // 3: an appended counter.
    if (fb.has_append && !append_counter_value(fb, cursor)) return false;
    // 4: media.
    const double T = refresh_interval_ms();
    const int kind = frame_media_kind(f);
    if (kind != MEDIA_FREE) {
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
            f.lead_ms = double_to_int(std::floor(lead + media_cache().sound_latency_ms));
            const double n = std::floor(f.lead_ms / T + 1.0 - (double(g_item.offset) - double(s.delay)));
            if (n > 0) {
                const int32_t shift = double_to_int(n);
                diag_print("DQ adjusted by %d ticks to allow for sound", shift);
                for (Frame* g = frame_pool().item_first; g && g != &f; g = g->next)
                    g->start_tick = saturate32(int64_t(g->start_tick) + shift);
                g_item.offset = saturate32(int64_t(g_item.offset) + shift);
            }
        }
    }
    // 5-6: duration and start.
    if (!fb.has_duration) fb.duration = s.default_frame_duration;
    f.start_tick = g_item.offset;
    g_item.offset = saturate32(int64_t(g_item.offset) + fb.duration);
    // 7: time-critical frames hand it on.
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
        // Nothing can start the clock on a video frame until digital video is played: as a
        // clock-on it would leave the item waiting for ever.
        fatal_error("<DVCLOCKON> not supported in Stimora yet (no digital video), use * to start the clock");
        return false;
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
    const char c = upper(t[*i]);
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
        fatal_error(upper(at(t, *i + 1)) == 'V' ? "VV switch not supported in Stimora" : "V switch not supported in Stimora");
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

void finish_item(bool ended_by_semicolon, size_t cursor) {
    Job& j = job();
    FramePool& pool = frame_pool();
    Frame* last = pool.item_last;
    if (!last) return;
    // 1: the checks.
    const bool R = g_item.last_rc;
    const bool I = j.cr_indicator != 0;
    const bool K = g_item.clock_on_seen;
    if (!R && !I && K) {
        fatal_error("Missing Correct Response indicator in item with Clockon");
        return;
    }
    if (!R && I && !K) {
        fatal_error("Missing Clockon in item");
        return;
    }
    if (R && !I) {
        fatal_error("Response Contingent frame without Correct Response indicator");
        return;
    }
    if (R && I && !K && ended_by_semicolon) {
        // The last part waits for a response, but only a part ended by '/' starts the clock
        // by itself: without a '*' of its own no response could ever be taken.
        fatal_error("Missing Clockon (*) in the last part of response contingent item %d", g_item.number);
        return;
    }
    // 2.
    if (last->animation_count > 0) {
        fatal_error("LAST FRAME CANNOT USE 'A' SWITCH (it should be a blank frame)");
        return;
    }
    // 3: the last frame, of the item and perhaps of the job. An L on an earlier frame also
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
    // 4: a response-contingent part.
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
            if (!j.syntax_check) j.item_start_tick = job_hooks().current_tick();
            set_job_state(JOB_BUILD_ITEM);
        } else {
            set_job_state(JOB_NEXT_ITEM);
        }
        return;
    }
    const double t0 = core::timebase_ms();
    const bool queued = job_hooks().queue_item(last_of_job);
    j.prep_b_ms += core::timebase_ms() - t0;
    if (!queued) set_job_state(JOB_TERMINATE);
    // What the scheduler did not take goes back to the pool.
    if (pool.item_first) {
        release_item_frames();
        g_item.last_frame = nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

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

std::string strip_rtf_formatting(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (i < n) {
        char c = text[i];
        if (c == '{' || c == '}') {
            ++i;
        } else if (c == '\\' && i + 1 < n) {
            char d = text[i + 1];
            if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) {
                i += 1;
                while (i < n && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
                if (i < n && text[i] == '-') ++i;
                while (i < n && is_digit(text[i])) ++i;
                if (i < n && text[i] == ' ') ++i;
            } else if (d == '\'' && i + 3 < n && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
                out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
                i += 4;
            } else {
                out += d;
                i += 2;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool read_number(const std::string& text, size_t* pos, int32_t* value, int base) {
    size_t i = *pos + 1;
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t j = i;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    int64_t v = 0;
    bool digits = false;
    while (j < text.size() && is_digit(text[j]) && text[j] - '0' < base) {
        digits = true;
        v = v * base + (text[j] - '0');
        if (v > (int64_t{1} << 32)) v = int64_t{1} << 32;
        ++j;
    }
    if (!digits) {
        *value = 0;
        return false;
    }
    if (base == 10) {
        *value = saturate32(negative ? -v : v);
    } else {
        uint32_t u = uint32_t(v > 0xFFFFFFFFll ? 0xFFFFFFFFll : v);
        *value = int32_t(negative ? 0u - u : u);
    }
    *pos = j - 1;
    return true;
}

int read_item_start(const std::string& text, size_t pos, const std::string& echo, ItemStart* out) {
    *out = ItemStart{};
    g_item.continues = false;  // a new item
    size_t p = pos;
    char mark = 0;
    if (at(text, p) == '<') {
        int kw = lex_keyword(false, text, &p, nullptr, nullptr);
        switch (kw) {
        case -1:
            set_job_state(JOB_TERMINATE);
            return kItemStartError;
        case KW_CRPOSITIVE: mark = '+'; break;
        case KW_CRNEGATIVE: mark = '-'; break;
        case KW_CRNORESPONSE: mark = '^'; break;
        case KW_CRANYRESPONSE: mark = '='; break;
        case KW_REM: mark = '!'; break;
        case KW_SKIPDISPLAY: mark = '~'; break;
        default:
            fatal_error("Missplaced keyword <%s> at beginning of item", keyword_name(kw));
            return kItemStartError;
        }
    } else if (p < text.size() && strchr("+-^=!~", text[p]) && text[p] != '\0') {
        mark = text[p++];
    }
    if (mark == '!') return kItemComment;
    out->mark = mark;
    switch (mark) {
    case '+': out->cr_indicator = 1; break;
    case '-': out->cr_indicator = 2; break;
    case '^': out->cr_indicator = 3; break;
    case '=': out->cr_indicator = 4; break;
    case '~': out->skip_display = true; break;
    default: break;
    }
    if (!is_digit(at(text, p))) {
        fatal_error("Missing Item Number <%.*s>", int(echo.size() < kEchoMax ? echo.size() : kEchoMax), echo.c_str());
        return kItemStartError;
    }
    int32_t number = 0;
    size_t q = p - 1;  // read_number starts after the position it is given
    read_number(text, &q, &number);
    out->number = number;
    out->after = q + 1;
    return kItemNumbered;
}

int set_feedback_text(char target, const std::string& text) {
    JobSettings& s = job_settings();
    size_t i = 0;
    char delim = ' ';
    char type = target;
    if (!target) {
        type = upper(at(text, 0));
        if (type != 'C' && type != 'W' && type != 'T') {
            fatal_error("INVALID FEEDBACK TYPE");
            return -1;
        }
        delim = at(text, 1);
        i = text.size() >= 2 ? 2 : text.size();
    } else if (at(text, 0) == '"') {
        delim = '"';
        i = 1;
    }
    std::string copied;
    if (!is_white(delim) && delim != '\0') {
        while (i < text.size() && text[i] != delim) {
            if (text[i] == '-') {
                const char option = char(std::tolower(static_cast<unsigned char>(at(text, i + 1))));
                if (option != 'd' && option != 'l') {
                    fatal_error("INVALID FEEDBACK PARAMETER");
                    return -1;
                }
                i += 2;
                size_t k = i;
                int32_t v = 0;
                if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
                if (scan_int(text, &i, &v)) {
                    if (option == 'd' && v < 0) {
                        fatal_error("Invalid value %d for <%s>, must be 0 or more", v, keyword_name(KW_FEEDBACKDURATION));
                        return -1;
                    }
                    if (option == 'd') s.feedback_duration = v;
                    else s.feedback_line = v;
                } else {
                    i = k;
                    if (option == 'd') s.feedback_duration = 0;
                    else s.feedback_line = 0;
                }
                continue;
            }
            copied += text[i++];
            if (copied.size() >= kFeedbackMax) {
                fatal_error("Feedback too long, limit %d", int(kFeedbackMax));
                return -1;
            }
        }
        if (i < text.size()) ++i;  // the closing delimiter
    }
    if (!copied.empty()) {
        std::string* dest = type == 'C' ? &s.correct_feedback : type == 'W' ? &s.wrong_feedback : &s.too_late_feedback;
        *dest = copied;
    }
    return int(i);
}

// ---- Branches, calls, counters ----

namespace {

bool holds(const std::vector<ButtonId>& list, ButtonId id) {
    for (ButtonId b : list)
        if (b == id) return true;
    return false;
}

// A multiway button: in the text formats one on the negative or the positive list; in the
// zillion format a valid zillion key (any key of the devices when that list is empty).
ButtonId mapped_response_button(const std::string& name) {
    JobServices& svc = job_services();
    const ButtonId id = svc.find_button(name);
    if (!id) return nullptr;
    if (job_settings().response_format == kFormatZillion) {
        const std::vector<ButtonId> keys = svc.list_buttons(kListZillionKeys);
        return keys.empty() || holds(keys, id) ? id : nullptr;
    }
    return holds(svc.list_buttons(kListNegative), id) || holds(svc.list_buttons(kListPositive), id) ? id : nullptr;
}

}  // namespace

bool parse_multiway(const std::string& value, std::vector<MultiwayEntry>* list) {
    response_state().last_key = nullptr;
    const std::string t = strip_rtf_formatting(value);
    size_t p = 0;
    const size_t end = t.size();
    while (p < end && t[p] == ' ') ++p;
    while (p < end) {
        std::string name;
        if (t[p] == '"') {
            size_t q = t.find('"', p + 1);
            if (q == std::string::npos) {
                fatal_error("MultiWayBranch missing closing \"");
                return false;
            }
            name = t.substr(p + 1, q - p - 1);
            p = q + 1;
        } else {
            size_t q = p;
            while (q < end && t[q] != ' ' && t[q] != ',') ++q;
            name = t.substr(p, q - p);
            p = q;
        }
        while (p < end && (t[p] == ' ' || t[p] == ',')) ++p;
        if (p >= end) {
            fatal_error("MultiWayBranch missing branch item number");
            return false;
        }
        MultiwayEntry e;
        int32_t dest = 0;
        size_t q = p;
        scan_int(t, &q, &dest);
        e.destination = dest;
        while (p < end && (is_digit(t[p]) || t[p] == '-')) ++p;
        while (p < end && (t[p] == ' ' || t[p] == ',')) ++p;
        int kw = keyword_number_of(name);
        if (kw >= 0) {
            e.kind = multiway_kind_for_keyword(kw);
            if (e.kind == 0) {
                fatal_error("Error parsing multiwaybranch, branch keyword %.*s not allowed", quote_len(name), name.c_str());
                return false;
            }
        } else {
            e.kind = MULTIWAY_BUTTON;
            e.button = mapped_response_button(name);
            if (!e.button) {
                fatal_error("Error in multiwaybranch, button \"%.*s\" not found on mapped responses", quote_len(name),
                            name.c_str());
                return false;
            }
        }
        try {
            list->push_back(e);
        } catch (const std::bad_alloc&) {
            fatal_error("Error building multiwaybranch list");
            return false;
        }
    }
    return true;
}

bool parse_branch_keyword(int kw, const std::string& value, int ivalue) {
    Job& j = job();
    BranchState& b = branch_state();
    const int vl = quote_len(value);
    const char* v = value.c_str();
    const bool diagnostics = job_flag(kFlagBranchDiagnostics);
    PendingBranch pb;
    int32_t n[3] = {0, 0, 0};
    switch (kw) {
    case KW_BRANCH: case KW_CALL:
    case KW_BRANCHIFCORRECT: case KW_CALLIFCORRECT:
    case KW_BRANCHIFWRONG: case KW_CALLIFWRONG:
    case KW_BRANCHIFNORESPONSE: case KW_CALLIFNORESPONSE:
    case KW_INDEXEDBRANCH: case KW_INDEXEDCALL:
        pb.type = (kw == KW_BRANCH || kw == KW_CALL) ? BRANCH_UNCONDITIONAL
                  : (kw == KW_BRANCHIFCORRECT || kw == KW_CALLIFCORRECT) ? BRANCH_IF_CORRECT
                  : (kw == KW_BRANCHIFWRONG || kw == KW_CALLIFWRONG) ? BRANCH_IF_WRONG
                  : (kw == KW_BRANCHIFNORESPONSE || kw == KW_CALLIFNORESPONSE) ? BRANCH_IF_NO_RESPONSE
                  : BRANCH_INDEXED;
        pb.call = kw == KW_CALL || kw == KW_CALLIFCORRECT || kw == KW_CALLIFWRONG || kw == KW_CALLIFNORESPONSE ||
                  kw == KW_INDEXEDCALL;
        pb.destination = ivalue;
        return set_pending_branch(b, pb);
    case KW_BRANCHIFERRORRATEGT: case KW_CALLIFERRORRATEGT:
    case KW_BRANCHIFERRORRATELT:
    case KW_BRANCHIFERRORRATELE: case KW_CALLIFERRORRATELE: {
        const bool gt = kw == KW_BRANCHIFERRORRATEGT || kw == KW_CALLIFERRORRATEGT;
        const bool lt = kw == KW_BRANCHIFERRORRATELT;
        if (branch_refused(b)) return false;
        if (scan_ints(value, n, 2) != 2) {
            fatal_error("Invalid error rate and/or branch destination in <%s %.*s> in item",
                        gt ? "bierGT" : lt ? "bierLR" : "bierLE", vl, v);
            return false;
        }
        pb.type = gt ? BRANCH_IF_ERROR_RATE_GT : lt ? BRANCH_IF_ERROR_RATE_LT : BRANCH_IF_ERROR_RATE_LE;
        pb.call = kw == KW_CALLIFERRORRATEGT || kw == KW_CALLIFERRORRATELE;
        pb.threshold = n[0];
        pb.destination = n[1];
        return set_pending_branch(b, pb);
    }
    case KW_BRANCHIFCOUNTERGT: case KW_CALLIFCOUNTERGT:
    case KW_BRANCHIFCOUNTERLE: case KW_CALLIFCOUNTERLE: {
        const bool gt = kw == KW_BRANCHIFCOUNTERGT || kw == KW_CALLIFCOUNTERGT;
        if (branch_refused(b)) return false;
        if (scan_ints(value, n, 3) != 3) {
            fatal_error("Invalid counter number and/or value and/or destination in <%s %.*s> in item",
                        gt ? "bicGT" : "bicLE", vl, v);
            return false;
        }
        pb.type = gt ? BRANCH_IF_COUNTER_GT : BRANCH_IF_COUNTER_LE;
        pb.call = kw == KW_CALLIFCOUNTERGT || kw == KW_CALLIFCOUNTERLE;
        pb.counter = n[0];
        pb.threshold = n[1];
        pb.destination = n[2];
        return set_pending_branch(b, pb);
    }
    case KW_BRANCHIFRANDOMNUMBERLE: case KW_CALLIFRANDOMNUMBERLE: case KW_BRANCHIFRANDOMNUMBERLT: {
        const bool le = kw != KW_BRANCHIFRANDOMNUMBERLT;
        if (branch_refused(b)) return false;
        if (scan_ints(value, n, 2) != 2) {
            fatal_error("Invalid random number threshold and/or branch destination in <%s %.*s> in item",
                        le ? "birnLE" : "birnLT", vl, v);
            return false;
        }
        return set_random_branch(b, le, n[0], n[1], kw == KW_CALLIFRANDOMNUMBERLE, diagnostics && le);
    }
    case KW_BRANCHIF: case KW_CALLIF: {
        if (branch_refused(b)) return false;
        const size_t comma = value.find(',');
        if (scan_ints(value, n, 1) != 1 || comma == std::string::npos) {
            fatal_error("Invalid branch destination in <bi %.*s> in item", vl, v);
            return false;
        }
        int32_t result = 0;
        if (!evaluate_expression(std::string_view(value).substr(comma + 1), &result)) return false;
        return set_expression_branch(b, result, n[0], kw == KW_CALLIF, diagnostics);
    }
    case KW_MULTIWAYBRANCH: case KW_MULTIWAYCALL: {
        std::vector<MultiwayEntry> list;
        if (!parse_multiway(value, &list)) return false;
        set_multiway_branch(b, std::move(list), kw == KW_MULTIWAYCALL);
        return true;
    }
    case KW_RETURN: {
        if (j.syntax_check) return true;
        size_t position = 0;
        if (!branch_return(b, &position)) return false;
        j.cursor = position;
        return true;
    }
    case KW_SETCOUNTER: return set_counter_from_text(value);
    case KW_INCREMENTCOUNTER: return counter_increment(ivalue);
    case KW_DECREMENTCOUNTER: return counter_decrement(ivalue);
    case KW_EMITCOUNTER: return counter_emit(value);
    case KW_DECREMENTIFCORRECT: case KW_DECREMENTIFNORESPONSE: case KW_DECREMENTIFWRONG:
    case KW_INCREMENTIFCORRECT: case KW_INCREMENTIFNORESPONSE: case KW_INCREMENTIFWRONG:
        return set_pending_counter_operation(ivalue, kw);
    case KW_SAVECOUNTERS: return save_counters(value, j.chosen_path, j.subject_id);
    case KW_RESTORECOUNTERS: return restore_counters(value, j.chosen_path, j.subject_id);
    default:
        return true;
    }
}

// ---- build_item ----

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

// ---- preload_media ----

namespace {

struct PreFrame {
    int kind = MEDIA_FREE;
    bool vox = false;
    bool has_name = false;
    std::string raw_name;
    const char* extension = ".bmp";
    MediaKey key;
    int life = 1;
};

bool set_kind(PreFrame& pf, int kind, const char* extension) {
    if (pf.kind != MEDIA_FREE || pf.vox) {
        fatal_error("Cannot have Multiple media types per frame, possible missing frame delimeter");
        return false;
    }
    pf.kind = kind;
    pf.extension = extension;
    return true;
}

void free_entry(MediaEntry& e) {
    MediaLoader& loader = media_loader();
    if (e.duplicated) loader.release_duplicate(e);
    else if (e.loaded) loader.release(e);
    for (auto& other : media_cache().entries) {
        if (other->duplicate_of == &e) other->duplicate_of = nullptr;
    }
    e = MediaEntry{};
}

std::string media_folder() {
    const Job& j = job();
    return j.chosen_folder.empty() ? path_folder(j.chosen_path) : j.chosen_folder;
}

// Finds and loads an entry's file. False after a reported failure (the job ends); a file not
// found frees the entry quietly (build_item reports the frame).
bool load_entry(MediaEntry& e) {
    std::string path;
    if (!resolve_media_path(e.key.name, media_folder(), &path)) {
        free_entry(e);
        return true;
    }
    e.path = path;
    switch (media_loader().load(e, path)) {
    case kMediaLoaded:
        e.loaded = true;
        ++media_cache().loads;
        return true;
    case kMediaMissing:
        free_entry(e);
        return true;
    default:
        free_entry(e);
        set_job_state(JOB_TERMINATE);
        return false;
    }
}

// End of a pre-scanned frame that names media.
bool register_media(PreFrame& pf) {
    MediaCache& cache = media_cache();
    MediaLoader& loader = media_loader();
    if (!pf.has_name) {
        fatal_error("No media File Name");
        return false;
    }
    const std::string name = media_file_name(pf.raw_name, pf.extension);
    if (pf.vox) {
        std::string path;
        if (!resolve_media_path(name, media_folder(), &path) || !loader.create_vox_beep(path)) {
            fatal_error("Unable to create Digital VOX Beep");
            return false;
        }
        return true;
    }
    pf.key.kind = pf.kind;
    pf.key.name = name;
    if (MediaEntry* e = media_find(pf.key)) {
        e->in_use = true;
        if ((e->key.kind == MEDIA_VIDEO || e->key.kind == MEDIA_STREAM) && e->loaded) loader.rewind(*e);
        if (e->life <= 1) e->life = pf.life;
        return true;
    }
    MediaEntry* source = nullptr;
    if (pf.kind == MEDIA_SOUND) {
        for (auto& e : cache.entries) {
            if (e->key.kind == MEDIA_SOUND && !e->duplicate_of && media_keys_match(e->key, pf.key, false)) {
                source = e.get();
                break;
            }
        }
    }
    MediaEntry* slot = nullptr;
    for (auto& e : cache.entries) {
        if (e->key.kind == MEDIA_FREE) {
            slot = e.get();
            break;
        }
    }
    if (!slot) {
        try {
            cache.entries.push_back(std::make_unique<MediaEntry>());
        } catch (const std::bad_alloc&) {
            fatal_error("Too Many mmGRAPHIC Files In Item");
            return false;
        }
        slot = cache.entries.back().get();
    }
    *slot = MediaEntry{};
    slot->key = pf.key;
    slot->life = pf.life;
    slot->in_use = true;
    slot->duplicate_of = source;
    return true;
}

}  // namespace

bool preload_media() {
    Job& j = job();
    MediaCache& cache = media_cache();
    MediaLoader& loader = media_loader();
    const JobSettings& s = job_settings();

    // 1.
    for (auto& e : cache.entries) {
        if (e->key.kind == MEDIA_FREE) continue;
        e->in_use = false;
        e->life -= 1;
        if (e->duplicated) {
            loader.release_duplicate(*e);
            e->duplicated = false;
            e->loaded = false;
            e->object = nullptr;
        }
    }

    // 2: walk the item frame by frame. The job values an item may change for later frames are
    // followed on copies, as build_item will see them.
    const std::string& t = j.item_buf.text;
    MultiplierPair job_bmp = s.bmp_multipliers;
    int job_pan = s.default_panning;
    auto fresh = [&]() {
        PreFrame pf;
        pf.key.pan = job_pan;
        pf.key.bmp_multipliers = job_bmp;
        return pf;
    };
    PreFrame pf = fresh();
    size_t i = j.after_number;
    bool done = false;
    while (!done && i < t.size()) {
        const char c = t[i];
        if (c == '<') {
            std::string value;
            int ivalue = 0;
            size_t q = i;
            int kw = lex_keyword(true, t, &q, &value, &ivalue);
            i = q > i ? q : i + 1;
            bool ok = true;
            switch (kw) {
            case KW_GRAPHIC:
                ok = set_kind(pf, MEDIA_IMAGE, ".bmp");
                pf.key.rect = read_rectangle(value);
                break;
            case KW_JPEG:
                ok = set_kind(pf, MEDIA_IMAGE, ".jpg");
                pf.key.rect = read_rectangle(value);
                break;
            case KW_SOUND:
            case KW_DVOXBEEPSPEC:
                ok = set_kind(pf, MEDIA_SOUND, ".wav");
                if (kw == KW_SOUND) sound_pan(value, ivalue, &pf.key.pan);
                if (kw == KW_DVOXBEEPSPEC) {
                    pf.vox = true;
                    pf.kind = MEDIA_FREE;
                }
                loader.start_sound_system();
                break;
            case KW_DIGITALVIDEO:
                ok = set_kind(pf, MEDIA_VIDEO, ".avi");
                pf.key.rect = read_rectangle(value);
                cache.digital_video_in_use = true;
                break;
            case KW_STREAMINGAUDIO:
                ok = set_kind(pf, MEDIA_STREAM, ".wav");
                loader.start_sound_system();
                break;
            case KW_XPOSITION: pf.key.x = read_position(value, screen_width()); break;
            case KW_YPOSITION: pf.key.y = read_position(value, screen_height()); break;
            case KW_XY: read_position_pair(value, &pf.key.x, &pf.key.y); break;
            case KW_PLAYDVFROM: pf.key.play_from = ivalue; break;
            case KW_PLAYDVTO: pf.key.play_to = ivalue; break;
            case KW_BMPMULTIPLIERS: read_multiplier_pair(value, &pf.key.bmp_multipliers); break;
            case KW_DEFAULTBMPMULTIPLIERS: read_multiplier_pair(value, &job_bmp); break;
            case KW_DEFAULTPANNING: job_pan = ivalue; break;
            case KW_PAN: pf.key.pan = ivalue; break;
            case KW_VOLUME: pf.key.volume = ivalue; break;
            case KW_SETVISUALPROBE: pf.key.visual_probe = cue_name(value); break;
            case KW_SETSTARTCUE: pf.key.start_cue = cue_name(value); break;
            case KW_SETENDCUE: pf.key.end_cue = cue_name(value); break;
            case KW_MEDIALIFE: pf.life = ivalue; break;
            default: break;
            }
            if (!ok) return false;
            continue;
        }
        switch (upper(c)) {
        case '"': {
            size_t q = t.find_first_of("\";", i + 1);
            if (q == std::string::npos || t[q] == ';') {
                fatal_error("Missing \" in item");
                return false;
            }
            if (pf.has_name) {
                fatal_error("Frame has multiple text segments, possible missing frame delimeter");
                return false;
            }
            pf.has_name = true;
            pf.raw_name = t.substr(i + 1, std::min(q - i - 1, kMediaNameMax));
            i = q + 1;
            break;
        }
        case ',':
        case '/':
        case ';':
            if ((pf.kind != MEDIA_FREE || pf.vox) && !register_media(pf)) return false;
            if (c == ';') done = true;
            pf = fresh();
            ++i;
            break;
        case 'F':
        case 'M':
        case 'I': {
            // Feedback texts, macro definitions: skipped up to their closing delimiter, and
            // never past the end of the item.
            const size_t d = upper(c) == 'I' ? i + 1 : i + 2;
            if (d >= t.size() || t[d] == '\0') {
                done = true;
                break;
            }
            const size_t q = t.find(t[d], d + 1);
            if (q == std::string::npos) {
                done = true;
                break;
            }
            i = q + 1;
            break;
        }
        case 'G':
            if (!set_kind(pf, MEDIA_IMAGE, ".bmp")) return false;
            ++i;
            break;
        case 'X':
        case 'Y': {
            int32_t n = 0;
            read_number(t, &i, &n);
            if (upper(c) == 'X') pf.key.x = clamp_position(n);
            else pf.key.y = clamp_position(n);
            ++i;
            break;
        }
        default:
            ++i;
            break;
        }
    }

    // 3: what no item uses any more.
    for (auto& e : cache.entries) {
        if (e->key.kind != MEDIA_FREE && !e->in_use && e->life < 1) free_entry(*e);
    }
    // 4: load what is not loaded (duplicates come from their source).
    for (size_t k = 0; k < cache.entries.size(); ++k) {
        MediaEntry& e = *cache.entries[k];
        if (e.key.kind == MEDIA_FREE || e.loaded || e.duplicate_of) continue;
        if (!load_entry(e)) return false;
    }
    // 5: the duplicate sound buffers of this item.
    for (size_t k = 0; k < cache.entries.size(); ++k) {
        MediaEntry& e = *cache.entries[k];
        if (e.key.kind != MEDIA_SOUND || !e.in_use || e.loaded) continue;
        if (!e.duplicate_of || !e.duplicate_of->loaded) {
            e.duplicate_of = nullptr;
            if (!load_entry(e)) return false;
            continue;
        }
        std::string error;
        if (!loader.duplicate_sound(e, *e.duplicate_of, &error)) {
            fatal_error("DuplicateSoundBuffer for volume/pan difference failed %.*s", quote_len(error), error.c_str());
            return false;
        }
        e.loaded = true;
        e.duplicated = true;
        e.probe_ms = e.duplicate_of->probe_ms;
        if (!loader.set_pan(e, e.key.pan, &error))
            diag_print("Set duplicate pan failed %.*s", quote_len(error), error.c_str());
        if (!loader.set_volume(e, e.key.volume, &error)) {
            diag_print("Set duplicate volume failed %.*s", quote_len(error), error.c_str());
            if (e.key.volume > 0) diag_print("Volume (%d) should be less than 0", e.key.volume);
        }
    }
    return job_state.load() != JOB_TERMINATE;
}

}  // namespace runner
