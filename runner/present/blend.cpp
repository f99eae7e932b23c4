// Alpha blending (see blend.h).
#include "runner/present/blend.h"

#include <algorithm>

namespace runner {

// Both limits are tested before the cast, so only values strictly between 0 and 1 are converted.
// The cast truncates: 0.25 gives 250000, and anything below one millionth gives 0.
int32_t alpha_k(double a) {
    if (!(a > 0.0)) return 0;  // below 0, and not a number
    if (a >= 1.0) return kAlphaScale;
    return int32_t(a * kAlphaScale);
}

// Division truncates toward zero, which is toward d from either side: with k = 500000, d = 10 and
// s = 13 give 11, while d = 13 and s = 10 give 12.
int blend_channel(int d, int s, int32_t k) {
    k = std::clamp(k, int32_t(0), kAlphaScale);
    const int64_t c = int64_t(d) + (int64_t(s) - d) * k / kAlphaScale;
    return int(std::clamp<int64_t>(c, 0, 255));
}

bool alpha_blend(const platform::Image& drawing, const platform::Image& source, const FrameRect& area, double a,
                 platform::Image& out, int origin_x, int origin_y) {
    const int bytes = platform::bytes_per_pixel(drawing.bpp);
    // The loops read both images at the same x and y, so their sizes must match. The size of out
    // is free because the bounds below clip to it.
    if (bytes == 0 || source.bpp != drawing.bpp || out.bpp != drawing.bpp || source.width != drawing.width ||
        source.height != drawing.height)
        return false;
    const int32_t k = alpha_k(a);
    // The pixels of area inside the drawing surface whose place in out exists.
    const int64_t x0 = std::max<int64_t>({area.left, 0, int64_t(origin_x)});
    const int64_t y0 = std::max<int64_t>({area.top, 0, int64_t(origin_y)});
    // Bounds are half-open and summed in 64 bits so origin plus width can't overflow. With area
    // 0..200, origin_x 10, out.width 100 and a drawing 640 wide, x runs from 10 to 109. An empty
    // intersection skips the loops and still returns true.
    const int64_t x1 = std::min<int64_t>({area.right, drawing.width, int64_t(origin_x) + out.width});
    const int64_t y1 = std::min<int64_t>({area.bottom, drawing.height, int64_t(origin_y) + out.height});
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* dr = platform::image_row(drawing, int(y));
        const uint8_t* sr = platform::image_row(source, int(y));
        uint8_t* o = platform::image_row(out, int(y - origin_y));
        if (bytes >= 3) {
            // Blue, green, red bytes: the channels themselves.
            for (int64_t x = x0; x < x1; ++x) {
                const size_t i = size_t(x) * size_t(bytes);
                uint8_t* p = o + size_t(x - origin_x) * size_t(bytes);
                for (int c = 0; c < 3; ++c) p[c] = uint8_t(blend_channel(dr[i + c], sr[i + c], k));
                // The fourth byte is cleared, not blended, so nothing from either input's fourth
                // byte reaches out.
                if (bytes == 4) p[3] = 0;
            }
        } else {
            // 8 and 16 bits: through the colours, then back to the nearest pixel value.
            for (int64_t x = x0; x < x1; ++x) {
                // Raw values can't be blended here, since a 16-bit pixel packs its channels into
                // shared bytes. Each image converts with its own colour mapping, and out picks the
                // final pixel value.
                const uint32_t dc = platform::image_colour_of(drawing, platform::image_get_pixel(drawing, int(x), int(y)));
                const uint32_t sc = platform::image_colour_of(source, platform::image_get_pixel(source, int(x), int(y)));
                uint32_t c = 0;
                for (int shift = 0; shift <= 16; shift += 8)
                    c |= uint32_t(blend_channel(int((dc >> shift) & 0xFF), int((sc >> shift) & 0xFF), k)) << shift;
                platform::image_set_pixel(out, int(x - origin_x), int(y - origin_y), platform::image_pixel_of(out, c));
            }
        }
    }
    return true;
}

}  // namespace runner
