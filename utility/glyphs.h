// Text for the utility's pictures (the test frames and the plots): a face that fontconfig matches
// for a family name, rasterised by FreeType.
#pragma once
#include <functional>
#include <string>

#include "platform/image.h"

namespace utility {

struct Face;
// The face fontconfig matches for the family (with its substitutes: "Times New Roman" gives a
// metric-compatible serif where one is installed); opened once. nullptr when none can be opened.
Face* face_for(const std::string& family);

// Ascent and the height of a line, at a pixel size.
struct LineMetrics {
    int ascent = 0;
    int height = 0;
};
LineMetrics line_metrics(Face* f, int px);
int text_width(Face* f, const std::string& text, int px);
// Draws each covered pixel: put(x, y, coverage 1..255), the baseline at y.
void render_text(Face* f, const std::string& text, int px, int x, int baseline,
                 const std::function<void(int, int, int)>& put);

// Text in one colour onto an image, centred horizontally in its width, its line's top at y
// (pixels at least half covered are set). The bounding box of what was drawn goes to *ink
// (empty when nothing was).
void draw_centred_line(platform::Image& img, Face* f, const std::string& text, int px, int y, uint32_t colour,
                       platform::Rect* ink = nullptr);

}  // namespace utility
