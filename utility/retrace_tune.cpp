// Retrace tuning: the values and their checks, and the trace listing.
#include "utility/retrace_tune.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/format.h"

namespace utility {

using core::format_text;

// Derives tuning values from a measured refresh interval, checks typed ones field by field, and
// turns the ring of trace entries into a sorted text listing or per-tick records. The functions
// work on their arguments and keep nothing between calls; the progress of the test sounds lives in
// the caller's SoundTicks, which sound_ticks_begin must set up before sound_tick advances it. Both
// trace readers share walk_ring, which goes from the newest entry to the oldest and tells what a
// number means from the marker met before it.
bool automatic_values(double refresh_ms, double blit_ms, int scan_lines, core::Tuning* out) {
    // Written as a negated >= so that a NaN, for which every comparison is false, is refused here
    // as well.
    if (!(refresh_ms >= 3.0 && std::isfinite(refresh_ms))) return false;
    const double whole = std::trunc(refresh_ms);
    // Converting a double beyond the range of uint32_t is undefined, so such an interval is
    // refused before the cast.
    if (whole > double(UINT32_MAX)) return false;
    uint32_t sleep = uint32_t(whole) - 3;  // whole >= 3: no wrap
    if (sleep == 0) sleep = 1;
    // A blit time that cannot be used counts as 0, which gives one step and so the whole height in
    // one strip.
    if (!(blit_ms >= 0.0 && std::isfinite(blit_ms))) blit_ms = 0.0;
    // One strip per started 3 ms of blit time: a 7 ms blit gives trunc(2.33) + 1 = 3 steps, so 480
    // scan lines become strips of 160.
    const double steps = std::trunc(blit_ms / 3.0) + 1.0;
    // A step count too large for an int is not converted; the 0 used instead is raised to 1 by the
    // clamp.
    int lines = steps > double(INT_MAX) ? 0 : int(scan_lines / int(steps));
    // The upper bound is kept at 1 or more because std::clamp needs it not to be below the lower
    // one, even for a scan line count of 0.
    lines = std::clamp(lines, 1, std::max(scan_lines, 1));
    out->sleep_ms = sleep;
    out->timeout_ms = refresh_ms + 0.3;
    out->max_blit_lines = lines;
    out->refresh_ms = refresh_ms;
    return true;
}

bool read_dialog_uint(const std::string& text, unsigned* out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        // Blanks are skipped only in front, so "12 " is refused, as is any sign.
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + uint64_t(text[i] - '0');
        // Checked after every digit: v never exceeds UINT32_MAX when it is multiplied again, so
        // the 64-bit value cannot wrap however long the text is.
        if (v > UINT32_MAX) return false;
    }
    *out = unsigned(v);
    return true;
}

