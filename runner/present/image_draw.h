// Drawing a display-format image into a surface of the same format: copied, stretched
// (nearest neighbour) or with a colour key taken from the image's top-left pixel.
#pragma once
#include <cstdint>

#include "platform/image.h"
#include "runner/base/frame.h"

namespace runner {

// The image's top-left pixel as a key, compared on the bits that make a colour at its depth:
// the palette index at 8 bits, the whole word at 16, the 24 colour bits at 24 and 32 (the
// unused byte of a 32-bit pixel is no part of its colour). 0 for an empty image.
uint32_t colour_key_of(const platform::Image& image);
// The bits of a pixel value that colour_key_of compares at the depth.
uint32_t colour_key_mask(int bpp);

// Draws src into the rectangle to of dst, stretched to its size by picking the nearest source
// pixel (none smoothed); an equal size is a plain copy. Only pixels inside clip and inside dst
// are written. With colour_key, source pixels equal to colour_key_of(src) are left out, so
// dst shows through them. False, drawing nothing, when the depths differ or src is empty.
bool draw_image(platform::Image& dst, const FrameRect& to, const platform::Image& src, bool colour_key,
                const FrameRect& clip);

}  // namespace runner
