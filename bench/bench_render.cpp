// Frame rendering at 640 x 480 and 1920 x 1080, 32 bits per pixel: a typical text frame (the
// previous text erased, three formatted segments drawn, the changed rectangle cut into the
// frame's own surface), a frame on a new background (the whole screen filled and copied),
// and the band copy from a frame's surface into a page next to a plain memcpy of the same
// bytes (the limit), as a ratio.
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/image.h"
#include "platform/sim/sim.h"
#include "runner/language/job_record.h"
#include "runner/base/job_settings.h"
#include "runner/prep/document_tables.h"
#include "runner/present/render.h"
#include "runner/base/diag.h"

namespace {

// A job of the given screen with the usual font and colour tables.
void setup_job(int width, int height) {
    if (!sim::active()) sim::begin();
    runner::reset_job_settings();
    runner::job_settings().default_font = 0;
    runner::job_settings().default_font_size = 24;
    runner::DocumentTables& t = runner::document_tables();
    t = runner::DocumentTables{};
    t.fonts = {{0, "Arial", 32, 0, 2}, {1, "Times New Roman", 16, 0, 2}};
    t.colors = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}};
    runner::render_begin(nullptr, width, height, 32, 2);
    runner::render_buffers_cleared(runner::job_settings().background_color);
}

void frame_with(runner::Frame& f, const std::string& text) {
    runner::frame_init(f);
    f.own_text = text;
    f.text_length = static_cast<int>(text.size());
}

// Text frames that erase each other, at 12 points scaled to the screen (the character height
// follows the scan lines).
void BM_RenderTextFrame(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    setup_job(width, height);
    const std::string texts[2] = {"{\\b WORD} {\\i\\cf1 is} {\\f1\\fs32 here}", "{\\cf2 TARGET} {\\b 42}"};
    runner::Frame f;
    int64_t copied = 0;
    int i = 0;
    for (auto _ : state) {
        frame_with(f, texts[i++ & 1]);
        if (!runner::render_frame(f)) {
            state.SkipWithError("render failed");
            break;
        }
        copied += int64_t(f.screen.right - f.screen.left) * (f.screen.bottom - f.screen.top) * 4;
        runner::release_frame_surface(f);
    }
    state.counters["copied_bytes_per_frame"] = double(copied) / double(std::max<int64_t>(1, state.iterations()));
    runner::render_end();
}
BENCHMARK(BM_RenderTextFrame)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// Each frame on a new background: the whole screen is filled and copied.
void BM_RenderBackgroundChange(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    setup_job(width, height);
    runner::Frame f;
    int i = 0;
    for (auto _ : state) {
        frame_with(f, "{\\b WORD} {\\i\\cf1 is} {\\f1\\fs32 here}");
        f.background_color = (i++ & 1) ? 0x000000 : 0xFEFEFE;
        if (!runner::render_frame(f)) {
            state.SkipWithError("render failed");
            break;
        }
        runner::release_frame_surface(f);
    }
    runner::render_end();
}
BENCHMARK(BM_RenderBackgroundChange)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// One band of `lines` full-width rows from a full-screen frame surface into a page, as the
// band copier moves it, timed next to one memcpy of the same number of bytes.
void BM_BandCopy(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int lines = static_cast<int>(state.range(2));
    platform::Image surface, page;
    platform::image_create(&surface, width, height, 32);
    platform::image_create(&page, width, height, 32);
    platform::image_fill(surface, platform::Rect{0, 0, width, height}, 0x00123456);
    const size_t band_bytes = size_t(width) * 4 * size_t(lines);
    std::vector<uint8_t> src(band_bytes * (size_t(height) / size_t(lines) + 1), 1), dst(src.size());
    using clock = std::chrono::steady_clock;
    double copy_ns = 0, memcpy_ns = 0;
    int band = 0;
    const int bands = height / lines;
    for (auto _ : state) {
        int top = (band % bands) * lines;
        auto t0 = clock::now();
        platform::image_copy(page, 0, top, surface, platform::Rect{0, top, width, top + lines});
        benchmark::ClobberMemory();
        auto t1 = clock::now();
        std::memcpy(dst.data() + size_t(band % bands) * band_bytes, src.data() + size_t(band % bands) * band_bytes,
                    band_bytes);
        benchmark::ClobberMemory();
        auto t2 = clock::now();
        copy_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        memcpy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ++band;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(band_bytes));
    state.counters["memcpy_ns"] = memcpy_ns / double(std::max<int64_t>(1, state.iterations()));
    state.counters["copy_vs_memcpy"] = memcpy_ns > 0 ? copy_ns / memcpy_ns : 0.0;
    platform::image_free(&surface);
    platform::image_free(&page);
}
BENCHMARK(BM_BandCopy)
    ->Args({640, 480, 32})
    ->Args({640, 480, 128})
    ->Args({1920, 1080, 32})
    ->Args({1920, 1080, 128})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
