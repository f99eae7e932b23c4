// Fuzz harness of the stimulus text's segment parser (the RTF subset of quoted text, \uN
// characters, UTF-8 text) and of the lenient stripping for frame names. No font is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runner/prep/document_tables.h"
#include "runner/present/text.h"
#include "runner/base/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses whether the item document is UTF-8; the rest is the frame text,
    // in an exact-size copy so that any read past its end is caught.
    if (size == 0) return 0;
    runner::document_tables().utf8_text = data[0] & 1;
    size_t length = size - 1;
    std::unique_ptr<char[]> text(new char[length ? length : 1]);
    if (length) std::memcpy(text.get(), data + 1, length);
    std::vector<runner::TextSegment> segments;
    if (runner::parse_segments(text.get(), length, &segments, false)) {
        // No text comes from nowhere: a byte is itself, \uN (three bytes at least) gives at
        // most four, an escape or a field fewer than it takes.
        size_t bytes = 0;
        for (const runner::TextSegment& s : segments) bytes += s.text.size();
        if (bytes > 2 * length + 4) abort();
    }
    std::string plain = runner::plain_text(text.get(), length);
    if (plain.size() > 2 * length + 4) abort();
    runner::diag_clear();
    return 0;
}
