// In-memory images: creation, fill, rectangle copy, pixel access, colours and the hash.
#include "platform/image.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {

namespace {

// Largest pixel buffer an image may have (1 GiB): larger requests fail instead of throwing.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 30;

// Builds the value from single bytes, lowest first, so neither alignment nor the machine's byte
// order matters. Any count other than 1 to 3 reads four bytes.
inline uint32_t load_pixel(const uint8_t* p, int bytes) {
    switch (bytes) {
        case 1: return p[0];
        case 2: return uint32_t(p[0]) | uint32_t(p[1]) << 8;
        case 3: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        default: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}

// Writes the low bytes of v in the order load_pixel reads them; bits above the pixel's size are
// dropped.
inline void store_pixel(uint8_t* p, int bytes, uint32_t v) {
    p[0] = uint8_t(v);
    if (bytes > 1) p[1] = uint8_t(v >> 8);
    if (bytes > 2) p[2] = uint8_t(v >> 16);
    if (bytes > 3) p[3] = uint8_t(v >> 24);
}

// Squared distance over red, green and blue; the top byte is ignored. The largest result is 3 *
// 255 * 255 = 195075, so int does not overflow.
inline uint32_t colour_distance(uint32_t a, uint32_t b) {
    int dr = int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF);
    int dg = int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF);
    int db = int(a & 0xFF) - int(b & 0xFF);
    return uint32_t(dr * dr + dg * dg + db * db);
}

// FNV-1a style over 64-bit words in four independent lanes (bytes for the tail), so hashing
// every visible page stays cheap: the lanes' multiplications overlap.
inline uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
    constexpr uint64_t kPrime = 1099511628211ULL;
    size_t i = 0;
    if (n >= 32) {
        // Each lane starts from a different value, so equal words in different lanes do not give
        // equal lane states.
        uint64_t l[4] = {h, h ^ 0x9E3779B97F4A7C15ULL, h ^ 0xC2B2AE3D27D4EB4FULL, h ^ 0x165667B19E3779F9ULL};
        for (; i + 32 <= n; i += 32) {
            for (int k = 0; k < 4; ++k) {
                uint64_t w;
                // memcpy because p need not be aligned to 8 bytes.
                std::memcpy(&w, p + i + 8 * k, 8);
                l[k] = (l[k] ^ w) * kPrime;
                l[k] ^= l[k] >> 29;
            }
        }
        // Folds the lanes back into one value in a fixed order. For n = 70, two rounds take 64
        // bytes and the loop below takes the last 6.
        for (int k = 0; k < 4; ++k) h = (h ^ l[k]) * kPrime;
    }
    for (; i < n; ++i) {
        h ^= p[i];
        h *= kPrime;
    }
    return h;
}

// Four bytes are below the 32-byte threshold, so this goes through the byte loop alone, low byte
// first.
inline uint64_t fnv_word(uint64_t h, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return fnv(h, b, 4);
}

}  // namespace

// right and bottom are exclusive. {-5, 2, 10, 20} clipped to 8 by 8 gives {0, 2, 8, 8}; a
// rectangle wholly outside gives the default Rect, not one with crossed edges.
Rect rect_clip(const Rect& r, int width, int height) {
    Rect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
    if (rect_empty(c)) return Rect{};
    return c;
}

// 0 marks an unsupported depth, and callers in this file test for it before touching pixels.
int bytes_per_pixel(int bpp) {
    switch (bpp) {
        case 8: return 1;
        case 16: return 2;
        case 24: return 3;
        case 32: return 4;
        default: return 0;
    }
}

// The old contents are freed first, so a failed call leaves an empty image, not the previous one.
bool image_create(Image* img, int width, int height, int bpp) {
    image_free(img);
    int bytes = bytes_per_pixel(bpp);
    if (bytes == 0 || width < 1 || height < 1 || width > kImageMaxSide || height > kImageMaxSide) return false;
    // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bpp take 15 bytes and get a pitch
    // of 16. The 64-bit arithmetic keeps the size check below from being fooled by overflow.
    uint64_t pitch = (uint64_t(width) * uint64_t(bytes) + 3) & ~uint64_t(3);
    uint64_t total = pitch * uint64_t(height);
    if (total > kMaxImageBytes) return false;
    try {
        img->bytes.assign(size_t(total), 0);
        if (bpp == 8) img->palette = standard_palette();
    } catch (const std::bad_alloc&) {
        image_free(img);
        return false;
    }
    // Set only once the memory is there, so the dimensions do not describe a buffer that could not
    // be allocated.
    img->width = width;
    img->height = height;
    img->bpp = bpp;
    img->pitch = int(pitch);
    return true;
}

