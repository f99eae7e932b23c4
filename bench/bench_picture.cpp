// Picture loading at 1920 x 1080: a JPEG (a photograph-like picture, 4:2:0, quality 90) and a
// 24-bit BMP decoded from memory and converted to the display's 32-bit format, next to a plain
// memcpy of the converted image's bytes (the limit of anything that only moves the result).
// The decode and the conversion are also timed apart.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/image.h"
#include "runner/present/image_files.h"
#include "tests/runner/present/media_fixtures.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Gradients with fine detail, so that the JPEG has real work in every block.
uint32_t photo(int x, int y) {
    const uint32_t n = uint32_t(x * 2654435761u ^ y * 2246822519u) >> 27;  // 0..31
    const uint32_t r = uint32_t(x * 255 / kWidth) ^ (n & 7);
    const uint32_t g = uint32_t(y * 255 / kHeight) ^ (n >> 2);
    const uint32_t b = uint32_t((x + y) * 255 / (kWidth + kHeight));
    return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}

const std::string& jpeg_file() {
    static const std::string f = media_test::make_jpeg(kWidth, kHeight, 3, photo, 90, false);
    return f;
}

const std::string& bmp_file() {
    static const std::string f = [] {
        media_test::BmpSpec b;
        b.width = kWidth;
        b.height = kHeight;
        b.bpp = 24;
        b.value = photo;
        return media_test::make_bmp(b);
    }();
    return f;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool decode(int which, runner::Picture* p) {
    runner::PictureReport r;
    const std::string& f = which == 0 ? jpeg_file() : bmp_file();
    return which == 0 ? runner::decode_jpeg(bytes_of(f), f.size(), "bench.jpg", p, &r)
                      : runner::decode_bmp(bytes_of(f), f.size(), "bench.bmp", p, &r);
}

// Decode and convert: what loading a picture costs (arg 0: JPEG, 1: BMP; arg 1: depth).
void BM_PictureLoad(benchmark::State& state) {
    const int which = int(state.range(0)), bpp = int(state.range(1));
    state.SetLabel(which == 0 ? "JPEG" : "BMP");
    for (auto _ : state) {
        runner::Picture p;
        platform::Image img;
        if (!decode(which, &p) || !runner::picture_to_image(p, bpp, {}, 0, &img)) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(img.bytes.data());
    }
}
BENCHMARK(BM_PictureLoad)->Args({0, 32})->Args({1, 32})->Args({0, 16})->Args({1, 8})->Unit(benchmark::kMillisecond);

void BM_PictureDecode(benchmark::State& state) {
    const int which = int(state.range(0));
    state.SetLabel(which == 0 ? "JPEG" : "BMP");
    for (auto _ : state) {
        runner::Picture p;
        if (!decode(which, &p)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(BM_PictureDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PictureConvert(benchmark::State& state) {
    const int bpp = int(state.range(0));
    runner::Picture p;
    decode(1, &p);
    for (auto _ : state) {
        platform::Image img;
        if (!runner::picture_to_image(p, bpp, {}, 0, &img)) {
            state.SkipWithError("convert failed");
            break;
        }
        benchmark::DoNotOptimize(img.bytes.data());
    }
}
BENCHMARK(BM_PictureConvert)->Arg(32)->Arg(24)->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond);

// The bound: the converted 32-bit image's bytes copied once, into a fresh buffer (arg 1: a
// new image pays for its pages as a load does) or into the same warm buffer each time (arg 0).
void BM_MemcpyOfResult(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    state.SetLabel(fresh ? "fresh buffer" : "warm buffer");
    const size_t n = size_t(kWidth) * kHeight * 4;
    std::vector<uint8_t> src(n, 0x5A), warm(n, 0);
    for (auto _ : state) {
        if (fresh) {
            std::vector<uint8_t> dst(n);
            std::memcpy(dst.data(), src.data(), n);
            benchmark::DoNotOptimize(dst.data());
        } else {
            std::memcpy(warm.data(), src.data(), n);
            benchmark::DoNotOptimize(warm.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_MemcpyOfResult)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
