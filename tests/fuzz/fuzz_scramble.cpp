// Fuzz harness of the scrambler and of the multiscramble conversion, in memory: reads the
// parameters, scrambles, and checks that no item text was lost or made up; converts for the
// first iterations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runner/prep/multiscramble.h"
#include "runner/prep/scramble.h"
#include "runner/base/diag.h"

namespace {

uint32_t fixed_tick() { return 12345; }

// Characters that the scrambler writes exactly once wherever they stand: letters, digits,
// semicolons and quotes (line breaks, '$' signs and block separators may be dropped).
void count_kept(const char* begin, const char* end, size_t* counts) {
    for (const char* p = begin; p < end; ++p) {
        unsigned char c = (unsigned char)*p;
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ';' || c == '"';
        if (kept) ++counts[c];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    const char* begin = text.get();
    const char* end = begin + size;

    runner::scramble_set_tick_source(fixed_tick);
    runner::ScrambleParams params;
    if (runner::read_scramble_params(begin, end, &params)) {
        if (params.section_end > size) abort();
        if (params.scramble > 0 && params.grouping >= 0 && params.variable_grouping >= 0) {
            runner::CrlfText out;
            if (runner::scramble_text(begin, end, params, &out)) {
                size_t in_counts[256] = {}, out_counts[256] = {};
                count_kept(begin, end, in_counts);
                count_kept(out.text.data(), out.text.data() + out.text.size(), out_counts);
                if (std::memcmp(in_counts, out_counts, sizeof in_counts) != 0) abort();
                if (out.text.find('\0') != std::string::npos) abort();
            }
        }
    }
    for (int n = 1; n <= 3; ++n) {
        std::string converted;
        size_t param_size = 0;
        bool any = false, more = false;
        if (runner::multiscramble_convert(begin, end, n, &converted, &param_size, &any, &more)) {
            if (param_size > converted.size()) abort();
        }
    }
    runner::diag_clear();
    return 0;
}
