// Alpha blending of a frame with an earlier alpha source: per red, green and blue channel
// c = d + (s - d) x k / 1 000 000 with k = int(a x 1 000 000), d the drawing surface's pixel
// and s the alpha source's. So a = 0 shows the new frame, a = 1 the source, and 0.5 the
// average rounded toward the frame's value.
#pragma once
#include <cstdint>

#include "platform/image.h"
#include "runner/base/frame.h"

namespace runner {

inline constexpr int32_t kAlphaScale = 1000000;

// k for an alpha value: a is taken as 0..1 (above 1 as 1, below 0 or not a number as 0).
int32_t alpha_k(double a);
// One blended channel, kept in 0..255.
int blend_channel(int d, int s, int32_t k);

// Blends every pixel of area that lies inside the drawing surface (and so inside the source,
// which has the drawing surface's size) and writes it into out at its position less
// (origin_x, origin_y); pixels that land outside out are skipped. Nothing is read or
// written outside the three images. False, writing nothing, when the depths or the sizes of
// drawing and source differ.
bool alpha_blend(const platform::Image& drawing, const platform::Image& source, const FrameRect& area, double a,
                 platform::Image& out, int origin_x, int origin_y);

}  // namespace runner
