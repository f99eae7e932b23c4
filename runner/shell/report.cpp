#include "runner/shell/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/platform.h"
#include "platform/spawn.h"
#include "runner/output/results.h"
#include "runner/output/results_csv.h"

namespace runner {

namespace {

struct Trial {
    std::string indicator;  // "+", "-", "^", "=" or "" (unknown)
    int correct = -1;       // 1, 0, -1 no judgement (no response, or nothing expected)
    bool has_rt = false;
    double rt = 0.0;        // its magnitude
    int block = 0;          // of kReportBlockTrials trials within its run
    int sequence = 0;       // its place in the table, from 1
};

bool parse_number(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtod(s.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(*v);
}

// A gnuplot single-quoted string.
std::string gp_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string join_path(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Counts of RT magnitudes in bins of one width, from a common lower edge.
struct Histogram {
    double low = 0.0, width = 50.0;
    int bins = 1;
};

Histogram histogram_for(const std::vector<Trial>& trials) {
    double lo = 1e300, hi = -1e300;
    for (const Trial& t : trials) {
        if (!t.has_rt) continue;
        lo = std::min(lo, t.rt);
        hi = std::max(hi, t.rt);
    }
    Histogram h;
    if (lo > hi) return h;
    const double span = std::max(hi - lo, 1.0);
    // A round width giving about 25 bins.
    const double raw = span / 25.0;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    h.width = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    h.low = std::floor(lo / h.width) * h.width;
    h.bins = int(std::floor((hi - h.low) / h.width)) + 1;
    return h;
}

std::string histogram_data(const Histogram& h, const std::vector<const Trial*>& group) {
    std::vector<int> counts(size_t(h.bins), 0);
    for (const Trial* t : group) {
        int b = int(std::floor((t->rt - h.low) / h.width));
        counts[size_t(std::clamp(b, 0, h.bins - 1))]++;
    }
    std::string out;
    for (int b = 0; b < h.bins; ++b) out += text_format("%g %d\n", h.low + (b + 0.5) * h.width, counts[size_t(b)]);
    return out;
}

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

Stats stats_of(std::vector<double> v) {
    Stats s;
    s.n = int(v.size());
    if (v.empty()) return s;
    double sum = 0.0;
    for (double x : v) sum += x;
    s.mean = sum / double(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - s.mean) * (x - s.mean);
    s.sd = v.size() > 1 ? std::sqrt(ss / double(v.size() - 1)) : 0.0;
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
    return s;
}

}  // namespace

std::string report_folder(const std::string& csv_path) {
    std::string base = csv_path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".csv") == 0) base.resize(base.size() - 4);
    return base + "-report";
}

int make_report(const std::string& csv_path, const std::string& dir_given, std::string* messages) {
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
    auto column = [&](const char* name) {
        auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : int(it - header.begin());
    };
    const int c_subject = column("subject"), c_date = column("date_time"), c_trial = column("trial"),
              c_ind = column("cr_indicator"), c_correct = column("correct"), c_rt = column("rt"),
              c_timeout = column("timed_out"), c_units = column("clock_units");
    if (c_subject < 0 || c_date < 0 || c_trial < 0 || c_ind < 0 || c_correct < 0 || c_rt < 0 || c_timeout < 0) {
        say(csv_path, "line 1: not a results table (its header lacks subject, date_time, trial, cr_indicator, "
                      "correct, rt or timed_out)");
        return 1;
    }

    // One trial per (run, trial) (a zillion trial has a row per event), in table order.
    std::vector<Trial> trials;
    std::set<std::string> seen;
    std::set<std::string> runs;
    std::map<std::string, int> run_trials;
    bool units_known = true;  // every row names its clock units (an export's rows do not)
    bool by_sign = false;     // some rows were judged by the sign of their RT alone
    for (size_t r = 1; r < records.size(); ++r) {
        const std::vector<std::string>& row = records[r];
        if (row.size() == 1 && row[0].empty()) continue;
        if (row.size() != header.size()) {
            say(csv_path, text_format("row %zu: %zu fields, the header has %zu", r + 1, row.size(), header.size()));
            return 1;
        }
        const std::string run = row[size_t(c_subject)] + "|" + row[size_t(c_date)];
        if (!seen.insert(run + "|" + row[size_t(c_trial)]).second) continue;
        runs.insert(run);
        Trial t;
        t.indicator = row[size_t(c_ind)];
        const std::string& rt = row[size_t(c_rt)];
        double v = 0.0;
        if (!rt.empty()) {
            if (!parse_number(rt, &v)) {
                say(csv_path, text_format("row %zu: RT <%s> is not a number", r + 1, rt.c_str()));
                return 1;
            }
            t.has_rt = true;
            t.rt = std::fabs(v);
            // A measured RT is in the job's clock units: back to ms when the row says which.
            double units = 1.0;
            if (c_units >= 0 && parse_number(row[size_t(c_units)], &units) && units > 0) t.rt *= units;
            else units_known = false;
        }
        const std::string& c = row[size_t(c_correct)];
        const bool timed_out = row[size_t(c_timeout)] == "1";
        if (c == "1") t.correct = 1;
        else if (c == "0") t.correct = 0;
        else if (c.empty() && row[size_t(c_timeout)].empty() && t.has_rt) {
            t.correct = v > 0 ? 1 : 0;  // an export: by the sign
            by_sign = true;
        }
        if (timed_out) t.has_rt = false;  // a time-out's RT is the time-out, not a response time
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
    files.create_folders(dir, 0777);
    platform::FileInfo st;
    if (files.info(dir, &st) != 0 || st.kind != platform::FileKind::Folder) {
        say(dir, "cannot make the folder");
        return 1;
    }
    const std::string abs_dir = platform::absolute_path(files, dir);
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
    auto histogram_plot = [&](const std::string& png, const std::string& title,
                              const std::vector<std::pair<std::string, std::vector<const Trial*>>>& groups) {
        std::string plots;
        for (size_t g = 0; g < groups.size(); ++g) {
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
    std::map<std::string, std::vector<const Trial*>> by_indicator;
    std::vector<const Trial*> right, wrong;
    for (const Trial& t : trials) {
        if (!t.has_rt) continue;
        if (t.correct == 1) by_indicator[t.indicator].push_back(&t);
        if (t.correct == 1) right.push_back(&t);
        else if (t.correct == 0) wrong.push_back(&t);
    }
    std::vector<std::pair<std::string, std::vector<const Trial*>>> groups;
    for (const auto& [mark, list] : by_indicator) groups.push_back({indicator_name(mark), list});
    histogram_plot(kReportPlots[0], "RT of correct responses, by correct-response indicator", groups);
    histogram_plot(kReportPlots[1], "RT of correct and wrong responses", {{"correct", right}, {"wrong", wrong}});

    // Error rate per block: wrong among the judged trials of block b of every run.
    std::map<int, std::pair<int, int>> blocks;  // block -> (wrong, judged)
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
            data += text_format("%d %g %d\n", b, 100.0 * wj.first / wj.second, wj.second);
            top = std::max(top, 100.0 * wj.first / wj.second);
        }
        top = std::min(100.0, std::max(10.0, std::ceil(top * 1.25 / 5.0) * 5.0));
        if (put("error_rate_by_block.dat", data)) {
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
    sum += text_format("runs (subject blocks): %zu\ntrials: %zu, judged: %d, errors: %d (%.1f%%), without a response "
                       "time: %d\n",
                       runs.size(), trials.size(), judged, errors, judged ? 100.0 * errors / judged : 0.0, no_answer);
    auto line = [&](const std::string& name, const std::vector<const Trial*>& g) {
        std::vector<double> v;
        for (const Trial* t : g) v.push_back(t->rt);
        const Stats s = stats_of(v);
        if (s.n == 0) return;
        sum += text_format("  %-24s n=%-5d mean %8.1f  sd %7.1f  median %8.1f\n", name.c_str(), s.n, s.mean, s.sd,
                           s.median);
    };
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
    sum += "\nframe-onset errors: not drawn (the report reads no timing log yet)\nplots:";
    for (const std::string& p : drawn) sum += " " + p;
    sum += "\n";
    put("summary.txt", sum);
    put("report.gp", script);

    if (drawn.empty()) {
        say(dir, "no plot: the table holds no response time");
        return 1;
    }
    int status = 0;
    std::string error;
    if (!platform::run_program({"gnuplot", join_path(abs_dir, "report.gp")}, &status, &error)) {
        say(dir, error + ": the summary and the plot data are written; scripts/setup installs gnuplot");
        return 1;
    }
    if (status != 0) {
        say(dir, text_format("gnuplot ended with status %d on report.gp", status));
        return 1;
    }
    say(dir, "report written (summary.txt and " + std::to_string(drawn.size()) + " plots)");
    return 0;
}

}  // namespace runner
