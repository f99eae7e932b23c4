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
};

// Process-wide: one item document is prepared at a time.
DocumentTables& document_tables();

}  // namespace runner