// Swapping with empty vectors gives the memory back; clear() would keep the capacity.
void image_free(Image* img) {
    img->width = img->height = img->bpp = img->pitch = 0;
    std::vector<uint8_t>().swap(img->bytes);
    std::vector<uint32_t>().swap(img->palette);
}

// The rectangle is clipped first, so the row loops need no bounds checks. An unsupported depth or
// an empty overlap leaves the image unchanged.
void image_fill(Image& img, const Rect& r, uint32_t pixel) {
    int bytes = bytes_per_pixel(img.bpp);
    Rect c = rect_clip(r, img.width, img.height);
    if (bytes == 0 || rect_empty(c)) return;
    int w = c.right - c.left;
    for (int y = c.top; y < c.bottom; ++y) {
        uint8_t* p = image_row(img, y) + size_t(c.left) * bytes;
        if (bytes == 1) {
            std::memset(p, int(pixel & 0xFF), size_t(w));
        } else if (bytes == 4) {
            for (int x = 0; x < w; ++x) std::memcpy(p + size_t(x) * 4, &pixel, 4);  // little-endian words
        } else {
            for (int x = 0; x < w; ++x) store_pixel(p + size_t(x) * bytes, bytes, pixel);
        }
    }
}

// Copies raw pixel values without conversion, so depths must match; at 8 bpp the indices are
// copied and the palettes are not compared. False means a depth problem, while a copy that clips
// away to nothing still succeeds.
bool image_copy(Image& dst, int dx, int dy, const Image& src, const Rect& src_rect) {
    if (dst.bpp != src.bpp) return false;
    int bytes = bytes_per_pixel(src.bpp);
    if (bytes == 0) return false;
    Rect s = rect_clip(src_rect, src.width, src.height);
    if (rect_empty(s)) return true;
    // Where the clipped source lands, clipped to the destination; the source follows.
    int64_t x0 = int64_t(dx) + (s.left - src_rect.left);
    // Source rows cut off at the top move the landing point down by the same amount, so the
    // remaining pixels land where they would have without clipping.
    int64_t y0 = int64_t(dy) + (s.top - src_rect.top);
    int64_t x1 = x0 + (s.right - s.left);
    int64_t y1 = y0 + (s.bottom - s.top);
    int64_t cx0 = std::max<int64_t>(x0, 0), cy0 = std::max<int64_t>(y0, 0);
    int64_t cx1 = std::min<int64_t>(x1, dst.width), cy1 = std::min<int64_t>(y1, dst.height);
    if (cx1 <= cx0 || cy1 <= cy0) return true;
    // What the destination cuts off is skipped in the source too. With source columns 3 to 9 and
    // dx = -2, x0 is -2 and x1 is 4, so copying starts at source column 5 and takes 4 pixels.
    int sx = s.left + int(cx0 - x0);
    int sy = s.top + int(cy0 - y0);
    int w = int(cx1 - cx0), h = int(cy1 - cy0);
    size_t row_bytes = size_t(w) * bytes;
    // Within one image, copy rows bottom-up when the destination lies below the source.
    bool backwards = &dst == &src && cy0 > sy;
    for (int i = 0; i < h; ++i) {
        int r = backwards ? h - 1 - i : i;
        const uint8_t* from = image_row(src, sy + r) + size_t(sx) * bytes;
        uint8_t* to = image_row(dst, int(cy0) + r) + size_t(cx0) * bytes;
        // memmove because source and destination may overlap within one row when both are the same
        // image.
        std::memmove(to, from, row_bytes);
    }
    return true;
}

// Returns the raw value, a palette index at 8 bpp. Outside the image it gives 0, which a real
// pixel can also hold.
uint32_t image_get_pixel(const Image& img, int x, int y) {
    int bytes = bytes_per_pixel(img.bpp);
    if (bytes == 0 || x < 0 || y < 0 || x >= img.width || y >= img.height) return 0;
    return load_pixel(image_row(img, y) + size_t(x) * bytes, bytes);
}

