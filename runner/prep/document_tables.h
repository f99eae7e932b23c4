// The font and colour tables and the default font of the item document, filled by the RTF
// converter and read by the parameter line and the text renderer.
#pragma once
#include <string>
#include <vector>

namespace runner {

struct FontEntry {
    int number = 0;
    std::string face;  // at most 64 characters
    int family = 0;
    int charset = 0;
    int pitch = 0;
};

struct ColorEntry {
    int red = 0;
    int green = 0;
    int blue = 0;
};

struct DocumentTables {
    std::vector<FontEntry> fonts;
    std::vector<ColorEntry> colors;
    int default_font = -1;  // -1: unset
    int default_size = -1;  // half points; -1: unset
    // Quoted text is UTF-8 (a plain-text item file that is valid UTF-8), not the Windows
    // Western code page; \'hh escapes in it are still code page bytes.
    bool utf8_text = false;
};

// Process-wide: one item document is prepared at a time.
DocumentTables& document_tables();

}  // namespace runner
