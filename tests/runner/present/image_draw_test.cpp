// Drawing images: the colour key at every depth, nearest-neighbour stretching and clipping,
// and alpha blending with its clamps and clipping.
#include "runner/present/image_draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/image.h"
#include "runner/present/blend.h"

namespace {

using platform::Image;
using runner::FrameRect;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kGrey = 0x808080;

Image make(int w, int h, int bpp, const std::vector<uint32_t>& colours) {
    Image img;
    EXPECT_TRUE(platform::image_create(&img, w, h, bpp));
    for (int i = 0; i < w * h && i < int(colours.size()); ++i)
        platform::image_set_pixel(img, i % w, i / w, platform::image_pixel_of(img, colours[size_t(i)]));
    return img;
}

uint32_t colour_at(const Image& img, int x, int y) {
    return platform::image_colour_of(img, platform::image_get_pixel(img, x, y));
}

const FrameRect kAll{-100000, -100000, 100000, 100000};

TEST(ColourKey, TheTopLeftPixelIsTransparentAtEveryDepth) {
    // A white top-left pixel: every white pixel lets the grey destination show through. The
    // byte after the key pixel (the blue of a blue pixel) differs from the bytes after the other
    // white pixels (row padding, the blue of a green pixel), so a key read wider than the
    // pixel would match none of them.
    const std::vector<uint32_t> src = {kWhite, 0x0000FF, kWhite, 0x0000FF, kWhite, 0x00FF00};
    for (int bpp : {8, 16, 24, 32}) {
        Image s = make(3, 2, bpp, src);
        Image d = make(5, 4, bpp, std::vector<uint32_t>(20, kGrey));
        EXPECT_EQ(runner::colour_key_of(s), platform::image_pixel_of(s, kWhite)) << bpp;
        ASSERT_TRUE(runner::draw_image(d, FrameRect{1, 1, 4, 3}, s, true, kAll));
        for (int i = 0; i < 6; ++i) {
            const uint32_t want = src[size_t(i)] == kWhite ? colour_at(d, 0, 0) : colour_at(s, i % 3, i / 3);
            EXPECT_EQ(colour_at(d, 1 + i % 3, 1 + i / 3), want) << bpp << " bpp, pixel " << i;
        }
        // Without the key the white pixels are drawn.
        ASSERT_TRUE(runner::draw_image(d, FrameRect{1, 1, 4, 3}, s, false, kAll));
        EXPECT_EQ(colour_at(d, 1, 1), colour_at(s, 0, 0)) << bpp;
    }
}

TEST(ColourKey, TheUnusedByteOfA32BitPixelIsNoPartOfItsColour) {
    Image s = make(2, 1, 32, {kWhite, kWhite});
    s.bytes[7] = 0x7F;  // the second pixel's fourth byte
    Image d = make(2, 1, 32, {kGrey, kGrey});
    ASSERT_TRUE(runner::draw_image(d, FrameRect{0, 0, 2, 1}, s, true, kAll));
    EXPECT_EQ(platform::image_get_pixel(d, 1, 0), kGrey);
}

TEST(ColourKey, EightBitsCompareThePaletteIndex) {
    Image s = make(2, 1, 8, {});
    s.bytes[0] = 7;
    s.bytes[1] = 9;
    Image d = make(2, 1, 8, {});
    d.bytes[0] = d.bytes[1] = 3;
    EXPECT_EQ(runner::colour_key_of(s), 7u);
    ASSERT_TRUE(runner::draw_image(d, FrameRect{0, 0, 2, 1}, s, true, kAll));
    EXPECT_EQ(d.bytes[0], 3);
    EXPECT_EQ(d.bytes[1], 9);
}

// The image as a string of letters, one per colour: r g b w and . for grey.
std::string picture(const Image& img) {
    std::string s;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            switch (colour_at(img, x, y)) {
                case 0xFF0000: s += 'r'; break;
                case 0x00FF00: s += 'g'; break;
                case 0x0000FF: s += 'b'; break;
                case kWhite: s += 'w'; break;
                case kGrey: s += '.'; break;
                default: s += '?';
            }
        }
        s += '/';
    }
    return s;
}

TEST(DrawImage, StretchesByNearestPixelAndClips) {
    const Image two = make(2, 2, 32, {0xFF0000, 0x00FF00, 0x0000FF, kWhite});
    const Image four = make(4, 4, 32,
                            {0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00, 0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00, 0x0000FF,
                             0x0000FF, kWhite, kWhite, 0x0000FF, 0x0000FF, kWhite, kWhite});
    struct Case {
        const char* name;
        const Image& src;
        FrameRect to;
        FrameRect clip;
        bool key;
        std::string want;  // a 5 x 4 grey destination afterwards
    } cases[] = {
        {"copy", two, {1, 1, 3, 3}, kAll, false, "...../.rg../.bw../...../"},
        {"doubled", two, {0, 0, 4, 4}, kAll, false, "rrgg./rrgg./bbww./bbww./"},
        {"halved: the pixel under each centre", four, {0, 0, 2, 2}, kAll, false, "rg.../bw.../...../...../"},
        {"squeezed to one row: the row under its centre", two, {0, 0, 5, 1}, kAll, false, "bbwww/...../...../...../"},
        {"stretched with the key (red)", two, {0, 0, 4, 4}, kAll, true, "..gg./..gg./bbww./bbww./"},
        {"partly off the surface", two, {-1, -1, 1, 1}, kAll, false, "w..../...../...../...../"},
        {"off the right and bottom", two, {4, 3, 8, 7}, kAll, false, "...../...../...../....r/"},
        {"clipped", two, {0, 0, 4, 4}, FrameRect{1, 1, 3, 2}, false, "...../.rg../...../...../"},
        {"an empty rectangle", two, {2, 2, 2, 4}, kAll, false, "...../...../...../...../"},
        {"far away", two, {-2000000000, 0, -1999999990, 4}, kAll, false, "...../...../...../...../"},
    };
    for (const Case& c : cases) {
        Image d = make(5, 4, 32, std::vector<uint32_t>(20, kGrey));
        ASSERT_TRUE(runner::draw_image(d, c.to, c.src, c.key, c.clip)) << c.name;
        EXPECT_EQ(picture(d), c.want) << c.name;
    }
    Image d16 = make(5, 4, 16, {});
    EXPECT_FALSE(runner::draw_image(d16, FrameRect{0, 0, 2, 2}, two, false, kAll));
}

