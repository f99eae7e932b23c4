// Fuzz harness of the keyword lexer: reads keywords one after another over the input, quiet and
// not quiet, and checks what every call hands back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runner/base/keywords.h"
#include "runner/base/diag.h"

namespace {

void lex_all(const char* begin, const char* end, bool quiet) {
    const char* cursor = begin;
    while (cursor < end) {
        const char* before = cursor;
        std::string value;
        int ivalue = 0;
        int number = runner::read_keyword(quiet, &cursor, end, &value, &ivalue);
        if (cursor < before || cursor > end) abort();
        if (number < -1 || number >= runner::kKeywordCount) abort();
        if (value.size() > runner::kKeywordTextMax) abort();
        if (number >= 0 && std::strcmp(runner::keyword_name(number), "Unknown") == 0) abort();
        // An error may leave the cursor where it was (on a ';' for example): move on by one.
        if (cursor == before) ++cursor;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    lex_all(text.get(), text.get() + size, true);
    lex_all(text.get(), text.get() + size, false);
    runner::diag_clear();
    return 0;
}
