// Text for the utility's pictures.
#include "utility/glyphs.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace utility {

struct Face {
    FT_Face face = nullptr;
};

namespace {

struct FaceStore {
    std::mutex mutex;
    FT_Library lib = nullptr;
    bool tried = false;
    // Held by pointer, so a Face handed out keeps its address while the map grows.
    std::map<std::string, std::unique_ptr<Face>> faces;  // by family asked for; null face: none found
};

FaceStore& store() {
    static FaceStore s;
    return s;
}

// One Face serves several pixel sizes, so each measuring or drawing call sets its size anew. The
// null checks here let those callers take a null face and return zeros or draw nothing.
bool set_size(Face* f, int px) { return f && f->face && FT_Set_Pixel_Sizes(f->face, 0, FT_UInt(std::max(px, 1))) == 0; }

}  // namespace

// The lock is held through the whole search, so a second thread asking for the same family finds
// the finished entry. A failed search is stored too and is not repeated.
Face* face_for(const std::string& family) {
    FaceStore& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.faces.find(family);
    if (it != s.faces.end()) return it->second->face ? it->second.get() : nullptr;
    auto face = std::make_unique<Face>();
    if (!s.tried) {
        s.tried = true;
        if (FT_Init_FreeType(&s.lib) != 0) s.lib = nullptr;
    }
    if (s.lib) {
        FcPattern* pat = FcPatternCreate();
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        // The configured substitutions and the defaults have to be in the pattern before
        // FcFontMatch, which then picks the nearest font even for an unknown name.
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result = FcResultNoMatch;
        FcPattern* found = FcFontMatch(nullptr, pat, &result);
        FcPatternDestroy(pat);
        FcChar8* file = nullptr;
        int index = 0;
        if (found && FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(found, FC_INDEX, 0, &index);
            // The file name belongs to the found pattern, so the face is opened before that
            // pattern is destroyed.
            if (FT_New_Face(s.lib, reinterpret_cast<const char*>(file), index, &face->face) != 0) face->face = nullptr;
        }
        if (found) FcPatternDestroy(found);
    }
    Face* out = face->face ? face.get() : nullptr;
    s.faces.emplace(family, std::move(face));
    return out;
}

LineMetrics line_metrics(Face* f, int px) {
    LineMetrics m;
    if (!set_size(f, px)) return m;
    // FreeType gives these in 1/64 pixel: 960 becomes 15.
    m.ascent = int(f->face->size->metrics.ascender >> 6);
    m.height = int(f->face->size->metrics.height >> 6);
    return m;
}

int text_width(Face* f, const std::string& text, int px) {
    if (!set_size(f, px)) return 0;
    int w = 0;
    // Each byte is one character code; unsigned keeps 0xE9 at 233 instead of a negative number.
    // Advances are cut to whole pixels glyph by glyph, as in render_text, so the width agrees with
    // the pen's travel there.
    for (unsigned char ch : text)
        if (FT_Load_Char(f->face, ch, FT_LOAD_DEFAULT) == 0) w += int(f->face->glyph->advance.x >> 6);
    return w;
}

void render_text(Face* f, const std::string& text, int px, int x, int baseline,
                 const std::function<void(int, int, int)>& put) {
    if (!set_size(f, px)) return;
    for (unsigned char ch : text) {
        if (FT_Load_Char(f->face, ch, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = f->face->glyph;
        const FT_Bitmap& b = g->bitmap;
        for (unsigned r = 0; r < b.rows; ++r)
            for (unsigned c = 0; c < b.width; ++c) {
                // Rows are pitch bytes apart, which can be more than the width: with pitch 12, row
                // 2 and column 3 is byte 27.
                const int a = b.buffer[r * unsigned(std::abs(b.pitch)) + c];
                // bitmap_top counts upwards from the baseline while image rows count downwards:
                // baseline 20 and top 9 put the first row at 11.
                if (a > 0) put(x + g->bitmap_left + int(c), baseline - g->bitmap_top + int(r), a);
            }
        x += int(g->advance.x >> 6);
    }
}

void draw_centred_line(platform::Image& img, Face* f, const std::string& text, int px, int y, uint32_t colour,
                       platform::Rect* ink) {
    platform::Rect box{0, 0, 0, 0};
    bool any = false;
    const uint32_t pixel = platform::image_pixel_of(img, colour);
    const LineMetrics m = line_metrics(f, px);
    // Negative when the text is wider than the image; the bounds test below then cuts off both
    // ends.
    const int x = (img.width - text_width(f, text, px)) / 2;
    render_text(f, text, px, x, y + m.ascent, [&](int px_x, int px_y, int a) {
        if (a < 128 || px_x < 0 || px_y < 0 || px_x >= img.width || px_y >= img.height) return;
        platform::image_set_pixel(img, px_x, px_y, pixel);
        // The first pixel seeds the box, otherwise left and top would stay at 0. Right and bottom
        // lie one past the last pixel.
        if (!any) box = {px_x, px_y, px_x + 1, px_y + 1};
        box.left = std::min(box.left, px_x);
        box.top = std::min(box.top, px_y);
        box.right = std::max(box.right, px_x + 1);
        box.bottom = std::max(box.bottom, px_y + 1);
        any = true;
    });
    if (ink) *ink = box;
}

}  // namespace utility