namespace {

// A double as "%lf" reads it, refused when it is not finite.
bool read_double(const std::string& text, double* out) {
    double v = 0.0;
    // "%lf" also accepts "inf" and "nan", hence the finite check; *out is written only on success.
    if (std::sscanf(text.c_str(), "%lf", &v) != 1 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

// The bounds build on each other as sleep < refresh < time-out < 30, so the order of the checks
// matters. Sleep 13, time-out 17 and refresh 16.67 pass; with time-out 16 the same refresh fails,
// and by then sleep and time-out are already stored. *message is written only on failure.
bool validate_tuned(const TunedTexts& t, int scan_lines, core::Tuning* cur, SoundSchedule* sound,
                    std::string* message) {
    unsigned sleep = 0;
    if (!read_dialog_uint(t.sleep, &sleep) || !(2 < sleep && sleep < 20)) {
        *message = "Invalid Sleep Time, must be 2 < k < 20";
        return false;
    }
    cur->sleep_ms = sleep;
    double timeout = 0.0;
    if (!read_double(t.timeout, &timeout) || !(double(sleep) < timeout && timeout < 30.0)) {
        *message = format_text("Invalid Timeout, must be %d (sleep time) < a < 30", int(sleep));
        return false;
    }
    cur->timeout_ms = timeout;
    double refresh = 0.0;
    // Checked after the time-out because that value, just accepted, is the upper bound here.
    if (!read_double(t.refresh, &refresh) || !(double(sleep) < refresh && refresh < timeout)) {
        *message =
            format_text("Invalid Refresh Interval, must be %d (sleep time) < a < %1.3f (timeout)", int(sleep), timeout);
        return false;
    }
    cur->refresh_ms = refresh;
    unsigned lines = 0;
    // A negative scan line count is raised to 0 first; cast to unsigned as it is, it would become
    // a huge limit. The limit itself is allowed, so for 480 lines the message says k < 481.
    if (!read_dialog_uint(t.max_lines, &lines) || !(2 < lines && lines <= unsigned(std::max(scan_lines, 0)))) {
        *message = format_text("Invalid Max. lines to Blit, must be 2 < k < %d", scan_lines + 1);
        return false;
    }
    cur->max_blit_lines = int32_t(lines);
    for (int i = 0; i < 3; ++i) {
        unsigned start = 0;
        // 0 passes and switches this buffer off; 19999 is the largest start time taken.
        if (!read_dialog_uint(t.sound_start[i], &start) || start >= 20000) {
            *message = format_text("Invalid Sound Buffer %d Start Time, must be 0 < k < 20000", i + 1);
            return false;
        }
        sound->start[i] = start;
    }
    unsigned recycle = 0;
    if (!read_dialog_uint(t.recycle, &recycle) || recycle >= 20000) {
        *message = "Invalid Recyle Time, must be 0 < k < 20000";
        return false;
    }
    sound->recycle = recycle;
    return true;
}

// A sleep of 13, time-out 16.97, 160 lines and refresh 16.67 give "13 16.970 160 16.670". The
// refresh interval comes last, and both times are rounded to three decimals.
std::string format_tuning(const core::Tuning& t) {
    return format_text("%d %1.3f %d %1.3f", int(t.sleep_ms), t.timeout_ms, int(t.max_blit_lines), t.refresh_ms);
}

bool tuning_savable(const core::Tuning& t) {
    // A sleep above INT_MAX is one that wrapped below zero; "%d" would store it negative.
    return core::tuning_complete(t) && t.sleep_ms <= uint32_t(INT_MAX);
}

void sound_ticks_begin(SoundTicks* s, const SoundSchedule& schedule, int32_t start_tick) {
    // A copy, because sound_tick moves the start times in it as periods pass; the caller's
    // settings stay as they were.
    s->schedule = schedule;
    for (bool& p : s->played) p = false;
    s->next_recycle = start_tick + int32_t(schedule.recycle);
    // Must not be negative: sound_tick takes a negative reference as no test running.
    s->reference = start_tick;
}

unsigned sound_tick(SoundTicks* s, int32_t ticks) {
    if (s->reference < 0) return 0;
    unsigned play = 0;
    for (int i = 0; i < 3; ++i) {
        const unsigned start = s->schedule.start[i];
        if (s->played[i] || start == 0) continue;
        // The sum is made in 64 bits so that it cannot overflow. With >= a buffer whose exact tick
        // was skipped still plays at the next call.
        if (int64_t(ticks) >= int64_t(s->reference) + int64_t(start)) {
            play |= 1u << i;
            s->played[i] = true;
        }
    }
    // Comes after the play check, so a buffer due on this very tick is still reported. With
    // reference 500, start 10 and recycle 100, the buffer plays at 510; tick 600 moves its start
    // to 110 and clears its played flag, and it plays again at 610.
    if (s->schedule.recycle != 0 && ticks >= s->next_recycle) {
        s->next_recycle += int32_t(s->schedule.recycle);
        for (int i = 0; i < 3; ++i) {
            s->played[i] = false;
            if (s->schedule.start[i] != 0) s->schedule.start[i] += s->schedule.recycle;
        }
    }
    return play;
}

std::vector<std::string> view_lines(const ViewState& v) {
    std::vector<std::string> out;
    out.push_back(format_text("Millisectime %.2f", v.millisec));
    // An odd count without the callback, or an even one without the retrace thread, ends in the
    // blit view.
    const bool ms_view = v.ms_callback && v.adjust % 2 != 0;
    if (ms_view) {
        out.insert(out.end(), v.ms_lines.begin(), v.ms_lines.end());
    } else if (v.retrace && v.adjust % 2 == 0) {
        out.push_back(format_text("Video Retraces %d", int(v.retraces)));
        out.push_back(format_text("msecs/retrace %1.3f", v.ms_per_retrace));
        out.push_back(format_text("Certain Errors %d", int(v.certain)));
        out.push_back(format_text("Multiply Timedout %d", int(v.multiply)));
        out.push_back(format_text("Timedout %d", int(v.timed_out)));
    } else {
        out.push_back(format_text("Last Blt time %.2f + %.2f", v.last_blt, v.last_blt_wait));
        out.push_back(format_text("Longest Blt times %s", two_largest_text(v.blt).c_str()));
    }
    if (!ms_view) {
        out.push_back(format_text("Last Flip time %.2f", v.last_flip));
        out.push_back(format_text("Longest Flip times %s", two_largest_text(v.flip).c_str()));
    }
    return out;
}

// A value equal to the largest goes into second, so 5 and 5 give "5.00, 5.00". A NaN fails both
// comparisons and changes nothing.
void two_largest_add(TwoLargest* t, double v) {
    if (v > t->largest) {
        t->second = t->largest;
        t->largest = v;
    } else if (v > t->second) {
        t->second = v;
    }
}

std::string two_largest_text(const TwoLargest& t) { return format_text("%.2f, %.2f", t.second, t.largest); }

namespace {

// Where the walk is within a tick: which data entry comes next after the last marker.
enum class Field { None, Start, Slept, Requested, Outcome, Elapsed, TickTime, Lost, Longest, Done };

// The walk over the ring, newest entry first: calls on_entry(value, field) for each data entry
// and on_marker(marker) for each marker, until -99 or the ring's size.
template <typename Data, typename Marker>
void walk_ring(const double* entries, int size, int index, Data on_data, Marker on_marker) {
    if (size <= 0) return;
    // Brings any index, also a negative one, into the ring: -1 in a ring of 8 becomes 7.
    int at = ((index % size) + size) % size;
    Field next = Field::None;
    for (int n = 0; n < size; ++n, at = at == 0 ? size - 1 : at - 1) {
        const double v = entries[at];
        // An entry that is not finite counts as data, since converting it to int for a marker
        // would be undefined. -0.5 truncates to zero and is data too.
        const double whole = std::isfinite(v) ? std::trunc(v) : 0.0;
        if (whole == -99.0) return;
        if (whole < 0.0) {
            const int m = int(whole);
            on_marker(m);
            // The marker fixes which data may follow. Going backwards, a tick reads as -1, start,
            // slept, requested, then -3, -4 or -5 with elapsed and tick time, then -2 with the
            // longest query.
            if (m == -1) next = Field::Start;
            else if (m == -3 || m == -4 || m == -5) next = Field::Elapsed;
            else if (m == -2) next = Field::Longest;
            else next = Field::None;
            continue;
        }
        switch (next) {
        case Field::Start: on_data(v, next); next = Field::Slept; break;
        case Field::Slept: on_data(v, next); next = Field::Requested; break;
        case Field::Requested: on_data(v, next); next = Field::Outcome; break;
        case Field::Elapsed: on_data(v, next); next = Field::TickTime; break;
        case Field::TickTime: on_data(v, next); next = Field::Lost; break;
        case Field::Longest: on_data(v, next); next = Field::Done; break;
        default: break;  // data out of place: a tick cut by a reset
        }
    }
}

}  // namespace

TraceListing list_retraces(const double* entries, int size, int index, int32_t current_ticks) {
    TraceListing out;
    // The newer tick's line is held back here, because its mark depends on the outcome of the
    // older tick, which the walk meets later.
    std::string waiting;
    bool have_waiting = false;
    bool waiting_timed_out = false;
    std::string line;
    bool line_timed_out = false;
    // One too high on purpose: the -1 marker lowers it before the start entry prints it, so
    // current_ticks 500 labels the newest tick 500.
    int32_t tick_number = current_ticks + 1;
    walk_ring(
        entries, size, index,
        [&](double v, Field f) {
            switch (f) {
            case Field::Start: line += format_text("%8.2f vsync %d", v, int(tick_number)); break;
            case Field::Slept: line += ", slept for " + format_text("%.2f", v); break;
            case Field::Requested: line += format_text(" (%d)", int(v)); break;
            case Field::Elapsed: line += format_text("%.2f", v); break;
            case Field::TickTime: line += ", occured at " + format_text("%.2f", v); break;
            case Field::Longest: line += format_text("%.2f", v); break;
            default: break;
            }
        },
        [&](int m) {
            switch (m) {
            case -1:
                out.ticks++;
                tick_number--;
                if (have_waiting && !waiting.empty()) out.lines.push_back(waiting);
                waiting = line;
                waiting_timed_out = line_timed_out;
                have_waiting = true;
                line.clear();
                line_timed_out = false;
                break;
            case -3: line += ", found after "; break;
            case -4:
            case -5:
                line += ", timeout after ";
                out.timed_out++;
                // A certain miss was counted in timed_out too, so certain is a part of that count.
                if (m == -5) out.certain++;
                // The newer tick's line gets the mark of a miss that follows a miss, or of a
                // certain miss.
                if (have_waiting && !waiting.empty() && (waiting_timed_out || m == -5)) {
                    waiting += m == -5 ? " ######" : " ***";
                    out.marked++;
                }
                line_timed_out = true;
                break;
            case -2: line += ", lost time "; break;
            default: break;
            }
        });
    // The lines start with the start time padded to eight characters, so sorting them as text puts
    // the oldest first for times up to 99999.99.
    std::sort(out.lines.begin(), out.lines.end());
    if (out.ticks > 0) {
        // Integer division drops the fraction: 1 of 3 ticks gives "33%", while the certain share
        // is printed as "33.33%".
        out.timed_out_text = format_text("%d%%", out.timed_out * 100 / out.ticks);
        out.marked_text = format_text("%d%%", out.marked * 100 / out.ticks);
        out.certain_text = format_text("%.2f%%", out.certain * 100.0 / out.ticks);
    }
    return out;
}

std::vector<RetraceTestResult::Tick> trace_ticks(const double* entries, int size, int index) {
    // Newest first while walking; a tick is complete once its longest-query entry is met.
    std::vector<RetraceTestResult::Tick> newest_first;
    RetraceTestResult::Tick t{};
    bool open = false;
    walk_ring(
        entries, size, index,
        [&](double v, Field f) {
            // Data met before the first -1, or after a tick was completed, belongs to no open tick
            // and is dropped.
            if (!open) return;
            switch (f) {
            case Field::Start: t.start_ms = v; break;
            case Field::Slept: t.slept_ms = v; break;
            case Field::Requested: t.requested_ms = v; break;
            case Field::Elapsed: t.elapsed_ms = v; break;
            case Field::Longest: newest_first.push_back(t); open = false; break;
            default: break;
            }
        },
        [&](int m) {
            if (m == -1) {
                // Starts from zeros, which also discards a tick whose longest-query entry never
                // came.
                t = RetraceTestResult::Tick{};
                open = true;
            } else if (m == -3 || m == -4 || m == -5) {
                t.outcome = m;
            }
        });
    return {newest_first.rbegin(), newest_first.rend()};
}

}  // namespace utility