// ---- Alpha blending ----

TEST(AlphaBlend, KeepsAlphaAndChannelsInRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a;
        int32_t k;
    } ks[] = {{0.0, 0}, {0.5, 500000}, {1.0, 1000000}, {10.0, 1000000}, {-3.0, 0}, {nan, 0}, {double(0.3f), 300000},
              {1e300, 1000000}};
    for (const Case& c : ks) EXPECT_EQ(runner::alpha_k(c.a), c.k) << c.a;
    EXPECT_EQ(runner::blend_channel(0, 255, 500000), 127);  // toward the frame's value
    EXPECT_EQ(runner::blend_channel(255, 0, 500000), 128);
    EXPECT_EQ(runner::blend_channel(10, 20, 0), 10);
    EXPECT_EQ(runner::blend_channel(10, 20, 1000000), 20);
    EXPECT_EQ(runner::blend_channel(0, 255, 10000000), 255);  // k past the scale
    EXPECT_EQ(runner::blend_channel(255, 0, -5), 255);
}

TEST(AlphaBlend, ZeroHalfAndOneAtEveryDepth) {
    // drawing (the new frame) red-ish, source blue-ish.
    const uint32_t d = 0xF01008, s = 0x1020F0;
    for (int bpp : {16, 24, 32}) {
        for (double a : {0.0, 0.5, 1.0, 10.0}) {
            Image drawing = make(4, 3, bpp, std::vector<uint32_t>(12, d));
            Image source = make(4, 3, bpp, std::vector<uint32_t>(12, s));
            Image out = make(2, 2, bpp, std::vector<uint32_t>(4, kGrey));
            // The area covers the whole drawing and more; out takes the 2 x 2 at (1, 1).
            ASSERT_TRUE(runner::alpha_blend(drawing, source, FrameRect{-5, -5, 50, 50}, a, out, 1, 1));
            const uint32_t dc = colour_at(drawing, 0, 0), sc = colour_at(source, 0, 0);
            uint32_t want = 0;
            for (int shift = 0; shift <= 16; shift += 8) {
                const int dd = int(dc >> shift & 0xFF), ss = int(sc >> shift & 0xFF);
                const int c = a <= 0 ? dd : a >= 1 ? ss : dd + (ss - dd) / 2;
                want |= uint32_t(c) << shift;
            }
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x) {
                    if (bpp == 16) {
                        EXPECT_EQ(platform::image_get_pixel(out, x, y), platform::image_pixel_of(out, want))
                            << bpp << " bpp, a " << a;
                    } else {
                        EXPECT_EQ(platform::image_get_pixel(out, x, y), want) << bpp << " bpp, a " << a;
                    }
                }
        }
    }
}

TEST(AlphaBlend, WritesOnlyInsideTheFrameSurface) {
    Image drawing = make(6, 4, 32, std::vector<uint32_t>(24, 0x000000));
    Image source = make(6, 4, 32, std::vector<uint32_t>(24, kWhite));
    Image out = make(3, 2, 32, std::vector<uint32_t>(6, kGrey));
    // The frame's surface holds R = (4, 3)-(7, 5): only its top-left 2 x 1 lies on the screen.
    ASSERT_TRUE(runner::alpha_blend(drawing, source, FrameRect{0, 0, 6, 4}, 1.0, out, 4, 3));
    EXPECT_EQ(picture(out), "ww./.../");
    // An area off to the side of the surface writes nothing.
    Image untouched = make(3, 2, 32, std::vector<uint32_t>(6, kGrey));
    ASSERT_TRUE(runner::alpha_blend(drawing, source, FrameRect{0, 0, 2, 2}, 1.0, untouched, 4, 3));
    EXPECT_EQ(picture(untouched), ".../.../");
    // The unused byte of each blended 32-bit pixel stays 0.
    EXPECT_EQ(out.bytes[3], 0);
    Image small = make(5, 4, 32, {});
    EXPECT_FALSE(runner::alpha_blend(drawing, small, FrameRect{0, 0, 6, 4}, 1.0, out, 0, 0));
}

TEST(AlphaBlend, EightBitsGoThroughThePalette) {
    Image drawing = make(1, 1, 8, {0x000000});
    Image source = make(1, 1, 8, {kWhite});
    Image out = make(1, 1, 8, {});
    ASSERT_TRUE(runner::alpha_blend(drawing, source, FrameRect{0, 0, 1, 1}, 0.5, out, 0, 0));
    EXPECT_EQ(platform::image_get_pixel(out, 0, 0), platform::image_pixel_of(out, 0x7F7F7F));
}

}  // namespace
