/*
 * Turns a results table into a folder of plot data, a gnuplot script, the plots and a text
 * summary. make_report parses the CSV into one Trial per run and trial number, and the plots and
 * statistics are drawn from that vector, each plot adding its commands to one script string. The
 * timing log comes last, through read_timing_log and onset_report, because the refresh found in
 * the table decides which frames are late. Gnuplot starts once the files the script names are
 * written. Problems are appended to *messages, and a timing log that cannot be used gives status 1
 * without stopping the report.
 */
#include "runner/shell/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "platform/platform.h"
#include "platform/spawn.h"
#include "runner/output/results.h"
#include "runner/output/results_csv.h"
#include "runner/shell/timing_plot.h"

namespace runner {

namespace {

// Judgement and response time are kept apart: a timed-out trial can be judged wrong and count in
// the error rate while it gives no value to the RT plots.
struct Trial {
    std::string indicator;  // "+", "-", "^", "=" or "" (unknown)
    int correct = -1;       // 1, 0, -1 no judgement (no response, or nothing expected)
    bool has_rt = false;
    double rt = 0.0;        // its magnitude
    int block = 0;          // of kReportBlockTrials trials within its run
    int sequence = 0;       // its place in the table, from 1
};

// The whole string must be one finite number: "412" passes, "412x", "inf" and the empty string do
// not. Except for the empty string, *v is written even when the result is false, so callers use it
// only after true.
bool parse_number(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    *v = std::strtod(s.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(*v);
}

// A gnuplot single-quoted string.
std::string gp_quote(const std::string& s) {
    // Inside gnuplot's single quotes a backslash is an ordinary character and a quote is written
    // twice: it's becomes 'it''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// An empty folder gives the bare name; adding the slash there would point to the root of the file
// system.
std::string join_path(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Counts of RT magnitudes in bins of one width, from a common lower edge.
struct Histogram {
    // Bin b runs from low + b * width up to, but not including, the next edge. The defaults, one
    // bin of 50 from 0, remain when no trial has an RT.
    double low = 0.0, width = 50.0;
    int bins = 1;
};

// Takes all trials at once so that each group is counted in the same bins and the overlaid
// histograms can be compared. RTs from 312 to 1187 give a span of 875 and a raw width of 35,
// rounded up to 50; the lower edge is then 300 and there are 18 bins.
Histogram histogram_for(const std::vector<Trial>& trials) {
    // Start values that any RT replaces; if none does, lo stays above hi and the default histogram
    // is returned.
    double lo = 1e300, hi = -1e300;
    for (const Trial& t : trials) {
        if (!t.has_rt) continue;
        lo = std::min(lo, t.rt);
        hi = std::max(hi, t.rt);
    }
    Histogram h;
    if (lo > hi) return h;
    // At least 1, since equal RTs would otherwise give a width of 0 and the logarithm of 0 below.
    const double span = std::max(hi - lo, 1.0);
    // A round width giving about 25 bins.
    const double raw = span / 25.0;
    // The power of ten at or below the raw width; the width becomes 1, 2, 5 or 10 times it,
    // whichever is the first not below the raw width.
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    h.width = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    h.low = std::floor(lo / h.width) * h.width;
    // One more than the quotient, so that a largest RT lying exactly on an edge still has a bin of
    // its own.
    h.bins = int(std::floor((hi - h.low) / h.width)) + 1;
    return h;
}

// The group may hold only trials with an RT, as has_rt is not tested here.
std::string histogram_data(const Histogram& h, const std::vector<const Trial*>& group) {
    std::vector<int> counts(size_t(h.bins), 0);
    for (const Trial* t : group) {
        int b = int(std::floor((t->rt - h.low) / h.width));
        // The clamp keeps a value that rounding puts just outside the edges from indexing past the
        // counts.
        counts[size_t(std::clamp(b, 0, h.bins - 1))]++;
    }
    std::string out;
    // Gives the middle of each bin, since gnuplot centres a box on its x value. Empty bins are
    // written too, with 0.
    for (int b = 0; b < h.bins; ++b) out += text_format("%g %d\n", h.low + (b + 0.5) * h.width, counts[size_t(b)]);
    return out;
}

// Two marks that are not listed remain separate groups under this one name, as make_report groups
// by the mark itself.
const char* indicator_name(const std::string& mark) {
    if (mark == "+") return "positive (+)";
    if (mark == "-") return "negative (-)";
    if (mark == "^") return "no response (^)";
    if (mark == "=") return "any response (=)";
    return "not known";
}

struct Stats {
    int n = 0;
    double mean = 0.0, sd = 0.0, median = 0.0;
};

// Takes a copy, because the median needs the values sorted and the caller's order must not change.
Stats stats_of(std::vector<double> v) {
    Stats s;
    s.n = int(v.size());
    // No values leave all fields 0; callers test n before they print.
    if (v.empty()) return s;
    double sum = 0.0;
    for (double x : v) sum += x;
    s.mean = sum / double(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - s.mean) * (x - s.mean);
    // The sample deviation, divided by n - 1; a single value gives 0 and no division by zero.
    s.sd = v.size() > 1 ? std::sqrt(ss / double(v.size() - 1)) : 0.0;
    std::sort(v.begin(), v.end());
    // An even count takes the mean of the middle two: 400, 500, 600, 900 give 550.
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
    return s;
}

// Splits text into lines (LF or CR LF).
std::vector<std::string> text_lines(const std::string& text) {
    // Empty lines are kept, so that an index plus 1 is the line number an error message can name.
    // A final line feed adds no extra line.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(at, end - at);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
        at = end + 1;
    }
    return lines;
}

// Whole-field numbers of a timing log line.
bool parse_integer(const std::string& s, long long* v) {
    // As parse_number, the whole field or nothing: "1.5" stops at the point and fails, and a
    // number too large for the type fails through errno.
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoll(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// Several spaces in a row make no empty words, so columns padded for alignment still give the
// right count. Only the space separates.
std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        if (s[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = s.find(' ', at);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

// The onset-error part of the report: its plot's data and gnuplot lines, and its summary.
struct OnsetReport {
    // summary is filled on each path; script is filled only together with drawn, when the data
    // files it names were written.
    std::string script, summary;
    bool drawn = false;
};

// Relies on the late flags that read_timing_log has set. put is make_report's writer, which adds
// its own message when it fails. The script names its data by absolute path, so it does not depend
// on the folder gnuplot starts in.
OnsetReport onset_report(const TimingRun& run, double refresh_ms, const std::string& log_name,
                         const std::string& abs_dir, const std::function<bool(const std::string&, const std::string&)>& put) {
    OnsetReport out;
    double median = 0.0, max_abs = 0.0;
    onset_error_stats(run.frames, &median, &max_abs);
    // The same word read_timing_log looks for when it sets measured.
    const bool modelled = run.display_source.find("modelled") != std::string::npos;
    out.summary = "frame-onset errors (" + log_name + "; display: " + run.display_source +
                  (modelled ? ", onsets modelled, not measured" : "") + "):";
    if (run.frames.empty()) {
        out.summary += " the log holds no visible frame\n";
        return out;
    }
    // Points into run.frames, which does not change during this call.
    std::vector<const FrameOnset*> late;
    const FrameOnset* largest = &run.frames[0];
    for (const FrameOnset& f : run.frames) {
        if (f.late) late.push_back(&f);
        // Compared without the sign, so an early frame can be the largest; of equal errors the
        // first is kept.
        if (std::fabs(f.onset_ms - f.scheduled_ms) > std::fabs(largest->onset_ms - largest->scheduled_ms)) largest = &f;
    }
    // To 0.1 ms, as the run's own summary line gives them.
    auto tenth = [](double v) { return std::fabs(v) < 0.05 ? 0.0 : v; };
    // tenth turns values that would round to zero into a plain 0.0: an error of -0.03 ms would
    // otherwise be printed as -0.0.
    out.summary += text_format(" %zu frames, %zu late, onset error median %.1f ms, max %.1f ms", run.frames.size(),
                               late.size(), tenth(median), tenth(max_abs));
    // Without a known refresh there is no limit to name, and read_timing_log has then marked no
    // frame late.
    out.summary += refresh_ms > 0.0 ? text_format(" (late: more than half of the %.2f ms refresh after its time)\n", refresh_ms)
                                    : "\n";
    auto frame_line = [&](const char* what, const FrameOnset& f) {
        out.summary += text_format("  %s: item %d \"%s\" at tick %lld, %+.1f ms\n", what, f.item, f.name.c_str(),
                                   static_cast<long long>(f.tick), tenth(f.onset_ms - f.scheduled_ms));
    };
    // Caps the list so that a bad run does not flood the summary: 23 late frames give 20 lines and
    // "... and 3 more late".
    constexpr size_t kLateListed = 20;
    for (size_t i = 0; i < late.size() && i < kLateListed; ++i) frame_line("late", *late[i]);
    if (late.size() > kLateListed) out.summary += text_format("  ... and %zu more late\n", late.size() - kLateListed);
    // With nothing late, the frame behind the maximum is named instead, unless that maximum would
    // be shown as 0.0.
    if (late.empty() && tenth(max_abs) != 0.0) frame_line("largest error", *largest);

    // Left: the errors' histogram, centred on 0; right: each frame's error in order, late red.
    constexpr int kBins = 41;
    // The range is the same on both sides of 0 and the bin count is odd, so the middle bin, number
    // 20, is centred on an error of 0.
    const double range = plot_range_ms(max_abs);
    const double width = 2.0 * range / kBins;
    std::vector<int> counts(kBins, 0);
    std::string on_time, late_data;
    for (size_t i = 0; i < run.frames.size(); ++i) {
        const FrameOnset& f = run.frames[i];
        const double e = f.onset_ms - f.scheduled_ms;
        // An error equal to the range comes out as bin 41, one past the end; the clamp puts it in
        // the last bin.
        counts[size_t(std::clamp(int(std::floor((e + range) / width)), 0, kBins - 1))]++;
        (f.late ? late_data : on_time) += text_format("%zu %.6f\n", i + 1, e);
    }
    std::string hist;
    for (int b = 0; b < kBins; ++b) hist += text_format("%.6f %d\n", -range + (b + 0.5) * width, counts[size_t(b)]);
    if (!put("onset_errors_hist.dat", hist)) return out;
    std::string strip;
    // A series without points is left out of the plot command, so gnuplot is not given an empty
    // file. One that cannot be written is dropped alone and the other is still drawn.
    auto series = [&](const char* file, const std::string& data, const char* style) {
        if (data.empty() || !put(file, data)) return;
        if (!strip.empty()) strip += ", ";
        strip += gp_quote(join_path(abs_dir, file)) + " using 1:2 " + style;
    };
    series("onset_errors_on_time.dat", on_time, "with points pt 7 ps 0.6 lc rgb '#2060C0' title 'on time'");
    series("onset_errors_late.dat", late_data, "with points pt 7 ps 0.9 lc rgb '#D02020' title 'late'");
    if (strip.empty()) return out;
    const std::string r = text_format("%g", range);
    // Ranges carry over from one plot to the next, so each half sets its own. make_report appends
    // this piece last, so what it leaves set reaches no other plot.
    out.script = "set output " + gp_quote(join_path(abs_dir, kReportOnsetPlot)) +
                 "\nset multiplot layout 1,2 title " + gp_quote("Frame-onset errors (display: " + run.display_source + ")") +
                 "\nset title 'histogram'\nset xlabel 'onset error (ms)'\nset ylabel 'frames'\nset boxwidth " +
                 text_format("%g", width) + "\nset xrange [-" + r + ":" + r + "]\nset yrange [0:*]\nplot " +
                 gp_quote(join_path(abs_dir, "onset_errors_hist.dat")) +
                 " using 1:2 with boxes lc rgb '#2060C0' notitle\n"
                 "set title 'over the run'\nset xlabel 'frame'\nset ylabel 'onset error (ms)'\nset xrange [0:" +
                 text_format("%zu", run.frames.size() + 1) + "]\nset yrange [-" + r + ":" + r + "]\nplot " + strip +
                 "\nunset multiplot\n";
    out.drawn = true;
    return out;
}

}  // namespace

// "s1.csv" gives "s1.timing.log". Only a lower-case ending is taken off, and only from a longer
// name: ".csv" alone is kept whole.
std::string timing_log_beside(const std::string& csv_path) {
    std::string base = csv_path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".csv") == 0) base.resize(base.size() - 4);
    return base + ".timing.log";
}

// *refresh_ms goes both ways: a positive value is used as it is, otherwise an estimate from the
// frames is put there, if there are enough of them. On failure *run may hold the frames read so
// far and no late flags, so it is not to be used.
bool read_timing_log(const std::string& text, TimingRun* run, double* refresh_ms, std::string* error) {
    *run = TimingRun{};
    const std::vector<std::string> lines = text_lines(text);
    bool header = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const size_t n = i + 1;
        if (!header) {
            // rfind with position 0 tests the start of the line only, without searching the rest.
            // The first line has to be this one; even a blank line before it is refused.
            if (l.rfind("# display: ", 0) != 0) {
                *error = text_format("line %zu: not a timing log (it begins with \"# display: \")", n);
                return false;
            }
            // 11 is the length of "# display: ".
            run->display_source = l.substr(11);
            run->measured = run->display_source.find("modelled") == std::string::npos;
            header = true;
            continue;
        }
        if (l.empty() || l[0] == '#') continue;
        // tick scheduled_ms "frame" item onset_ms error_ms (the frame's text holds no quote)
        const size_t q1 = l.find('"'), q2 = l.rfind('"');
        const std::vector<std::string> head = words_of(l.substr(0, q1 == std::string::npos ? 0 : q1));
        const std::vector<std::string> tail =
            words_of(q2 == std::string::npos || q2 == q1 ? std::string() : l.substr(q2 + 1));
        FrameOnset f;
        long long tick = 0, item = 0;
        double error_ms = 0.0;
        // The count tests come first, as the conversions index head and tail. The error column
        // must be a number but is not kept: later steps work the error out from onset and
        // scheduled time.
        if (q1 == std::string::npos || q2 == q1 || head.size() != 2 || tail.size() != 3 ||
            !parse_integer(head[0], &tick) || !parse_number(head[1], &f.scheduled_ms) ||
            !parse_integer(tail[0], &item) || !parse_number(tail[1], &f.onset_ms) || !parse_number(tail[2], &error_ms)) {
            *error = text_format("line %zu: not a frame line (tick scheduled_ms \"frame\" item onset_ms error_ms)", n);
            return false;
        }
        f.tick = tick;
        f.item = int(item);
        f.name = l.substr(q1 + 1, q2 - q1 - 1);
        run->frames.push_back(std::move(f));
    }
    // Reached without a header only when the text has no line at all, since a wrong first line has
    // returned above.
    if (!header) {
        *error = "line 1: not a timing log (it is empty)";
        return false;
    }
    // Without the table's refresh: the median refresh of the scheduled times over the ticks
    // between frames (a tick lost to a stalled retrace thread moves only one pair's).
    if (*refresh_ms <= 0.0) {
        // Each slope is the scheduled time between two neighbouring frames divided by their ticks:
        // 1000 ms at tick 60 and 1050 ms at tick 63 give 16.67 ms.
        std::vector<double> slopes;
        const std::vector<FrameOnset>& fr = run->frames;
        for (size_t i = 1; i < fr.size(); ++i)
            if (fr[i].tick > fr[i - 1].tick)
                slopes.push_back((fr[i].scheduled_ms - fr[i - 1].scheduled_ms) / double(fr[i].tick - fr[i - 1].tick));
        // With fewer than two usable frames the refresh stays unknown.
        if (!slopes.empty()) {
            std::sort(slopes.begin(), slopes.end());
            *refresh_ms = std::max(0.0, slopes[slopes.size() / 2]);
        }
    }
    // A separate pass, because the refresh may have been known only after the last frame. At 16.67
    // ms the limit is 8.33 ms, so 8.4 ms is late; a frame that came early is not late, however
    // large its error.
    for (FrameOnset& f : run->frames) f.late = *refresh_ms > 0.0 && f.onset_ms - f.scheduled_ms > *refresh_ms / 2.0;
    return true;
}

// The folder stands beside the table: "data/s1.csv" gives "data/s1-report".
std::string report_folder(const std::string& csv_path) {
    std::string base = csv_path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".csv") == 0) base.resize(base.size() - 4);
    return base + "-report";
}

// Faults in the table return before the folder is made, so a table that cannot be used leaves
// nothing on the disk. Later failures leave what was already written.
int make_report(const std::string& csv_path, const std::string& dir_given, const std::string& timing_log,
                std::string* messages) {
    platform::Files& files = platform::files();
    auto say = [&](const std::string& where, const std::string& what) { *messages += where + ": " + what + "\n"; };
    std::string text;
    if (platform::read_all(files, csv_path, &text) != 0) {
        say(csv_path, "cannot be read");
        return 1;
    }
    std::vector<std::vector<std::string>> records;
    std::string why;
    if (!csv_parse(text, &records, &why)) {
        say(csv_path, why);
        return 1;
    }
    if (records.empty()) {
        say(csv_path, "line 1: the table is empty");
        return 1;
    }
    const std::vector<std::string>& header = records[0];
    // Columns are found by name, so their order in the table does not matter and further ones do
    // no harm; -1 means absent.
    auto column = [&](const char* name) {
        auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : int(it - header.begin());
    };
    const int c_subject = column("subject"), c_date = column("date_time"), c_trial = column("trial"),
              c_ind = column("cr_indicator"), c_correct = column("correct"), c_rt = column("rt"),
              c_timeout = column("timed_out"), c_units = column("clock_units"), c_refresh = column("refresh_ms");
    // clock_units and refresh_ms may be absent: without them the RT label becomes vaguer and the
    // refresh is estimated from the log.
    if (c_subject < 0 || c_date < 0 || c_trial < 0 || c_ind < 0 || c_correct < 0 || c_rt < 0 || c_timeout < 0) {
        say(csv_path, "line 1: not a results table (its header lacks subject, date_time, trial, cr_indicator, "
                      "correct, rt or timed_out)");
        return 1;
    }

    // One trial per (run, trial) (a zillion trial has a row per event), in table order.
    std::vector<Trial> trials;
    // Holds run and trial number together, since trial numbers start again in another run. The
    // first row of a trial supplies its values; later rows have only their field count checked.
    std::set<std::string> seen;
    std::set<std::string> runs;
    std::map<std::string, int> run_trials;
    bool units_known = true;  // every row names its clock units (an export's rows do not)
    bool by_sign = false;     // some rows were judged by the sign of their RT alone
    double table_refresh = 0.0;  // the refresh of the table's last run that names one
    for (size_t r = 1; r < records.size(); ++r) {
        const std::vector<std::string>& row = records[r];
        // A blank line arrives as a record with a single empty field and is passed over.
        if (row.size() == 1 && row[0].empty()) continue;
        if (row.size() != header.size()) {
            say(csv_path, text_format("row %zu: %zu fields, the header has %zu", r + 1, row.size(), header.size()));
            return 1;
        }
        // Subject and date together make a run, so one subject tested twice counts as two.
        const std::string run = row[size_t(c_subject)] + "|" + row[size_t(c_date)];
        if (!seen.insert(run + "|" + row[size_t(c_trial)]).second) continue;
        runs.insert(run);
        Trial t;
        t.indicator = row[size_t(c_ind)];
        const std::string& rt = row[size_t(c_rt)];
        double v = 0.0;
        if (!rt.empty()) {
            // Text in the RT column stops the report; leaving the row out would quietly change the
            // statistics.
            if (!parse_number(rt, &v)) {
                say(csv_path, text_format("row %zu: RT <%s> is not a number", r + 1, rt.c_str()));
                return 1;
            }
            t.has_rt = true;
            // Only the magnitude is a time. v keeps the sign, which the judgement of an export row
            // needs below.
            t.rt = std::fabs(v);
            // A measured RT is in the job's clock units: back to ms when the row says which.
            double units = 1.0;
            // An RT of 43 with clock units of 10 becomes 430 ms. A single RT without a usable unit
            // is enough to change the label for the whole table, because the plots mix the rows.
            if (c_units >= 0 && parse_number(row[size_t(c_units)], &units) && units > 0) t.rt *= units;
            else units_known = false;
        }
        const std::string& c = row[size_t(c_correct)];
        const bool timed_out = row[size_t(c_timeout)] == "1";
        if (c == "1") t.correct = 1;
        else if (c == "0") t.correct = 0;
        else if (c.empty() && row[size_t(c_timeout)].empty() && t.has_rt) {
            // 512 is judged correct; -512 and 0 are judged wrong.
            t.correct = v > 0 ? 1 : 0;  // an export: by the sign
            by_sign = true;
        }
        double refresh = 0.0;
        if (c_refresh >= 0 && parse_number(row[size_t(c_refresh)], &refresh) && refresh > 0.0) table_refresh = refresh;
        // Drops the time only: the judgement stays, so a time-out marked wrong still counts as an
        // error.
        if (timed_out) t.has_rt = false;  // a time-out's RT is the time-out, not a response time
        // The count is used before it is raised, so the first kReportBlockTrials trials of a run
        // are block 1 and the next one opens block 2. A new run starts from the 0 that the map
        // creates.
        t.block = run_trials[run]++ / kReportBlockTrials + 1;
        t.sequence = int(trials.size()) + 1;
        trials.push_back(t);
    }
    if (trials.empty()) {
        say(csv_path, "the table holds no trial");
        return 1;
    }

    const std::string rt_label = units_known ? "RT (ms)" : "RT (ms, or the job's clock units)";
    const std::string dir = dir_given.empty() ? report_folder(csv_path) : dir_given;
    // The result is not tested here, as the folder may exist already; the look at the path below
    // decides, and it also refuses a plain file of that name.
    files.create_folders(dir, 0777);
    platform::FileInfo st;
    if (files.info(dir, &st) != 0 || st.kind != platform::FileKind::Folder) {
        say(dir, "cannot make the folder");
        return 1;
    }
    const std::string abs_dir = platform::absolute_path(files, dir);
    // A failed write adds its message and returns false, and the plot code then leaves out what
    // needed that file; the rest of the report goes on.
    auto put = [&](const std::string& name, const std::string& bytes) {
        if (platform::replace_file(files, join_path(dir, name), bytes) == 0) return true;
        say(join_path(dir, name), "cannot be written");
        return false;
    };

    // ---- Data and plots ----
    std::string script = "set terminal pngcairo size 900,560 font 'DejaVu Sans,11'\nset grid\nset key top right\n"
                         "set style fill transparent solid 0.35\n";
    std::vector<std::string> drawn;
    const Histogram h = histogram_for(trials);
    // Adds one plot to the script and to drawn, or neither, when all groups are empty or a data
    // file cannot be written.
    auto histogram_plot = [&](const std::string& png, const std::string& title,
                              const std::vector<std::pair<std::string, std::vector<const Trial*>>>& groups) {
        std::string plots;
        for (size_t g = 0; g < groups.size(); ++g) {
            // The number in a data file's name is the group's position, so skipping an empty group
            // does not renumber the ones after it.
            if (groups[g].second.empty()) continue;
            const std::string data = png.substr(0, png.size() - 4) + "_" + std::to_string(g) + ".dat";
            if (!put(data, histogram_data(h, groups[g].second))) return;
            if (!plots.empty()) plots += ", ";
            plots += gp_quote(join_path(abs_dir, data)) + " using 1:2 with boxes title " +
                     gp_quote(groups[g].first + " (n=" + std::to_string(groups[g].second.size()) + ")");
        }
        if (plots.empty()) return;
        script += "set output " + gp_quote(join_path(abs_dir, png)) + "\nset title " + gp_quote(title) +
                  "\nset xlabel " + gp_quote(rt_label) + "\nset ylabel 'trials'\nset boxwidth " + text_format("%g", h.width) +
                  "\nset yrange [0:*]\nset xrange [*:*]\nplot " + plots + "\nunset yrange\n";
        drawn.push_back(png);
    };
    // These lists point into trials, which must not grow from here on. Trials with an RT but no
    // judgement are in none of them.
    std::map<std::string, std::vector<const Trial*>> by_indicator;
    std::vector<const Trial*> right, wrong;
    for (const Trial& t : trials) {
        if (!t.has_rt) continue;
        if (t.correct == 1) by_indicator[t.indicator].push_back(&t);
        if (t.correct == 1) right.push_back(&t);
        else if (t.correct == 0) wrong.push_back(&t);
    }
    std::vector<std::pair<std::string, std::vector<const Trial*>>> groups;
    // The map is sorted by mark, so plot and summary list the groups in the same order for each
    // table.
    for (const auto& [mark, list] : by_indicator) groups.push_back({indicator_name(mark), list});
    histogram_plot(kReportPlots[0], "RT of correct responses, by correct-response indicator", groups);
    histogram_plot(kReportPlots[1], "RT of correct and wrong responses", {{"correct", right}, {"wrong", wrong}});

    // Error rate per block: wrong among the judged trials of block b of every run.
    std::map<int, std::pair<int, int>> blocks;  // block -> (wrong, judged)
    // has_rt is not asked for here, so a time-out that was judged wrong raises the error rate of
    // its block.
    for (const Trial& t : trials) {
        if (t.correct < 0) continue;
        auto& b = blocks[t.block];
        b.first += t.correct == 0;
        b.second += 1;
    }
    if (!blocks.empty()) {
        std::string data;
        double top = 0.0;
        for (const auto& [b, wj] : blocks) {
            // A block gets its entry only with its first judged trial, so the divisor is at least
            // 1.
            data += text_format("%d %g %d\n", b, 100.0 * wj.first / wj.second, wj.second);
            top = std::max(top, 100.0 * wj.first / wj.second);
        }
        // Leaves a quarter of headroom, rounds up to a multiple of 5 and stays within 10 to 100. A
        // worst block of 13% gives 16.25 and so an axis to 20; with no errors at all the axis
        // still reaches 10.
        top = std::min(100.0, std::max(10.0, std::ceil(top * 1.25 / 5.0) * 5.0));
        if (put("error_rate_by_block.dat", data)) {
            // The x axis ends half a block past the highest one, which is the map's last key: six
            // blocks give 0.5 to 6.5, so the outer boxes are not cut.
            script += "set output " + gp_quote(join_path(abs_dir, kReportPlots[2])) +
                      "\nset title " + gp_quote(text_format("Error rate per block of %d trials", kReportBlockTrials)) +
                      "\nset xlabel 'block'\nset ylabel 'error rate (%)'\nset boxwidth 0.7\nset yrange [0:" +
                      text_format("%g", top) + "]\n"
                      "set xrange [0.5:" + text_format("%d", blocks.rbegin()->first) + ".5]\nset xtics 1\nplot " +
                      gp_quote(join_path(abs_dir, "error_rate_by_block.dat")) +
                      " using 1:2 with boxes notitle\nunset yrange\nset xtics autofreq\n";
            drawn.push_back(kReportPlots[2]);
        }
    }
    // RT over trials.
    {
        std::string ok_data, bad_data;
        // x is the place in the whole table, so trials without an RT leave gaps instead of moving
        // the later ones up.
        for (const Trial& t : trials) {
            if (!t.has_rt) continue;
            if (t.correct == 0) bad_data += text_format("%d %g\n", t.sequence, t.rt);
            else ok_data += text_format("%d %g\n", t.sequence, t.rt);
        }
        std::string plots;
        if (!ok_data.empty() && put("rt_over_trials_0.dat", ok_data))
            plots += gp_quote(join_path(abs_dir, "rt_over_trials_0.dat")) + " using 1:2 with points pt 7 ps 0.6 title 'correct'";
        if (!bad_data.empty() && put("rt_over_trials_1.dat", bad_data))
            plots += std::string(plots.empty() ? "" : ", ") + gp_quote(join_path(abs_dir, "rt_over_trials_1.dat")) +
                     " using 1:2 with points pt 5 ps 0.7 title 'wrong'";
        if (!plots.empty()) {
            script += "set output " + gp_quote(join_path(abs_dir, kReportPlots[3])) +
                      "\nset title 'RT over trials (table order)'\nset xlabel 'trial'\nset ylabel " + gp_quote(rt_label) + "\n"
                      "set xrange [*:*]\nset yrange [0:*]\nplot " + plots + "\n";
            drawn.push_back(kReportPlots[3]);
        }
    }

    // ---- Summary ----
    std::string sum = "Report of " + csv_path + "\n";
    int judged = 0, errors = 0, no_answer = 0;
    for (const Trial& t : trials) {
        if (t.correct >= 0) ++judged;
        if (t.correct == 0) ++errors;
        if (!t.has_rt && t.correct < 0) ++no_answer;
    }
    // With no judged trial the rate is given as 0.0 and nothing is divided by zero.
    sum += text_format("runs (subject blocks): %zu\ntrials: %zu, judged: %d, errors: %d (%.1f%%), without a response "
                       "time: %d\n",
                       runs.size(), trials.size(), judged, errors, judged ? 100.0 * errors / judged : 0.0, no_answer);
    auto line = [&](const std::string& name, const std::vector<const Trial*>& g) {
        std::vector<double> v;
        for (const Trial* t : g) v.push_back(t->rt);
        const Stats s = stats_of(v);
        // An empty group gets no line, where a mean of 0 would look like a result.
        if (s.n == 0) return;
        sum += text_format("  %-24s n=%-5d mean %8.1f  sd %7.1f  median %8.1f\n", name.c_str(), s.n, s.mean, s.sd,
                           s.median);
    };
    // One row judged by its sign is enough to put the longer note on the whole table.
    sum += rt_label + (by_sign ? "; rows of an export are judged by the sign of their RT, so a time-out counts "
                                 "as a wrong answer there\n"
                               : ", time-outs left out\n");
    sum += "RT of correct responses by correct-response indicator:\n";
    for (const auto& [name, g] : groups) line(name, g);
    sum += "RT by judgement:\n";
    line("correct", right);
    line("wrong", wrong);
    sum += text_format("error rate per block of %d trials:", kReportBlockTrials);
    for (const auto& [b, wj] : blocks) sum += text_format(" %d: %.1f%%", b, 100.0 * wj.first / wj.second);
    sum += "\n";

    // Frame-onset errors, from the timing log given, else the one beside the table.
    int timing_status = 0;
    {
        const std::string log = timing_log.empty() ? timing_log_beside(csv_path) : timing_log;
        std::string log_text;
        platform::FileInfo li;
        // A log named by the caller counts as present without a look, so a wrong name becomes a
        // read error and status 1; a log merely missing beside the table is only noted in the
        // summary.
        const bool present = !timing_log.empty() || (files.info(log, &li) == 0 && li.kind != platform::FileKind::Missing);
        if (!present) {
            sum += "frame-onset errors: no timing log (" + log + ", or --report " + csv_path + " --timing-log FILE)\n";
        } else if (platform::read_all(files, log, &log_text) != 0) {
            say(log, "cannot be read");
            sum += "frame-onset errors: " + log + " cannot be read\n";
            timing_status = 1;
        } else {
            TimingRun run;
            // A copy, 0 when no row named a refresh, which makes read_timing_log estimate it.
            double refresh = table_refresh;
            std::string bad;
            if (!read_timing_log(log_text, &run, &refresh, &bad)) {
                say(log, bad);
                sum += "frame-onset errors: " + log + ": " + bad + "\n";
                timing_status = 1;
            } else {
                const OnsetReport o = onset_report(run, refresh, log, abs_dir, put);
                // The summary is taken even when no plot was drawn, for instance from a log
                // without visible frames.
                sum += o.summary;
                if (o.drawn) {
                    script += o.script;
                    drawn.push_back(kReportOnsetPlot);
                }
            }
        }
    }
    sum += "plots:";
    for (const std::string& p : drawn) sum += " " + p;
    sum += "\n";
    // Written before gnuplot is started, so that the figures and the plot data are there even when
    // gnuplot is not installed.
    put("summary.txt", sum);
    put("report.gp", script);

    // The script then has no plot command, so gnuplot is not started; the summary has been written
    // all the same.
    if (drawn.empty()) {
        say(dir, "no plot: the table holds no response time");
        return 1;
    }
    int status = 0;
    std::string error;
    // Two failures are told apart: false means that gnuplot could not be run at all, a non-zero
    // status that it ran and ended with an error.
    if (!platform::run_program({"gnuplot", join_path(abs_dir, "report.gp")}, &status, &error)) {
        say(dir, error + ": the summary and the plot data are written; scripts/setup installs gnuplot");
        return 1;
    }
    if (status != 0) {
        say(dir, text_format("gnuplot ended with status %d on report.gp", status));
        return 1;
    }
    say(dir, "report written (summary.txt and " + std::to_string(drawn.size()) + " plots)");
    // With all plots made, a timing log that could not be read or parsed still gives 1.
    return timing_status;
}

}  // namespace runner
