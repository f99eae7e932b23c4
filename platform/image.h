// Plain in-memory images: the display's pages, the drawing surface and the frames' surfaces.
//
// Pixel layouts, in memory order (little-endian words, as the display's pages):
//   8 bpp: an index into the image's 256-entry palette;
//  16 bpp: one 16-bit word, red 5, green 6, blue 5 bits (red in the high bits);
//  24 bpp: blue, green, red bytes;
//  32 bpp: blue, green, red, unused bytes (the word 0x00RRGGBB).
// Colours outside images are 0x00RRGGBB words; palette entries are colours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// A rectangle of pixels; right and bottom are exclusive. Empty when right <= left or
// bottom <= top (an inverted rectangle is empty, never negative).
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

inline bool rect_empty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }
// The part of r inside [0, width) x [0, height); an empty rectangle at 0 when nothing is.
Rect rect_clip(const Rect& r, int width, int height);

struct Image {
    int width = 0;
    int height = 0;
    int bpp = 0;    // 8, 16, 24 or 32
    int pitch = 0;  // bytes from one row to the next (a multiple of 4)
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> palette;  // 256 colours at 8 bpp, else empty
};

// Bytes per pixel of a depth this type supports (8, 16, 24, 32); 0 for any other.
int bytes_per_pixel(int bpp);
// Largest width or height of an image.
inline constexpr int kImageMaxSide = 32767;

// Makes img a zero-filled image (black at 16 to 32 bpp; index 0 of the standard palette,
// which is black, at 8 bpp). False, leaving img empty, for a side outside 1..kImageMaxSide,
// an unsupported depth, or when the memory cannot be had.
bool image_create(Image* img, int width, int height, int bpp);
// Frees the pixels; img becomes the empty image.
void image_free(Image* img);

inline uint8_t* image_row(Image& img, int y) { return img.bytes.data() + size_t(y) * size_t(img.pitch); }
inline const uint8_t* image_row(const Image& img, int y) {
    return img.bytes.data() + size_t(y) * size_t(img.pitch);
}

// Fills the part of r inside the image with a pixel value of the image's format.
void image_fill(Image& img, const Rect& r, uint32_t pixel);
// Copies src_rect of src to dst with its top left corner at (dx, dy). Both rectangles are
// clipped to their images (pixels outside either are not copied); src and dst may be the same
// image. False, copying nothing, when the depths differ.
bool image_copy(Image& dst, int dx, int dy, const Image& src, const Rect& src_rect);

// Pixel value at (x, y); 0 outside the image.
uint32_t image_get_pixel(const Image& img, int x, int y);
// Sets a pixel value; ignored outside the image.
void image_set_pixel(Image& img, int x, int y, uint32_t pixel);

// The pixel value of a colour in the image's format (at 8 bpp the nearest palette entry, the
// first on a tie), and the colour of a pixel value.
uint32_t image_pixel_of(const Image& img, uint32_t colour);
uint32_t image_colour_of(const Image& img, uint32_t pixel);
// Row y as colours (width words), for presenting and saving pictures.
void image_row_colours(const Image& img, int y, uint32_t* out);

// A 64-bit hash of the visible content: size, depth, the pixels of each row (not the padding)
// and, at 8 bpp, the palette. Equal pictures give equal hashes.
uint64_t image_hash(const Image& img);

// The palette of 8-bit modes, as the platform has no system palette: the 20 static colours
// at 0-9 and 246-255 (black first, white last), a 6x6x6 colour cube at 10-225 and a grey ramp
// at 226-245.
std::vector<uint32_t> standard_palette();

}  // namespace platform
