// Preparation on the path from Run to the first stimulus: scrambling a generated item file of
// 100 000 items in blocks and groups, and converting a large RTF item file, each next to the
// time `cat` takes to copy the same file (the bound set by the disk and memory).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runner/prep/mapped_file.h"
#include "runner/prep/rtf.h"
#include "runner/prep/scramble.h"
#include "runner/base/diag.h"

namespace {

namespace fs = std::filesystem;

// Installed by folder() as the scrambler's tick source, so the tick is the same in every pass and
// every run instead of following the clock.
uint32_t fixed_tick() { return 1; }

// The first call creates the folder, makes it the work folder and installs the fixed tick; later
// calls only return the path. Both input files are written through it, so this setup is done
// before a scramble or conversion starts. The process id in the name keeps two concurrent runs
// apart.
const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("bench_scramble_" + std::to_string(::getpid()));
        fs::create_directories(d);
        runner::set_work_folder(d.string());
        runner::scramble_set_tick_source(fixed_tick);
        // atexit takes a plain function pointer, so the lambda can't capture d and builds the same
        // path again. The error_code overload reports a failed removal there instead of throwing,
        // which in an exit handler would end the program through std::terminate.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("bench_scramble_" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

void write_file(const fs::path& p, const std::string& text) {
    // Binary mode keeps the \r\n endings as written, and the stream is closed on return, before a
    // benchmark opens the file.
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// 100 000 items in 10 blocks, grouped by 2, 10 groups to a set, a fixed section every 1000 items.
const std::string& item_file() {
    // The library may call a benchmark function several times to settle its iteration count; the
    // static lets them all share one file.
    static const std::string path = [] {
        std::string text = "S10 G2 I12345 <azk> <fd 30>\r\n";
        char line[160];
        for (int i = 1; i <= 100000; ++i) {
            snprintf(line, sizeof line, "+%d \"WORD%d\" / <fd 20> * \"TARGET %d\" <crp>;\r\n", i, i, i % 97);
            text += line;
            if (i % 1000 == 0) text += "$-9000 \"Take a short break\" <fd 120>;$\r\n";
            // Nine separators make the ten blocks: they follow items 10000 to 90000, and the test
            // on i leaves out the one after item 100000, which would open an empty block.
            if (i % 10000 == 0 && i < 100000) text += "\\ next block\r\n";
        }
        fs::path p = folder() / "generated.itm";
        write_file(p, text);
        return p.string();
    }();
    return path;
}

// About 30 MB of RTF from a word processor's kind of markup: quoted text in two fonts, bold,
// italic and colour.
const std::string& rtf_file() {
    static const std::string path = [] {
        std::string text =
            "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\froman\\fcharset0 Times New "
            "Roman;}}{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\\pard\\plain\\f0\\fs24 "
            "<azk> <cr> <fd 30>\\par\r\n";
        char line[256];
        // Size, not item count, ends the loop: the item that takes the text to 30,000,000 bytes is
        // the last. The brace added afterwards closes the group opened by {\rtf1.
        for (int i = 1; text.size() < 30u * 1000 * 1000; ++i) {
            snprintf(line, sizeof line,
                     "+%d \"{\\b WORD%d} {\\i\\cf1 is} {\\f1\\fs32 here}\" / <fd 20> * \"{\\cf2 TARGET} %d\" "
                     "<crp>;\\par\r\n",
                     i, i, i % 97);
            text += line;
        }
        text += "}";
        fs::path p = folder() / "large.rtf";
        write_file(p, text);
        return p.string();
    }();
    return path;
}

void cat_copy(benchmark::State& state, const std::string& path) {
    std::string command = "cat '" + path + "' > '" + (folder() / "cat_copy.out").string() + "'";
    for (auto _ : state) {
        // The time includes starting a shell and cat, not just the copying. Each pass overwrites
        // the same output file.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cat failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
}

void BM_ScrambleFile(benchmark::State& state) {
    // Fetched before the loop, so generating the file is not timed.
    const std::string& path = item_file();
    for (auto _ : state) {
        std::string result;
        if (!runner::scramble(path, &result)) {
            state.SkipWithError("scramble failed");
            break;
        }
        runner::diag_clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
}
// Real time counts waits for the disk and, in the cat benchmarks, the child process, which this
// thread's CPU time would miss.
BENCHMARK(BM_ScrambleFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scramble in memory: the scrambler's own share of the time.
void BM_ScrambleText(benchmark::State& state) {
    std::ifstream in(item_file(), std::ios::binary);
    // istreambuf_iterator keeps white space and line ends; the extra parentheses stop the line
    // from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runner::ScrambleParams params;
    // The parameters are read once, outside the timing, and reused by each pass.
    runner::read_scramble_params(text.data(), text.data() + text.size(), &params);
    for (auto _ : state) {
        runner::CrlfText out;
        runner::scramble_text(text.data(), text.data() + text.size(), params, &out);
        benchmark::DoNotOptimize(out.text.data());
        runner::diag_clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ScrambleText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatItemFile(benchmark::State& state) { cat_copy(state, item_file()); }
BENCHMARK(BM_CatItemFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RtfConvertFile(benchmark::State& state) {
    const std::string& path = rtf_file();
    for (auto _ : state) {
        // An empty result counts as failure. The returned temporary is destroyed within this
        // condition, so releasing it is timed too.
        if (runner::open_rtf_item_file(path).empty()) {
            state.SkipWithError("conversion failed");
            break;
        }
        runner::diag_clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
}
BENCHMARK(BM_RtfConvertFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatRtfFile(benchmark::State& state) { cat_copy(state, rtf_file()); }
BENCHMARK(BM_CatRtfFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
