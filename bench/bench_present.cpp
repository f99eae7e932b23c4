// The present path of the Linux display under a virtual X server that the program starts
// itself: 1000 flips of a 1920x1080 page written in bands before each flip, once with pages
// uploaded as they are written (the default) and once with the whole page converted and
// uploaded when its flip is presented.
//
//   bench_present [flips] [bpp] [--this-display]      (defaults 1000 and 32)
//
// With --this-display it uses the display that DISPLAY names (a lab PC's) instead of starting
// a virtual X server.
//
// Prints, for both, the median, 99th percentile and maximum time from flip() to the return of
// the swap, the median time from flip() to the onset, and the late flips (shown one or more
// blanks after the one they were asked for).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "tests/support/xvfb.h"

namespace {

using platform::linux_backend::monotonic_ns;

int64_t pct(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Figures {
    std::vector<int64_t> to_swap, to_onset;
    int late = 0;
    int missed = 0;
    int flips = 0;
};

bool run(int flips, int bpp, bool early, Figures* f) {
    platform::linux_backend::set_early_upload(early);
    platform::Display& d = platform::display();
    if (d.create_flip_chain(1) != 0) return false;
    platform::Image band;
    const int lines = 108;
    platform::image_create(&band, 1920, lines, bpp);
    for (int i = 0; i < flips; ++i) {
        platform::image_fill(band, {0, 0, 1920, lines}, uint32_t(i * 40503u) & (bpp == 8 ? 0xFF : 0xFFFFFF));
        for (int top = 0; top < 1080; top += lines)
            while (d.blit(1, 0, top, band, {0, 0, 1920, lines}) != 0) {
            }
        // The flip is asked a few milliseconds after the writes, as the scheduler does at its
        // tick; a late flip would miss the blank it was asked for.
        platform::sleep_ms(4);
        while (d.flip() != 0) {
        }
        while (d.flip_pending()) platform::sleep_for_ns(100000);
        platform::FlipRecord r;
        if (!d.last_flip(&r)) return false;
        f->to_swap.push_back(r.swap_ns - r.request_ns);
        f->to_onset.push_back(r.onset_ns - r.request_ns);
        if (r.missed > 0) {
            ++f->late;
            f->missed += r.missed;
        }
        ++f->flips;
    }
    d.release_flip_chain();
    return true;
}

void print(const char* name, const Figures& f) {
    std::printf("%-28s swap after flip(): median %6.2f ms  p99 %6.2f ms  max %6.2f ms | onset median %6.2f ms | late %d of %d (%d blanks missed)\n",
                name, double(pct(f.to_swap, 0.5)) / 1e6, double(pct(f.to_swap, 0.99)) / 1e6,
                double(pct(f.to_swap, 1.0)) / 1e6, double(pct(f.to_onset, 0.5)) / 1e6, f.late, f.flips, f.missed);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool this_display = std::find(args.begin(), args.end(), "--this-display") != args.end();
    args.erase(std::remove(args.begin(), args.end(), "--this-display"), args.end());
    const int flips = args.size() > 0 ? std::atoi(args[0].c_str()) : 1000;
    const int bpp = args.size() > 1 ? std::atoi(args[1].c_str()) : 32;
    std::unique_ptr<test_support::Xvfb> server;
    if (!this_display) {
        server = std::make_unique<test_support::Xvfb>("1920x1080x24");
        if (!server->ok()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
    }
    if (!platform::use_linux()) return 1;
    platform::Display& d = platform::display();
    if (d.acquire_exclusive(0) != 0 || d.set_mode({1920, 1080, bpp, 0}) != 0) {
        std::fprintf(stderr, "no 1920x1080x%d mode\n", bpp);
        return 1;
    }
    platform::DisplayTiming t = d.timing();
    std::printf("display: %s; %d flips of a 1920x1080x%d page\n", t.source.c_str(), flips, bpp);
    Figures early, late;
    if (!run(flips, bpp, true, &early) || !run(flips, bpp, false, &late)) {
        std::fprintf(stderr, "the flip chain failed\n");
        return 1;
    }
    print("upload as written:", early);
    print("upload at present:", late);
    d.release_exclusive();
    return 0;
}
