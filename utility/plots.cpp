// Charts drawn into an RGB picture (text through FreeType with a fontconfig match), encoded by
// libpng and written through the file service.
#include "utility/plots.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/format.h"
#include "platform/platform.h"
#include "utility/glyphs.h"

namespace utility {

using core::format_text;

namespace {

struct Canvas {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

void blend(Canvas& c, int x, int y, uint32_t colour, int alpha) {
    if (x < 0 || y < 0 || x >= c.w || y >= c.h || alpha <= 0) return;
    uint8_t* p = &c.rgb[(size_t(y) * size_t(c.w) + size_t(x)) * 3];
    const int a = std::min(alpha, 255);
    const int rgb[3] = {int(colour >> 16 & 0xFF), int(colour >> 8 & 0xFF), int(colour & 0xFF)};
    for (int i = 0; i < 3; ++i) p[i] = uint8_t((p[i] * (255 - a) + rgb[i] * a) / 255);
}

void fill(Canvas& c, int x0, int y0, int x1, int y1, uint32_t colour) {
    for (int y = std::max(y0, 0); y < std::min(y1, c.h); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, c.w); ++x) blend(c, x, y, colour, 255);
}

// A line two pixels wide (Bresenham, doubled below).
void line(Canvas& c, int x0, int y0, int x1, int y1, uint32_t colour, int width = 1) {
    int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1, err = dx + dy;
    for (int guard = 0; guard < 100000; ++guard) {
        for (int k = 0; k < width; ++k) {
            blend(c, x0 + (dy < -dx ? k : 0), y0 + (dy < -dx ? 0 : k), colour, 255);
        }
        if (x0 == x1 && y0 == y1) break;
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

Face* chart_face() { return face_for("DejaVu Sans"); }

int text_width(const std::string& s, int px) { return utility::text_width(chart_face(), s, px); }

// Text with its baseline at y; align 0 left, 1 centre, 2 right of x.
void text(Canvas& c, int x, int y, const std::string& s, int px, uint32_t colour, int align = 0) {
    Face* f = chart_face();
    if (!f) return;
    if (align) x -= text_width(s, px) * align / 2;
    render_text(f, s, px, x, y, [&](int gx, int gy, int a) { blend(c, gx, gy, colour, a); });
}

// Steps of 1, 2 or 5 times a power of ten, about n of them over the range.
double nice_step(double range, int n) {
    if (!(range > 0) || !std::isfinite(range)) return 1.0;
    const double raw = range / n;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

std::string tick_text(double v, double step) {
    int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    return format_text("%.*f", std::min(decimals, 6), v);
}

bool encode_and_write(const std::string& path, const Canvas& c, std::string* error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(c.w);
    png.height = png_uint_32(c.h);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    std::vector<uint8_t> bytes;
    bool ok = png_image_write_to_memory(&png, nullptr, &size, 0, c.rgb.data(), png_int_32(c.w * 3), nullptr) != 0;
    if (ok) {
        bytes.resize(size);
        ok = png_image_write_to_memory(&png, bytes.data(), &size, 0, c.rgb.data(), png_int_32(c.w * 3), nullptr) != 0;
    }
    png_image_free(&png);
    if (!ok) {
        *error = "cannot encode " + path;
        return false;
    }
    platform::Files& files = platform::files();
    platform::File f;
    if (files.open(path, platform::FileMode::Write, &f) != 0) {
        *error = "cannot write " + path;
        return false;
    }
    ok = files.write(f, bytes.data(), size) == 0;
    ok = files.close(&f) == 0 && ok;
    if (!ok) {
        files.remove(path);  // no half picture
        *error = "cannot write " + path;
    }
    return ok;
}

}  // namespace

bool write_chart(const std::string& path, const Chart& chart, std::string* error) {
    Canvas c;
    c.w = chart.width;
    c.h = chart.height;
    c.rgb.assign(size_t(c.w) * size_t(c.h) * 3, 255);
    const int left = 80, right = c.w - 30, top = 70, bottom = c.h - 60;

    double x0 = INFINITY, x1 = -INFINITY, y0 = 0.0, y1 = -INFINITY;
    for (const Series& s : chart.series) {
        for (double v : s.x) x0 = std::min(x0, v), x1 = std::max(x1, v);
        for (double v : s.y) y0 = std::min(y0, v), y1 = std::max(y1, v);
    }
    if (!std::isfinite(x0)) x0 = 0, x1 = 1;
    if (!std::isfinite(y1)) y1 = 1;
    if (x1 <= x0) x1 = x0 + 1;
    if (y1 <= y0) y1 = y0 + 1;
    const bool bars = std::any_of(chart.series.begin(), chart.series.end(), [](const Series& s) { return s.bars; });
    double bar_halfwidth = 0.0;
    if (bars) {
        // Room for half a bar at each end.
        double gap = INFINITY;
        for (const Series& s : chart.series) {
            std::vector<double> xs = s.x;
            std::sort(xs.begin(), xs.end());
            for (size_t i = 1; i < xs.size(); ++i)
                if (xs[i] > xs[i - 1]) gap = std::min(gap, xs[i] - xs[i - 1]);
        }
        bar_halfwidth = std::isfinite(gap) ? gap * 0.4 : 0.05;
        x0 -= bar_halfwidth * 1.5;
        x1 += bar_halfwidth * 1.5;
    }
    if (!bars) {
        // Points: the range of the values, so that their spread shows.
        double lo = INFINITY;
        for (const Series& s : chart.series)
            for (double v : s.y) lo = std::min(lo, v);
        // Values that are all the same keep the axis from 0: there is no spread to show.
        if (std::isfinite(lo) && lo > 0 && y1 > lo && lo > (y1 - lo) * 2) y0 = lo - std::max((y1 - lo) * 0.5, y1 * 0.001);
    }
    if (bars) y1 *= 1.08;  // room for the labels above the bars
    const double ystep = nice_step(y1 - y0, 6);
    y1 = bars ? std::ceil(y1 / ystep) * ystep : (std::floor(y1 / ystep) + 1) * ystep;  // points clear of the top
    y0 = std::floor(y0 / ystep) * ystep;
    auto px = [&](double x) { return left + int(std::lround((x - x0) / (x1 - x0) * (right - left))); };
    auto py = [&](double y) { return bottom - int(std::lround((y - y0) / (y1 - y0) * (bottom - top))); };

    text(c, left, 28, chart.title, 20, 0x000000);
    text(c, left, 50, chart.subtitle, 13, 0x555555);
    // Grid, axes and their numbers.
    for (double y = y0; y <= y1 + ystep * 0.01; y += ystep) {
        line(c, left, py(y), right, py(y), 0xE0E0E0);
        text(c, left - 8, py(y) + 5, tick_text(y, ystep), 13, 0x333333, 2);
    }
    const double xstep = nice_step(x1 - x0, 8);
    for (double x = std::ceil(x0 / xstep) * xstep; x <= x1; x += xstep) {
        line(c, px(x), bottom, px(x), bottom + 5, 0x333333);
        text(c, px(x), bottom + 20, tick_text(x, xstep), 13, 0x333333, 1);
    }
    line(c, left, top, left, bottom, 0x333333);
    line(c, left, bottom, right, bottom, 0x333333);
    text(c, left, c.h - 15, chart.x_label, 14, 0x000000);
    text(c, 10, top - 8, chart.y_label, 14, 0x000000);

    int legend_x = right;
    for (auto it = chart.series.rbegin(); it != chart.series.rend(); ++it) {
        const Series& s = *it;
        const int w = text_width(s.label, 13);
        legend_x -= w + 30;
        // In the bottom row, right of the axis label, clear of the title lines.
        fill(c, legend_x, c.h - 26, legend_x + 12, c.h - 14, s.colour);
        text(c, legend_x + 16, c.h - 15, s.label, 13, 0x000000);
    }
    for (const Series& s : chart.series) {
        const size_t n = std::min(s.x.size(), s.y.size());
        for (size_t i = 0; i < n; ++i) {
            const int x = px(s.x[i]), y = py(s.y[i]);
            if (s.bars) {
                const int hw = std::max(1, px(s.x[i] + bar_halfwidth) - x);
                fill(c, x - hw, y, x + hw + 1, py(std::max(y0, 0.0)), s.colour);
                if (s.counts) text(c, x, y - 4, format_text("%.0f", s.y[i]), 12, 0x333333, 1);
            } else {
                if (!s.points_only && i > 0) line(c, px(s.x[i - 1]), py(s.y[i - 1]), x, y, s.colour, 2);
                fill(c, x - 2, y - 2, x + 3, y + 3, s.colour);
            }
        }
    }
    return encode_and_write(path, c, error);
}

namespace {

bool make_dir(const std::string& dir, std::string* error) {
    platform::Files& files = platform::files();
    files.create_folders(dir, 0755);
    platform::FileInfo st;
    if (files.info(dir, &st) != 0 || st.kind != platform::FileKind::Folder) {
        *error = "cannot make the folder " + dir;
        return false;
    }
    return true;
}

std::string in_dir(const std::string& dir, const char* name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

bool write_tune_plots(const std::string& dir, const TuneReport& report, const std::string& source,
                      std::vector<std::string>* written, std::string* error) {
    if (!make_dir(dir, error)) return false;
    const RefreshResult& rr = report.refresh;
    if (rr.flip_times.size() >= 2) {
        Chart ch;
        ch.title = format_text("Refresh intervals: mean %.3f ms over the timed flips", rr.interval_ms);
        ch.subtitle = source;
        ch.x_label = "flip";
        ch.y_label = "interval (ms)";
        Series timed{"timed", 0x2060C0, false, true, false, {}, {}}, ignored{"ignored", 0xA0A0A0, false, true, false, {}, {}};
        for (size_t i = 1; i < rr.flip_times.size(); ++i) {
            const bool in = int(i) > rr.timer.ignore && int(i) <= rr.timer.ignore + rr.timer.time;
            Series& s = in ? timed : ignored;
            s.x.push_back(double(i));
            s.y.push_back(rr.flip_times[i] - rr.flip_times[i - 1]);
        }
        timed.points_only = ignored.points_only = true;
        ch.series = {ignored, timed};
        const std::string path = in_dir(dir, "refresh_intervals.png");
        if (!write_chart(path, ch, error)) return false;
        written->push_back(path);
    }
    if (report.have_retrace && !report.retrace.trace.empty()) {
        const auto& ticks = report.retrace.trace;
        Chart ch;
        ch.title = format_text("Retrace test: sleep and lateness per tick (%s timed out)",
                               report.retrace.listing.timed_out_text.c_str());
        ch.subtitle = source;
        ch.x_label = "tick of the listing";
        ch.y_label = "ms";
        Series asked{"sleep asked", 0xA0A0A0, false, true, false, {}, {}},
            slept{"slept", 0x2060C0, false, true, false, {}, {}},
            late{"wake lateness", 0xE08000, false, true, false, {}, {}},
            missed{"timed out", 0xD00000, false, true, false, {}, {}};
        asked.points_only = slept.points_only = late.points_only = missed.points_only = true;
        for (size_t i = 0; i < ticks.size(); ++i) {
            const double x = double(i + 1);
            asked.x.push_back(x), asked.y.push_back(ticks[i].requested_ms);
            slept.x.push_back(x), slept.y.push_back(ticks[i].slept_ms);
            late.x.push_back(x), late.y.push_back(std::max(0.0, ticks[i].slept_ms - ticks[i].requested_ms));
            if (ticks[i].outcome != -3) missed.x.push_back(x), missed.y.push_back(ticks[i].slept_ms);
        }
        ch.series = {asked, slept, late};
        if (!missed.x.empty()) ch.series.push_back(missed);
        const std::string path = in_dir(dir, "retrace_ticks.png");
        if (!write_chart(path, ch, error)) return false;
        written->push_back(path);
    }
    return true;
}

bool write_timer_plot(const std::string& dir, const TimerTestResult& result, const std::string& source,
                      std::vector<std::string>* written, std::string* error) {
    if (!make_dir(dir, error)) return false;
    Chart ch;
    ch.title = format_text("Millisecond timer: %s", stats_text(result.stats).c_str());
    ch.subtitle = source;
    ch.x_label = "interval between callbacks (ms, 0.1 ms bins)";
    ch.y_label = "callbacks";
    Series s{"callbacks", 0x2060C0, true, false, true, {}, {}};
    s.bars = true;
    for (const Bin& b : result.bins) {
        s.x.push_back(b.tenths * 0.1);
        s.y.push_back(double(b.count));
    }
    ch.series = {s};
    const std::string path = in_dir(dir, "timer_histogram.png");
    if (!write_chart(path, ch, error)) return false;
    written->push_back(path);
    return true;
}

bool write_latency_plot(const std::string& dir, const LatencyRun& run, const std::string& source,
                        std::vector<std::string>* written, std::string* error) {
    if (!make_dir(dir, error)) return false;
    Chart ch;
    ch.title = run.results.have ? format_text("Sound onset latency: mean %s ms, SD %s ms over %d tones",
                                              run.results.mean_text.c_str(), run.results.sd_text.c_str(),
                                              run.results.count)
                                : run.results.message;
    ch.subtitle = source;
    ch.x_label = "tone";
    ch.y_label = "latency (ms)";
    Series s{"onset latency", 0x2060C0, false, true, false, {}, {}};
    Series mean{"mean", 0xC04020, false, false, false, {}, {}};
    for (size_t i = 0; i < run.latencies.size(); ++i) {
        s.x.push_back(double(i + 1));
        s.y.push_back(run.latencies[i]);
    }
    if (!run.latencies.empty()) {
        mean.x = {1.0, double(run.latencies.size())};
        mean.y = {run.results.mean_ms, run.results.mean_ms};
    }
    ch.series = {s, mean};
    const std::string path = in_dir(dir, "sound_latency.png");
    if (!write_chart(path, ch, error)) return false;
    written->push_back(path);
    return true;
}

bool write_image_png(const std::string& path, const platform::Image& image, std::string* error) {
    Canvas c;
    c.w = image.width;
    c.h = image.height;
    c.rgb.resize(size_t(c.w) * size_t(c.h) * 3);
    std::vector<uint32_t> row(size_t(c.w));
    for (int y = 0; y < c.h; ++y) {
        platform::image_row_colours(image, y, row.data());
        for (int x = 0; x < c.w; ++x) {
            uint8_t* px = &c.rgb[(size_t(y) * size_t(c.w) + size_t(x)) * 3];
            px[0] = uint8_t(row[size_t(x)] >> 16);
            px[1] = uint8_t(row[size_t(x)] >> 8);
            px[2] = uint8_t(row[size_t(x)]);
        }
    }
    return encode_and_write(path, c, error);
}

bool write_acid_plot(const std::string& dir, const std::vector<int64_t>& gaps, unsigned half_period,
                     const std::string& title, const std::string& source, std::vector<std::string>* written,
                     std::string* error) {
    if (!make_dir(dir, error)) return false;
    Chart ch;
    ch.title = title;
    ch.subtitle = source;
    ch.x_label = "flip";
    ch.y_label = "blanks since the flip before";
    Series s{"blanks between flips", 0x2060C0, false, true, false, {}, {}};
    Series want{format_text("the half period (%u)", half_period), 0xC04020, false, false, false, {}, {}};
    for (size_t i = 0; i < gaps.size(); ++i) {
        s.x.push_back(double(i + 2));
        s.y.push_back(double(gaps[i]));
    }
    if (!gaps.empty()) {
        want.x = {2.0, double(gaps.size() + 1)};
        want.y = {double(half_period), double(half_period)};
    }
    ch.series = {s, want};
    const std::string path = in_dir(dir, "acid_flips.png");
    if (!write_chart(path, ch, error)) return false;
    written->push_back(path);
    return true;
}

}  // namespace utility
