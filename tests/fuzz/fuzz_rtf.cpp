// libFuzzer harness: the RTF converter over arbitrary bytes, with the output in memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/prep/document_tables.h"
#include "runner/prep/rtf.h"
#include "runner/base/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses Ignore unknown RTF; the rest is the text after the document's
    // opening brace, as the RTF entry passes it.
    if (size == 0) return 0;
    bool ignore_unknown = data[0] & 1;
    const char* start = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    std::string text;
    runner::DocumentTables tables;
    runner::rtf_convert(start, end, runner::rtf_output_to_string(text), tables, ignore_unknown);
    for (const runner::FontEntry& f : tables.fonts)
        if (f.face.size() > runner::kRtfMaxFaceLength) __builtin_trap();
    runner::diag_clear();  // the list is capped, but keep each run independent
    return 0;
}