void image_set_pixel(Image& img, int x, int y, uint32_t pixel) {
    int bytes = bytes_per_pixel(img.bpp);
    if (bytes == 0 || x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    store_pixel(image_row(img, y) + size_t(x) * bytes, bytes, pixel);
}

// Converts 0xRRGGBB to the image's pixel format, ignoring the top byte. The result can be passed
// to image_fill or image_set_pixel.
uint32_t image_pixel_of(const Image& img, uint32_t colour) {
    colour &= 0xFFFFFF;
    switch (img.bpp) {
        case 8: {
            uint32_t best = 0, best_d = UINT32_MAX;
            for (size_t i = 0; i < img.palette.size() && i < 256; ++i) {
                uint32_t d = colour_distance(colour, img.palette[i]);
                // The strict comparison keeps the lowest index among equally near entries. An
                // empty palette gives index 0.
                if (d < best_d) {
                    best_d = d;
                    best = uint32_t(i);
                    if (d == 0) break;
                }
            }
            return best;
        }
        case 16:
            // Keeps the top 5, 6 and 5 bits of the channels: 0xFF8040 becomes 31, 32 and 8, packed
            // as 0xFC08.
            return ((colour >> 19) & 0x1F) << 11 | ((colour >> 10) & 0x3F) << 5 | ((colour >> 3) & 0x1F);
        default: return colour;
    }
}

// The way back from image_pixel_of, exact only where the format lost nothing. An index beyond the
// palette gives black.
uint32_t image_colour_of(const Image& img, uint32_t pixel) {
    switch (img.bpp) {
        case 8: {
            uint32_t i = pixel & 0xFF;
            return i < img.palette.size() ? img.palette[i] & 0xFFFFFF : 0;
        }
        case 16: {
            uint32_t r = (pixel >> 11) & 0x1F, g = (pixel >> 5) & 0x3F, b = pixel & 0x1F;
            // The high bits are repeated in the low ones so that full scale stays full scale: 31
            // becomes 255, not 248. 0xFC08 comes back as 0xFF8242.
            return ((r << 3) | (r >> 2)) << 16 | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2));
        }
        default: return pixel & 0xFFFFFF;
    }
}

// out must have room for img.width entries; it is left untouched when the row or depth is invalid.
void image_row_colours(const Image& img, int y, uint32_t* out) {
    int bytes = bytes_per_pixel(img.bpp);
    if (bytes == 0 || y < 0 || y >= img.height) return;
    const uint8_t* p = image_row(img, y);
    for (int x = 0; x < img.width; ++x) out[x] = image_colour_of(img, load_pixel(p + size_t(x) * bytes, bytes));
}

// Size and depth go in first, so images with the same bytes but different shapes start from
// different states.
uint64_t image_hash(const Image& img) {
    uint64_t h = 14695981039346656037ULL;
    h = fnv_word(h, uint32_t(img.width));
    h = fnv_word(h, uint32_t(img.height));
    h = fnv_word(h, uint32_t(img.bpp));
    int bytes = bytes_per_pixel(img.bpp);
    if (bytes == 0 || img.bytes.empty()) return h;
    size_t row_bytes = size_t(img.width) * bytes;
    // Only the visible bytes of a row are hashed, not its padding. Each row continues from the
    // previous hash, so row order matters.
    for (int y = 0; y < img.height; ++y) h = fnv(h, image_row(img, y), row_bytes);
    if (img.bpp == 8)
        for (uint32_t c : img.palette) h = fnv_word(h, c & 0xFFFFFF);
    return h;
}

// Layout: 0 to 9 and 246 to 255 hold the fixed colours, 10 to 225 a 6 by 6 by 6 colour cube, and
// 226 to 245 greys.
std::vector<uint32_t> standard_palette() {
    static const uint32_t first[10] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080,
                                       0x800080, 0x008080, 0xC0C0C0, 0xC0DCC0, 0xA6CAF0};
    static const uint32_t last[10] = {0xFFFBF0, 0xA0A0A4, 0x808080, 0xFF0000, 0x00FF00,
                                      0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    std::vector<uint32_t> p(256, 0);
    for (int i = 0; i < 10; ++i) {
        p[i] = first[i];
        p[246 + i] = last[i];
    }
    int k = 10;
    // Blue varies fastest, so a cube colour sits at 10 + 36r + 6g + b: pure red (5, 0, 0) is index
    // 190. Steps of 51 take each channel from 0 to 255.
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) p[k++] = uint32_t(r * 51) << 16 | uint32_t(g * 51) << 8 | uint32_t(b * 51);
    for (int i = 0; i < 20; ++i) {
        uint32_t v = uint32_t(8 + i * 12);  // 8 .. 236, between the cube's steps
        p[226 + i] = v << 16 | v << 8 | v;
    }
    return p;
}

}  // namespace platform
