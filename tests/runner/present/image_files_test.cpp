// Picture files: BMPs of every depth and layout written byte by byte, JPEGs and PNGs encoded
// here, each malformed file refused with its lines (and, under the sanitizers, without a read
// outside the bytes); the conversion into the display's format at every depth.
#include "runner/present/image_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image.h"
#include "runner/base/diag.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/runner/shell/shell_fixture.h"
#include "tests/support/sim_fixture.h"

namespace {

using media_test::BmpSpec;
using media_test::make_bmp;
using runner::Picture;
using runner::PictureReport;

// The pointer refers to the string's own storage, so the string has to outlive the decoding call.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The fixed name x.bmp is what the decoder puts into its report lines, and the expected texts
// below contain it.
bool bmp(const std::string& file, Picture* p, PictureReport* r) {
    return runner::decode_bmp(bytes_of(file), file.size(), "x.bmp", p, r);
}

// A palette of n distinct colours.
std::vector<uint32_t> palette_of(size_t n) {
    std::vector<uint32_t> p;
    // The step is odd, so its multiples stay distinct in 24 bits and a wrong index shows up as a
    // wrong colour. Entry 0 is 0x102030 and entry 1 is 0x1B3F67.
    for (size_t i = 0; i < n; ++i) p.push_back(uint32_t(i * 0x0B1F37 + 0x102030) & 0xFFFFFF);
    return p;
}

// Every pixel of p is expected(x, y) (0x00RRGGBB, opaque).
void expect_pixels(const Picture& p, int w, int h, const std::function<uint32_t(int, int)>& expected,
                   const std::string& what) {
    // A failed ASSERT leaves just this helper and the calling test goes on. The three checks come
    // first because the loop below indexes pixels by w and h.
    ASSERT_EQ(p.width, w) << what;
    ASSERT_EQ(p.height, h) << what;
    ASSERT_EQ(p.pixels.size(), size_t(w) * size_t(h)) << what;
    // Counts mismatches so that at most three of them are printed for a picture; a wrong row order
    // would otherwise report nearly every pixel.
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (p.pixels[size_t(y) * size_t(w) + size_t(x)] != (0xFF000000u | expected(x, y)) && wrong++ < 3)
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex
                              << p.pixels[size_t(y) * size_t(w) + size_t(x)] << ", not " << expected(x, y);
}

// 5 bits scaled to 8, the way a 16-bit pixel's channel reads.
uint32_t five(uint32_t v) { return (v * 255 + 15) / 31; }

// BMP rows are padded to a multiple of four bytes, and the odd widths make that padding differ: 5
// pixels at 24 bits are 15 bytes plus 1, 13 pixels at 1 bit are 2 bytes plus 2. Below 8 bits the
// last byte of a row is also just partly used.
TEST(Bmp, EveryDepthBothRowOrdersAndOddWidths) {
    for (int bpp : {1, 4, 8, 16, 24, 32}) {
        for (int width : {1, 3, 5, 7, 13}) {
            // A negative height in a BMP means that the top row is stored first. The decoded
            // picture must come out the same either way, with a height of 3.
            for (int sign : {1, -1}) {
                BmpSpec b;
                b.width = width;
                b.height = 3 * sign;
                b.bpp = bpp;
                std::function<uint32_t(int, int)> expected;
                if (bpp <= 8) {
                    const uint32_t n = 1u << bpp;
                    b.palette = palette_of(n);
                    // The remainder keeps each index inside the table, and the different factors
                    // for x and y make swapped axes or rows visible.
                    b.value = [n](int x, int y) { return uint32_t(x * 3 + y * 5 + 1) % n; };
                    const std::vector<uint32_t> pal = b.palette;
                    auto value = b.value;
                    expected = [pal, value](int x, int y) { return pal[value(x, y)]; };
                } else if (bpp == 16) {
                    // The mask clears the top bit, which belongs to no channel in the 5-5-5
                    // layout.
                    b.value = [](int x, int y) { return uint32_t(x * 0x0421 + y * 0x1C07) & 0x7FFF; };
                    auto value = b.value;
                    expected = [value](int x, int y) {
                        uint32_t v = value(x, y);
                        return five(v >> 10 & 31) << 16 | five(v >> 5 & 31) << 8 | five(v & 31);
                    };
                } else {
                    // 32 bits: the fourth byte is set and must not show.
                    b.value = [bpp](int x, int y) {
                        return (uint32_t(x * 0x0B0A09 + y * 0x302010) & 0xFFFFFF) | (bpp == 32 ? 0xA5000000u : 0);
                    };
                    auto value = b.value;
                    expected = [value](int x, int y) { return value(x, y) & 0xFFFFFF; };
                }
                const std::string what = std::to_string(bpp) + " bpp, " + std::to_string(width) + " x " +
                                         std::to_string(b.height);
                Picture p;
                PictureReport r;
                ASSERT_TRUE(bmp(make_bmp(b), &p, &r)) << what << ": " << (r.empty() ? "" : r[0]);
                EXPECT_TRUE(r.empty()) << what;
                // Holds at 32 bits too, where the fourth byte was set to 0xA5: an uncompressed BMP
                // is opaque whatever that byte says.
                EXPECT_FALSE(p.has_alpha);
                expect_pixels(p, width, 3, expected, what);
            }
        }
    }
}

// 0x4210 holds 16 in each channel, and (16 x 255 + 15) / 31 = 132 = 0x84. Shifting left by three
// alone would give 0x80 here and 0xF8 for full white, so this tells scaling from shifting.
TEST(Bmp, SixteenBitChannelsScaleToFullRange) {
    BmpSpec b;
    b.width = 3;
    b.height = 1;
    b.bpp = 16;
    b.value = [](int x, int) { return x == 0 ? 0x7FFFu : x == 1 ? 0x4210u : 0x0000u; };
    Picture p;
    PictureReport r;
    ASSERT_TRUE(bmp(make_bmp(b), &p, &r));
    expect_pixels(p, 3, 1, [](int x, int) { return x == 0 ? 0xFFFFFFu : x == 1 ? 0x848484u : 0u; }, "555");
}

TEST(Bmp, BitfieldsInfoHeaderVersionsAndBitsOffset) {
    struct Case {
        const char* name;
        BmpSpec spec;
        std::function<uint32_t(int, int)> expected;
    };
    // 0x8410 holds 16, 32 and 16. Red and blue scale over 31 to 0x84, while green has six bits and
    // scales over 63 to 130 = 0x82, hence the 0x848284 expected below.
    auto rgb565 = [](int x, int) { return x == 0 ? 0xF800u : x == 1 ? 0x07E0u : x == 2 ? 0x001Fu : 0x8410u; };
    auto rgb565_colour = [](int x, int) {
        return x == 0 ? 0xFF0000u : x == 1 ? 0x00FF00u : x == 2 ? 0x0000FFu : 0x848284u;
    };
    auto xbgr = [](int x, int y) { return uint32_t(0x00332211 + x * 0x010101 + y * 0x10); };
    auto xbgr_colour = [](int x, int y) {
        uint32_t v = uint32_t(0x00332211 + x * 0x010101 + y * 0x10);
        // Swaps the outer bytes, since the masks put red lowest: the first pixel 0x00332211 is red
        // 0x11, green 0x22 and blue 0x33.
        return (v & 0xFF) << 16 | (v & 0xFF00) | (v >> 16 & 0xFF);
    };
    auto plain = [](int x, int y) { return uint32_t(x * 0x112233 + y * 0x040506) & 0xFFFFFF; };
    std::vector<Case> cases;
    {
        Case c{"16 bits 565, masks after a 40-byte header", {}, rgb565_colour};
        c.spec.width = 4, c.spec.height = 2, c.spec.bpp = 16, c.spec.compression = 3;
        c.spec.masks = {0xF800, 0x07E0, 0x001F};
        c.spec.value = rgb565;
        cases.push_back(c);
    }
    {
        Case c{"16 bits 565 in a V5 header, a gap before the pixels", {}, rgb565_colour};
        // The 124-byte header has room for the masks inside it, so unlike the case before no extra
        // bytes follow it for them. The negative height adds the top-down row order.
        c.spec.width = 4, c.spec.height = -2, c.spec.bpp = 16, c.spec.compression = 3, c.spec.header_size = 124;
        c.spec.masks = {0xF800, 0x07E0, 0x001F};
        // Unused bytes between the headers and the pixels: the decoder has to go by the bits
        // offset in the file header and not by where the headers end.
        c.spec.gap = 20;
        c.spec.value = rgb565;
        cases.push_back(c);
    }
    {
        Case c{"32 bits, red in the low byte, V4 header", {}, xbgr_colour};
        c.spec.width = 3, c.spec.height = 2, c.spec.bpp = 32, c.spec.compression = 3, c.spec.header_size = 108;
        c.spec.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
        c.spec.value = xbgr;
        cases.push_back(c);
    }
    {
        Case c{"24 bits in a V5 header with a gap", {}, plain};
        c.spec.width = 5, c.spec.height = 3, c.spec.bpp = 24, c.spec.header_size = 124, c.spec.gap = 68;
        c.spec.value = plain;
        cases.push_back(c);
    }
    {
        BmpSpec s;
        // The table has fewer colours than 8 bits can address. Its length must come from the
        // header, as assuming 256 entries would read pixel data as colours.
        s.width = 5, s.height = 2, s.bpp = 8, s.header_size = 108, s.palette = palette_of(16);
        s.value = [](int x, int y) { return uint32_t(x + y * 7) % 16; };
        const std::vector<uint32_t> pal = s.palette;
        cases.push_back({"8 bits, a table of 16 colours, V4 header", s,
                         [pal](int x, int y) { return pal[uint32_t(x + y * 7) % 16]; }});
        BmpSpec beyond = s;
        // Index 200 lies past the 16 entries. The decoder must give black there instead of reading
        // outside the table; the remaining pixels use entry 3 to show that decoding goes on.
        beyond.value = [](int x, int) { return x == 0 ? 200u : 3u; };
        cases.push_back({"8 bits, an index past the table is black", beyond,
                         [pal](int x, int) { return x == 0 ? 0u : pal[3]; }});
    }
    {
        Case c{"bits offset 0: the pixels follow the table", {}, plain};
        c.spec.width = 3, c.spec.height = 2, c.spec.bits_offset = 0, c.spec.value = plain;
        cases.push_back(c);
    }
    {
        Case c{"file size field below the bits offset: the real size is used", {}, plain};
        c.spec.width = 3, c.spec.height = 2, c.spec.file_size_field = 10, c.spec.value = plain;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        Picture p;
        PictureReport r;
        ASSERT_TRUE(bmp(make_bmp(c.spec), &p, &r)) << c.name << ": " << (r.empty() ? "" : r[0]);
        // The sign of the height describes row order, so the expected height is its absolute
        // value.
        expect_pixels(p, c.spec.width, std::abs(c.spec.height), c.expected, c.name);
    }
}

TEST(Bmp, MalformedFilesAreRefusedWithTheirLines) {
    // A well-formed 5 x 4 file at the given depth. Each case below spoils one thing in it, so that
    // the reported line can be traced to that change.
    auto spec = [](int bpp) {
        BmpSpec b;
        b.width = 5;
        b.height = 4;
        b.bpp = bpp;
        if (bpp <= 8) b.palette = palette_of(size_t(1) << bpp);
        if (bpp <= 8) b.value = [bpp](int x, int y) { return uint32_t(x + y) % (1u << bpp); };
        return b;
    };
    auto with = [&](int bpp, const std::function<void(BmpSpec&)>& change) {
        BmpSpec b = spec(bpp);
        change(b);
        return make_bmp(b);
    };
    const std::string good = make_bmp(spec(24));
    const std::string good8 = make_bmp(spec(8));
    std::string huge_header = good;
    // Offset 14 is the start of the information header, whose first field is its own size. Below,
    // offset 10 is the bits offset, 18 the width, 22 the height and 14 + 32 the number of colours
    // used.
    media_test::set32(huge_header, 14, 200000);
    std::string past_file = good;
    media_test::set32(past_file, 10, uint32_t(good.size()));
    std::string far_past = good;
    media_test::set32(far_past, 10, 0xFFFFFFF0u);
    std::string huge_used = good8;
    media_test::set32(huge_used, 14 + 32, 100000);
    std::string bitfields_cut = with(16, [](BmpSpec& b) {
        b.compression = 3;
        b.masks = {0xF800, 0x07E0, 0x001F};
    });
    // Keeps 6 of the 12 mask bytes that follow the 40-byte header.
    bitfields_cut.resize(14 + 40 + 6);
    // Keeps 100 of the 1024 bytes of a 256-entry table.
    std::string table_cut = good8.substr(0, 14 + 40 + 100);
    std::string huge_size = good;
    // Each side alone is accepted, but together they make more than a thousand million pixels. The
    // expected line is the allocation one, so the product has to be checked before the missing
    // pixel data is noticed.
    media_test::set32(huge_size, 18, 32767);
    media_test::set32(huge_size, 22, 32767);

    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty file", "", {"Bitmap File Header Read failed! x.bmp"}},
        {"only the file header", good.substr(0, 16), {"Bitmap File Header Read failed! x.bmp"}},
        {"information header cut short", good.substr(0, 30), {"Bitmap File Header Read failed! x.bmp"}},
        {"header size past the file", huge_header, {"Bitmap File Header Read failed! x.bmp"}},
        {"header size 20", with(24, [](BmpSpec& b) { b.header_size = 20; }), {"Bitmap File Header Read failed! x.bmp"}},
        {"OS/2 header", with(24, [](BmpSpec& b) { b.header_size = 12; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> has an OS/2 header of 12 bytes, not supported"}},
        {"RLE8", with(8, [](BmpSpec& b) { b.compression = 1; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> is RLE compressed, not supported: save it uncompressed"}},
        {"RLE4", with(4, [](BmpSpec& b) { b.compression = 2; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> is RLE compressed, not supported: save it uncompressed"}},
        {"2 bits per pixel", with(24, [](BmpSpec& b) { b.bpp = 2; }),
         {"Bitmap DIB creation failed! x.bmp",
          "Bitmap <x.bmp> has 2 bits per pixel, not supported (1, 4, 8, 16, 24 or 32)"}},
        {"0 bits per pixel", with(24, [](BmpSpec& b) { b.bpp = 0; }),
         {"Bitmap DIB creation failed! x.bmp",
          "Bitmap <x.bmp> has 0 bits per pixel, not supported (1, 4, 8, 16, 24 or 32)"}},
        {"bit fields at 24 bits", with(24, [](BmpSpec& b) { b.compression = 3; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> has compression 3 at 24 bits per pixel, not supported"}},
        {"JPEG inside", with(24, [](BmpSpec& b) { b.compression = 4; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> has compression 4 at 24 bits per pixel, not supported"}},
        {"width 0", with(24, [](BmpSpec& b) { b.width = 0; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> of 0 x 4 pixels, not supported"}},
        {"negative width", with(24, [](BmpSpec& b) { b.width = -5; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> of -5 x 4 pixels, not supported"}},
        {"height 0", with(24, [](BmpSpec& b) { b.height = 0; }),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> of 5 x 0 pixels, not supported"}},
        {"height INT32_MIN", [&] {
             std::string f = good;
             // The smallest 32-bit integer has no positive counterpart. Negating it to get the row
             // count would overflow, so it has to be refused first.
             media_test::set32(f, 22, 0x80000000u);
             return f;
         }(),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> of 5 x -2147483648 pixels, not supported"}},
        {"wider than an image can be", [&] {
             std::string f = good;
             // 40000 is refused by the size check, which the 32767 of huge_size passes; the two
             // cases report different lines.
             media_test::set32(f, 18, 40000);
             return f;
         }(),
         {"Bitmap DIB creation failed! x.bmp", "Bitmap <x.bmp> of 40000 x 4 pixels, not supported"}},
        {"more pixels than a picture may have", huge_size, {"Bitmap bits GlobalAlloc failed! x.bmp"}},
        {"bit field masks cut off", bitfields_cut, {"Bitmap File Header Read failed! x.bmp"}},
        {"100000 colours at 8 bits", huge_used,
         {"Bitmap File color table Read failed! x.bmp",
          "Bitmap <x.bmp> has 100000 colours in its table, at most 256 at 8 bits per pixel"}},
        {"17 colours at 4 bits", with(4, [](BmpSpec& b) { b.colours_used = 17; }),
         {"Bitmap File color table Read failed! x.bmp",
          "Bitmap <x.bmp> has 17 colours in its table, at most 16 at 4 bits per pixel"}},
        {"colour table cut off", table_cut, {"Bitmap File color table Read failed! x.bmp"}},
        {"pixels cut short by one byte", good.substr(0, good.size() - 1), {"Bitmap File bits Read failed! x.bmp"}},
        {"no pixels at all", good.substr(0, 14 + 40), {"Bitmap File bits Read failed! x.bmp"}},
        {"bits offset at the file's end", past_file, {"Bitmap File bits Read failed! x.bmp"}},
        {"bits offset far past the file", far_past, {"Bitmap File bits Read failed! x.bmp"}},
        {"a colour table of 2^32 entries at 24 bits", [&] {
             std::string f = good;
             // With a bits offset of 0 the pixels are looked for after the table. Four bytes times
             // 0xFFFFFFFF entries wraps to 0xFFFFFFFC in 32 bits and would point back into the
             // headers, so the position has to be worked out in 64 bits to land past the end.
             media_test::set32(f, 14 + 32, 0xFFFFFFFFu);
             media_test::set32(f, 10, 0);
             return f;
         }(),
         {"Bitmap File bits Read failed! x.bmp"}},
    };
    for (const Case& c : cases) {
        Picture p;
        PictureReport r;
        EXPECT_FALSE(bmp(c.file, &p, &r)) << c.name;
        // Compares the whole report: the general line first, then the reason where there is one.
        EXPECT_EQ(r, c.lines) << c.name;
        // A refused file must leave the picture as it was handed in, with no size and no pixels
        // that a caller could take for a result.
        EXPECT_TRUE(p.pixels.empty()) << c.name;
        EXPECT_EQ(p.width, 0) << c.name;
    }
}

// ---- JPEG ----

uint32_t quadrant(int x, int y) {
    // 16 x 8 blocks (whole JPEG blocks): red, green / blue, white.
    if (y < 8) return x < 16 ? 0xFF0000u : 0x00FF00u;
    return x < 16 ? 0x0000FFu : 0xFFFFFFu;
}

// JPEG is lossy, so colours are compared channel by channel within a tolerance. The casts to int
// matter, as an unsigned difference would wrap when b is the larger.
bool near_colour(uint32_t a, uint32_t b, int tolerance) {
    for (int s = 0; s <= 16; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tolerance) return false;
    return true;
}

TEST(Jpeg, RoundTripKeepsColoursAndRowOrder) {
    const std::string j = media_test::make_jpeg(32, 16, 3, quadrant);
    Picture p;
    PictureReport r;
    ASSERT_TRUE(runner::decode_jpeg(bytes_of(j), j.size(), "q.jpg", &p, &r)) << (r.empty() ? "" : r[0]);
    EXPECT_TRUE(r.empty());
    ASSERT_EQ(p.width, 32);
    ASSERT_EQ(p.height, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint32_t v = p.pixels[size_t(y) * 32 + size_t(x)];
            ASSERT_EQ(v >> 24, 0xFFu);
            // Each area is uniform and covers whole blocks, which keeps the coding error small
            // enough for a tolerance of 8.
            ASSERT_TRUE(near_colour(v, quadrant(x, y), 8)) << x << "," << y << ": " << std::hex << v;
        }
    // In the display's 24-bit format: blue, green, red bytes, the top row first.
    platform::Image img;
    // The image stores blue first, so the red top-left area is large in byte 2 and the blue
    // bottom-left area in byte 0. This catches swapped channels and flipped rows together.
    ASSERT_TRUE(runner::picture_to_image(p, 24, {}, 0, &img));
    const uint8_t* top_left = platform::image_row(img, 0);
    EXPECT_LT(top_left[0], 8);
    EXPECT_LT(top_left[1], 8);
    EXPECT_GT(top_left[2], 247);
    const uint8_t* bottom_left = platform::image_row(img, 15);
    EXPECT_GT(bottom_left[0], 247);
    EXPECT_LT(bottom_left[2], 8);
}

TEST(Jpeg, OtherComponentCountsAndCorruptStreamsAreRefused) {
    const std::string good = media_test::make_jpeg(32, 16, 3, quadrant);
    const size_t at = media_test::jpeg_frame_size_at(good);
    // Zero means that the frame header was not found; at - 1 below would then wrap around.
    ASSERT_NE(at, 0u);
    std::string precision = good;
    // The sample precision is the byte just before the height in a JPEG frame header.
    precision[at - 1] = 12;
    std::string huge = good;
    // Height and width are stored high byte first, and 0xFFDC is 65500. The size must be refused
    // from the header alone, since the data behind it is still that of a 32 x 16 picture.
    huge[at] = char(0xFF), huge[at + 1] = char(0xDC), huge[at + 2] = char(0xFF), huge[at + 3] = char(0xDC);
    std::string wide = good;
    // 40000 is 0x9C40. The height stays 16, so the picture has just 640 000 pixels and it is the
    // width that gets it refused.
    wide[at + 2] = char(40000 >> 8), wide[at + 3] = char(40000 & 0xFF);
    struct Case {
        const char* name;
        std::string file;
        // A case fills in either this or prefix. The prefix form is for messages whose ending is
        // not pinned down here.
        std::string line;     // the whole line
        std::string prefix;   // or its start
    } cases[] = {
        {"grey", media_test::make_jpeg(16, 16, 1, quadrant), "JPEG color components not 3 (1 instead)! c.jpg", ""},
        {"CMYK", media_test::make_jpeg(16, 16, 4, quadrant), "JPEG color components not 3 (4 instead)! c.jpg", ""},
        {"empty", "", "", "JPEG <c.jpg> decopression failed! "},
        {"not a JPEG", "GIF89a and so on", "", "JPEG <c.jpg> decopression failed! Not a JPEG file"},
        {"12-bit samples", precision, "", "JPEG <c.jpg> decopression failed! Unsupported JPEG data precision 12"},
        {"cut inside the header", good.substr(0, 40), "", "JPEG <c.jpg> decopression failed! "},
        {"65500 x 65500", huge, "JPEG Bitmap bits GlobalAlloc failed! c.jpg", ""},
        {"40000 wide", wide, "JPEG Bitmap bits GlobalAlloc failed! c.jpg", ""},
    };
    for (const Case& c : cases) {
        Picture p;
        PictureReport r;
        EXPECT_FALSE(runner::decode_jpeg(bytes_of(c.file), c.file.size(), "c.jpg", &p, &r)) << c.name;
        // One line for each refusal, so the component count is not followed by a second, general
        // failure line. The assertion also guards r[0].
        ASSERT_EQ(r.size(), 1u) << c.name;
        if (!c.line.empty()) {
            EXPECT_EQ(r[0], c.line) << c.name;
        } else {
            EXPECT_EQ(r[0].substr(0, c.prefix.size()), c.prefix) << c.name << ": " << r[0];
        }
        EXPECT_TRUE(p.pixels.empty()) << c.name;
    }
}

// Unlike a BMP that is short by one byte, a JPEG with its end missing still loads at full size,
// and the damage is mentioned in one line. The exact count is left open.
TEST(Jpeg, DataCutShortLoadsWithTheCorruptionCount) {
    const std::string good = media_test::make_jpeg(64, 64, 3, [](int x, int y) { return uint32_t(x * 4 << 16 | y * 4); });
    const std::string cut = good.substr(0, good.size() / 2);
    Picture p;
    PictureReport r;
    ASSERT_TRUE(runner::decode_jpeg(bytes_of(cut), cut.size(), "t.jpg", &p, &r));
    EXPECT_EQ(p.width, 64);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, 13), "JPEG <t.jpg> ");
    EXPECT_NE(r[0].find(" data corruptions"), std::string::npos) << r[0];
}

// ---- PNG ----

TEST(Png, RoundTripKeepsColoursAndTransparency) {
    const std::vector<uint32_t> argb = {0xFFFF0000, 0xFF00FF00, 0x800000FF, 0x00FFFFFF, 0xFF123456, 0xFF000000};
    const std::string file = media_test::make_png(3, 2, argb);
    ASSERT_FALSE(file.empty());
    Picture p;
    PictureReport r;
    ASSERT_TRUE(runner::decode_png(bytes_of(file), file.size(), "a.png", &p, &r)) << (r.empty() ? "" : r[0]);
    EXPECT_TRUE(p.has_alpha);
    ASSERT_EQ(p.width, 3);
    ASSERT_EQ(p.height, 2);
    EXPECT_EQ(p.pixels[0], 0xFFFF0000u);
    EXPECT_EQ(p.pixels[4], 0xFF123456u);
    // For the two pixels that are not opaque just the alpha is compared, which leaves their stored
    // colour open.
    EXPECT_EQ(p.pixels[3] >> 24, 0u);
    EXPECT_EQ(p.pixels[2] >> 24, 0x80u);

    const std::string opaque = media_test::make_png(3, 2, argb, false);
    // p still has has_alpha set from the first file, so this also checks that the decoder clears
    // it. The file is written without alpha, and the half-transparent blue therefore comes back as
    // 0xFF0000FF.
    ASSERT_TRUE(runner::decode_png(bytes_of(opaque), opaque.size(), "o.png", &p, &r));
    EXPECT_FALSE(p.has_alpha);
    EXPECT_EQ(p.pixels[2], 0xFF0000FFu);
}

// The CRC of a PNG chunk (type and data).
uint32_t png_crc(const std::string& s) {
    // The bitwise CRC-32 that PNG uses, lowest bit first, starting from all ones and inverted at
    // the end.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        // 0u - (c & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void set_be32(std::string& s, size_t at, uint32_t v) {
    // PNG stores integers highest byte first: 40000 becomes 00 00 9C 40.
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}

TEST(Png, CorruptAndOversizedFilesAreRefused) {
    const std::string good = media_test::make_png(4, 4, std::vector<uint32_t>(16, 0xFF808080));
    std::string big = good;  // IHDR at 8: length, "IHDR", width, height, ..., CRC at 29
    set_be32(big, 16, 40000);
    set_be32(big, 20, 40000);
    // The checksum covers the chunk type and its 13 data bytes, 17 bytes from offset 12. Without
    // renewing it the file would be refused for its CRC and the size check would not be reached.
    set_be32(big, 29, png_crc(big.substr(12, 17)));
    std::string bad_crc = good;
    // Changes the highest byte of the width and leaves the checksum alone, so that the CRC is what
    // gives the file away.
    bad_crc[16] = 1;
    // In the case cut in the data, the 20 bytes removed are more than the 12 of the closing IEND
    // chunk, so the cut reaches into the chunk before it.
    struct Case {
        const char* name;
        std::string file;
        std::string prefix;
    } cases[] = {
        {"empty", "", "PNG <p.png> decoding failed! "},
        {"not a PNG", "BM this is something else", "PNG <p.png> decoding failed! "},
        {"header CRC wrong", bad_crc, "PNG <p.png> decoding failed! "},
        {"cut in the data", good.substr(0, good.size() - 20), "PNG <p.png> decoding failed! "},
        {"40000 x 40000", big, "PNG <p.png> of 40000 x 40000 pixels is too large"},
    };
    for (const Case& c : cases) {
        Picture p;
        PictureReport r;
        EXPECT_FALSE(runner::decode_png(bytes_of(c.file), c.file.size(), "p.png", &p, &r)) << c.name;
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].substr(0, c.prefix.size()), c.prefix) << c.name << ": " << r[0];
        EXPECT_TRUE(p.pixels.empty()) << c.name;
    }
}

// ---- Formats and conversion ----

TEST(PictureFormat, TheLastExtensionChoosesTheDecoder) {
    using runner::PictureFormat;
    // Upper and lower case count the same, and a dot in a folder name does not count, with either
    // kind of slash. Anything that is not a known JPEG or PNG extension, or has none, goes to the
    // BMP decoder.
    struct Case {
        const char* name;
        PictureFormat format;
    } cases[] = {
        {"a.jpg", PictureFormat::Jpeg},       {"A.JPEG", PictureFormat::Jpeg},   {"b.Jpg", PictureFormat::Jpeg},
        {"x.bmp.jpeg", PictureFormat::Jpeg},  {"x.png", PictureFormat::Png},     {"X.PNG", PictureFormat::Png},
        {"x.bmp", PictureFormat::Bmp},        {"x", PictureFormat::Bmp},         {"x.jpg.bmp", PictureFormat::Bmp},
        {"x.jpe", PictureFormat::Bmp},        {"dir.jpg/file", PictureFormat::Bmp}, {"d.png\\f", PictureFormat::Bmp},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::picture_format_of(c.name), c.format) << c.name;
}

// Sets has_alpha as soon as one pixel is not fully opaque. The number of pixels is not checked
// against w and h, which lets a later test build a picture that is too short.
Picture picture_of(int w, int h, const std::vector<uint32_t>& argb) {
    Picture p;
    p.width = w;
    p.height = h;
    p.pixels = argb;
    for (uint32_t v : argb)
        if (v >> 24 != 0xFF) p.has_alpha = true;
    return p;
}

TEST(PictureToImage, EveryDisplayDepth) {
    const std::vector<uint32_t> colours = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0x808080, 0xFEFEFE};
    std::vector<uint32_t> argb;
    for (uint32_t c : colours) argb.push_back(0xFF000000u | c);
    const Picture p = picture_of(4, 2, argb);
    struct Case {
        int bpp;
        // At 16 bits, 0x123456 becomes the channel values 2, 13 and 10, packed as 2 << 11 | 13 <<
        // 5 | 10 = 0x11AA; 0xFEFEFE ends up as full white.
        std::vector<uint32_t> pixels;  // the image's pixel values, row by row
    } cases[] = {
        {32, colours},
        {24, colours},
        {16, {0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x11AA, 0x8410, 0xFFFF}},
        // The standard palette: the colour cube's entries come before the equal static colours
        // at the end (white 225, red 190, green 40, blue 15), mid grey is on the grey ramp (236)
        // before the static grey (248), and 0x123456 is nearest to the cube's 0x003366 (18).
        {8, {0, 225, 190, 40, 15, 18, 236, 225}},
    };
    for (const Case& c : cases) {
        platform::Image img;
        // The empty palette stands for the standard one, which matters at 8 bits, and the matte of
        // 0 has no effect because the pixels are opaque.
        ASSERT_TRUE(runner::picture_to_image(p, c.bpp, {}, 0, &img)) << c.bpp;
        ASSERT_EQ(img.bpp, c.bpp);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(platform::image_get_pixel(img, i % 4, i / 4), c.pixels[size_t(i)]) << c.bpp << " bpp, pixel " << i;
    }
    platform::Image img;
    ASSERT_TRUE(runner::picture_to_image(p, 24, {}, 0, &img));
    // The third pixel, at three bytes each: its blue byte comes first and its red byte last.
    const uint8_t* red = platform::image_row(img, 0) + 2 * 3;
    EXPECT_EQ(red[0], 0);
    EXPECT_EQ(red[2], 0xFF);
}

TEST(PictureToImage, EightBitsTakeTheNearestEntryForEveryColour) {
    // Many colours, so the remembered entries are replaced again and again.
    std::vector<uint32_t> argb;
    uint32_t v = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A fixed generator, so each run tests the same colours; the unsigned product wraps by
        // design. Dropping the low eight bits leaves exactly 24, which keeps the alpha above them
        // at 0xFF.
        v = v * 1103515245u + 12345u;
        argb.push_back(0xFF000000u | (v >> 8));
    }
    const Picture p = picture_of(200, 100, argb);
    // The standard palette, 256 distinct colours, and 5 colours repeated (the first of equals
    // wins).
    std::vector<uint32_t> repeated;
    // Indices 0 to 4 hold the five colours for the first time and the rest repeat them, so a
    // correct conversion yields no index above 4.
    for (int i = 0; i < 256; ++i) repeated.push_back(std::vector<uint32_t>{0x000000, 0xFF8000, 0x0080FF, 0x808080, 0xFFFFFF}[size_t(i % 5)]);
    for (const std::vector<uint32_t>& palette : {std::vector<uint32_t>{}, palette_of(256), repeated}) {
        platform::Image img;
        ASSERT_TRUE(runner::picture_to_image(p, 8, palette, 0, &img));
        if (!palette.empty()) {
            EXPECT_EQ(img.palette, palette);
        }
        // Compares the conversion with platform::image_pixel_of, which is asked for each colour on
        // its own. A counter replaces what could be 20 000 separate failure messages.
        int wrong = 0;
        for (int i = 0; i < 20000; ++i)
            if (platform::image_get_pixel(img, i % 200, i / 200) != platform::image_pixel_of(img, argb[size_t(i)]))
                ++wrong;
        EXPECT_EQ(wrong, 0);
    }
}

// The image's palette is filled up to 256 entries, but the filling must not be chosen from. Black
// differs from 0xC00000 by 192 in one channel and from white by 255 in all three, so it takes
// entry 1.
TEST(PictureToImage, AShortPaletteIsChosenFromItsOwnEntries) {
    const Picture p = picture_of(2, 1, {0xFF000000, 0xFFFFFFFF});
    platform::Image img;
    ASSERT_TRUE(runner::picture_to_image(p, 8, {0xFFFFFF, 0xC00000}, 0, &img));
    ASSERT_EQ(img.palette.size(), 256u);
    EXPECT_EQ(platform::image_get_pixel(img, 0, 0), 1u);  // black is nearest to the dark red
    EXPECT_EQ(platform::image_get_pixel(img, 1, 0), 0u);
}

// Red at alpha 0x80 over a blue matte keeps 128 of its red and lets 127 of the blue through,
// giving 0x80007F. Alpha 0 shows the bare matte, whatever colour the pixel holds, and alpha 0xFF
// ignores the matte.
TEST(PictureToImage, TransparencyIsBlendedOverTheMatte) {
    const Picture p = picture_of(3, 1, {0x80FF0000, 0x00123456, 0xFF00FF00});
    platform::Image img;
    ASSERT_TRUE(runner::picture_to_image(p, 32, {}, 0x0000FF, &img));
    EXPECT_EQ(platform::image_get_pixel(img, 0, 0), 0x80007Fu);
    EXPECT_EQ(platform::image_get_pixel(img, 1, 0), 0x0000FFu);
    EXPECT_EQ(platform::image_get_pixel(img, 2, 0), 0x00FF00u);
}

TEST(PictureToImage, ImagesTheDisplayCannotHoldAreRefused) {
    platform::Image img;
    EXPECT_FALSE(runner::picture_to_image(picture_of(40000, 1, std::vector<uint32_t>(40000, 0xFF000000)), 32, {}, 0, &img));
    // Four pixels are needed and three are there; converting would read past the end of the
    // vector. The line before is refused for its width, the one after for a depth of 12 bits.
    EXPECT_FALSE(runner::picture_to_image(picture_of(2, 2, std::vector<uint32_t>(3, 0)), 32, {}, 0, &img));
    EXPECT_FALSE(runner::picture_to_image(picture_of(1, 1, {0xFF000000}), 12, {}, 0, &img));
    // The same image was passed to all three calls, so none of them may have allocated anything
    // before refusing.
    EXPECT_TRUE(img.bytes.empty());
}

// ---- Loading files ----

class ImageLoad : public SimTest {
protected:
    void SetUp() override {
        // image_load reads through the platform's file service, so a simulated session has to be
        // running before a test loads anything.
        start();
        runner::diag_clear();
    }
};

TEST_F(ImageLoad, ReadsThroughTheFileServiceAndReportsToTheDiagnosticList) {
    shell_test::ScratchFolder folder;
    BmpSpec b;
    b.width = 3;
    b.height = 2;
    shell_test::write_file("pic.bmp", make_bmp(b));
    shell_test::write_file("pic.JPG", media_test::make_jpeg(16, 16, 3, quadrant));
    shell_test::write_file("pic.png", media_test::make_png(2, 1, {0xFF102030, 0xFF405060}));
    // The first file is already written, so the same description can be reused with a compression
    // that the decoder refuses.
    b.compression = 1;
    shell_test::write_file("rle.bmp", make_bmp(b));
    shell_test::write_file("grey.jpeg", media_test::make_jpeg(16, 16, 1, quadrant));

    platform::Image img;
    ASSERT_TRUE(runner::image_load("pic.bmp", 32, {}, 0, &img));
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(platform::image_get_pixel(img, 1, 1), b.value(1, 1));
    ASSERT_TRUE(runner::image_load("pic.JPG", 16, {}, 0, &img));
    EXPECT_EQ(img.bpp, 16);
    ASSERT_TRUE(runner::image_load("pic.png", 8, {}, 0, &img));
    EXPECT_EQ(img.width, 2);
    // Successful loads of all three formats add nothing to the list, which also means that it
    // starts empty for the failures below.
    EXPECT_TRUE(runner::diag_lines().empty());

    EXPECT_FALSE(runner::image_load("rle.bmp", 32, {}, 0, &img));
    EXPECT_FALSE(runner::image_load("none.bmp", 32, {}, 0, &img));
    EXPECT_FALSE(runner::image_load("none.jpeg", 32, {}, 0, &img));
    EXPECT_FALSE(runner::image_load("none.png", 32, {}, 0, &img));
    EXPECT_FALSE(runner::image_load("grey.jpeg", 32, {}, 0, &img));
    // A folder instead of a file. The name has no known extension, so it takes the BMP path and
    // fails at opening.
    EXPECT_FALSE(runner::image_load(".", 32, {}, 0, &img));
    // The six failed loads in call order. The RLE file gives two lines and the others one each, so
    // there are seven.
    const std::vector<std::string> expected = {
        "Bitmap DIB creation failed! rle.bmp",
        "Bitmap <rle.bmp> is RLE compressed, not supported: save it uncompressed",
        "Bitmap File Open failed! none.bmp",
        "JPEG File Open failed! none.jpeg",
        "PNG File Open failed! none.png",
        "JPEG color components not 3 (1 instead)! grey.jpeg",
        "Bitmap File Open failed! .",
    };
    EXPECT_EQ(runner::diag_lines(), expected);
}

}  // namespace
