// Drawing images: colour key, nearest-neighbour stretch and copy (see image_draw.h).
#include "runner/present/image_draw.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace runner {

namespace {

// Draws one image into another of the same depth, clipped, optionally stretched and with a
// transparent colour. draw_image intersects the rectangles, hands a plain same-size draw to
// image_copy, and otherwise maps each destination pixel back to a source pixel through nearest.
// Pixels are copied as raw bytes; load turns them into numbers only to compare them with the key,
// under the same mask that made the key.
inline uint32_t load(const uint8_t* p, int bytes) {
    switch (bytes) {
        case 1: return p[0];
        case 2: return uint32_t(p[0]) | uint32_t(p[1]) << 8;
        case 3: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        default: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}

// Source index of destination offset i of n, for a source of m: the pixel under the centre.
inline int nearest(int64_t i, int64_t n, int64_t m) { return int(((2 * i + 1) * m) / (2 * n)); }

}  // namespace

uint32_t colour_key_mask(int bpp) {
    switch (bpp) {
        case 8: return 0xFFu;
        case 16: return 0xFFFFu;
        default: return 0xFFFFFFu;
    }
}

uint32_t colour_key_of(const platform::Image& image) {
    if (image.width < 1 || image.height < 1 || platform::bytes_per_pixel(image.bpp) == 0) return 0;
    return platform::image_get_pixel(image, 0, 0) & colour_key_mask(image.bpp);
}

bool draw_image(platform::Image& dst, const FrameRect& to, const platform::Image& src, bool colour_key,
                const FrameRect& clip) {
    const int bytes = platform::bytes_per_pixel(src.bpp);
    if (dst.bpp != src.bpp || bytes == 0 || src.width < 1 || src.height < 1) return false;
    const int64_t dw = int64_t(to.right) - to.left, dh = int64_t(to.bottom) - to.top;
    // An empty or inverted rectangle counts as drawn, and leaving here keeps zero out of the
    // divisor in nearest.
    if (dw <= 0 || dh <= 0) return true;
    // The written area: to, inside clip and inside dst.
    const int x0 = std::max({to.left, clip.left, 0}), y0 = std::max({to.top, clip.top, 0});
    const int x1 = std::min({to.right, clip.right, dst.width}), y1 = std::min({to.bottom, clip.bottom, dst.height});
    if (x1 <= x0 || y1 <= y0) return true;

    // A keyed draw of equal size still takes the loop below, since image_copy is given no key.
    if (!colour_key && dw == src.width && dh == src.height) {
        platform::Rect from{x0 - to.left, y0 - to.top, x1 - to.left, y1 - to.top};
        return platform::image_copy(dst, x0, y0, src, from);
    }

    // Source columns are worked out once for all rows, from to.left and not x0, so clipping does
    // not shift the picture. Stretching 2 pixels to 4 picks 0, 0, 1, 1.
    std::vector<int> column(size_t(x1 - x0));
    for (int x = x0; x < x1; ++x) column[size_t(x - x0)] = nearest(x - to.left, dw, src.width);
    const uint32_t mask = colour_key_mask(src.bpp);
    const uint32_t key = colour_key_of(src);
    const size_t row_bytes = size_t(x1 - x0) * size_t(bytes);
    int previous_sy = -1;
    for (int y = y0; y < y1; ++y) {
        const int sy = nearest(y - to.top, dh, src.height);
        uint8_t* out = platform::image_row(dst, y) + size_t(x0) * size_t(bytes);
        // With a key, the line above also holds old dst pixels that showed through, so it cannot
        // be repeated.
        if (!colour_key && sy == previous_sy) {
            // The same source row as the line above: repeat it.
            std::memcpy(out, platform::image_row(dst, y - 1) + size_t(x0) * size_t(bytes), row_bytes);
            continue;
        }
        previous_sy = sy;
        const uint8_t* in = platform::image_row(src, sy);
        for (size_t i = 0; i < column.size(); ++i) {
            const uint8_t* p = in + size_t(column[i]) * size_t(bytes);
            if (colour_key && (load(p, bytes) & mask) == key) continue;
            std::memcpy(out + i * size_t(bytes), p, size_t(bytes));
        }
    }
    return true;
}

}  // namespace runner
