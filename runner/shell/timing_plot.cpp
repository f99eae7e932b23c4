/*
 * Draws a run's onset errors into an image held in memory, then saves it as a PNG. The largest
 * error fixes one symmetric range through plot_range_ms, and both panels scale by it, so a given
 * error sits at the same fraction of either axis. The left panel counts errors into bins, while
 * the right one places a dot for each frame in run order. Canvas reduces bars, axes, dots and
 * label text to rectangle fills.
 */
#include "runner/shell/timing_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/image.h"
#include "runner/shell/simulate.h"

namespace runner {

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 400;
constexpr int kMargin = 40;
constexpr int kGap = 40;
constexpr int kBins = 41;  // odd: one bin centred on 0

constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000, kGrey = 0xC8C8C8, kBlue = 0x2060C0, kRed = 0xD02020;

// Glyphs of 3 x 5 dots for the axis labels, one row a number of 3 bits (high bit left).
struct Glyph {
    char c;
    unsigned char rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
    {'+', {0, 2, 7, 2, 0}}, {'m', {0, 0, 7, 7, 5}}, {'s', {3, 4, 2, 1, 6}}, {'n', {0, 0, 6, 5, 5}},
};

struct Canvas {
    platform::Image img;
    void fill(int l, int t, int r, int b, uint32_t c) { platform::image_fill(img, {l, t, r, b}, c); }
    void dot(int x, int y, uint32_t c) { fill(x, y, x + 1, y + 1, c); }
    // Text of kGlyphs at (x, y), each dot `scale` pixels; returns the width drawn.
    int text(int x, int y, const std::string& s, uint32_t c, int scale = 2) {
        int at = x;
        for (char ch : s) {
            for (const Glyph& g : kGlyphs) {
                // A character without a glyph draws nothing but still takes up its cell.
                if (g.c != ch) continue;
                for (int row = 0; row < 5; ++row)
                    for (int col = 0; col < 3; ++col)
                        if (g.rows[row] & (4 >> col))
                            fill(at + col * scale, y + row * scale, at + (col + 1) * scale, y + (row + 1) * scale, c);
            }
            // Three dots and a blank column: 8 pixels at the default scale, the width that the
            // right-aligned labels below count on.
            at += 4 * scale;
        }
        return at - x;
    }
};

std::string ms_label(double v) {
    char buf[32];
    if (std::fabs(v) < 1e-9) return "0";
    snprintf(buf, sizeof buf, "%+g", v);
    return std::string(buf) + "ms";
}

}  // namespace

// Tries 1, 2 and 5 in each decade and stops at the first step that reaches max_abs. For 3.2 it
// returns 5; for 7 the decade ends at 10, which is enough; for 12 it goes on through 10 to 20.
// Anything up to 1 skips the loop.
double plot_range_ms(double max_abs) {
    double range = 1.0;
    for (double decade = 1.0; range < max_abs; decade *= 10.0) {
        for (double step : {1.0, 2.0, 5.0}) {
            range = step * decade;
            if (range >= max_abs) break;
        }
        if (range >= max_abs) break;
        range = 10.0 * decade;
    }
    return range;
}

bool write_timing_plot(const std::string& path, const TimingRun& run, std::string* error) {
    Canvas cv;
    if (!platform::image_create(&cv.img, kWidth, kHeight, 32)) {
        *error = "cannot make the timing plot";
        return false;
    }
    cv.fill(0, 0, kWidth, kHeight, kWhite);
    double median = 0.0, max_abs = 0.0;
    onset_error_stats(run.frames, &median, &max_abs);
    const double range = plot_range_ms(max_abs);

    // Left: the histogram, errors across, counts up.
    const int hl = kMargin, hr = kWidth / 2 - kGap / 2, top = kMargin, bottom = kHeight - kMargin;
    std::vector<int> bins(kBins, 0);
    for (const FrameOnset& f : run.frames) {
        double e = f.onset_ms - f.scheduled_ms;
        // Maps -range..range onto the bins: an error of 0 gives floor(20.5) = 20, the middle bin,
        // and an error of exactly +range gives 41, which the clamp puts back into bin 40.
        int b = int(std::floor((e + range) / (2.0 * range) * kBins));
        bins[size_t(std::clamp(b, 0, kBins - 1))]++;
    }
    // At least 1, so that a run without frames does not divide by zero below.
    const int most = std::max(1, *std::max_element(bins.begin(), bins.end()));
    const int bin_w = (hr - hl) / kBins;
    for (int b = 0; b < kBins; ++b) {
        // The product is taken in 64 bits, since a large count times the panel height could
        // overflow an int.
        const int h = int(int64_t(bins[size_t(b)]) * (bottom - top) / most);
        if (h > 0) cv.fill(hl + b * bin_w + 1, bottom - h, hl + (b + 1) * bin_w, bottom, kBlue);
    }
    // The centre of the middle bin: 40 + 20 * 9 + 4 = 224.
    const int zero_x = hl + kBins / 2 * bin_w + bin_w / 2;
    cv.fill(zero_x, top, zero_x + 1, bottom, kGrey);
    cv.fill(hl, bottom, hl + kBins * bin_w, bottom + 1, kBlack);
    cv.text(hl, bottom + 8, ms_label(-range), kBlack);
    cv.text(zero_x - 2, bottom + 8, "0", kBlack);
    const std::string right = ms_label(range);
    cv.text(hl + kBins * bin_w - int(right.size()) * 8, bottom + 8, right, kBlack);
    cv.text(hl, top - 16, std::to_string(most), kBlack);  // the tallest bar's count

    // Right: the strip, frames across in order, errors up; late frames red.
    const int sl = kWidth / 2 + kGap / 2, sr = kWidth - kMargin;
    const int mid = (top + bottom) / 2;
    cv.fill(sl, mid, sr, mid + 1, kGrey);
    cv.fill(sl, top, sl + 1, bottom, kBlack);
    const size_t n = run.frames.size();
    for (size_t i = 0; i < n; ++i) {
        const FrameOnset& f = run.frames[i];
        const double e = std::clamp(f.onset_ms - f.scheduled_ms, -range, range);
        // The first frame lands at sl + 2 and the last at sr - 2, which leaves room for the
        // 3-pixel dots. A single frame goes to the left end, as n - 1 would be a zero divisor.
        const int x = sl + 2 + int(n > 1 ? int64_t(i) * (sr - sl - 4) / int64_t(n - 1) : 0);
        // Image rows grow downwards, so a positive error is subtracted: +range reaches top and
        // -range reaches bottom.
        const int y = mid - int(std::lround(e / range * double(bottom - top) / 2.0));
        cv.fill(x - 1, y - 1, x + 2, y + 2, f.late ? kRed : kBlue);
    }
    cv.text(sl + 6, top - 16, ms_label(range), kBlack);
    cv.text(sl + 6, bottom + 8, ms_label(-range), kBlack);
    const std::string count = std::to_string(n);  // frames
    cv.text(sr - int(count.size()) * 8, bottom + 8, count, kBlack);

    if (!write_png(path, cv.img)) {
        *error = "cannot write the timing plot " + path;
        return false;
    }
    return true;
}

}  // namespace runner
