// Picture files: BMP (our own reader), JPEG (libjpeg-turbo) and PNG (libpng), each decoded
// into one intermediate picture, which is then converted into a display-format image
// (platform/image.h) of the depth the display uses.
//
// The decoders take the file's bytes and never trust them: every size and offset is checked
// against the bytes there are, and a file that cannot be shown is refused with its lines for
// the diagnostic list. A decoder never throws, never exits and never reads outside its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image.h"

namespace runner {

enum class PictureFormat { Bmp, Jpeg, Png };

// By the last extension of the name's file part, in any letter case: ".jpg" and ".jpeg" are
// JPEG, ".png" PNG, anything else (no extension too) BMP.
PictureFormat picture_format_of(const std::string& name);

// Largest picture decoded: 64 Mpixels (8192 x 8192). The intermediate picture and its
// display-format copy both exist while converting, so this keeps a load below about 512 MiB.
inline constexpr uint64_t kPictureMaxPixels = uint64_t(1) << 26;
// Largest picture file read.
inline constexpr uint64_t kPictureFileMax = uint64_t(1) << 30;

// A decoded picture.
struct Picture {
    int width = 0;
    int height = 0;
    bool has_alpha = false;        // some pixel is not fully opaque (PNG only)
    std::vector<uint32_t> pixels;  // 0xAARRGGBB, the top row first, width words a row
};

// Lines for the diagnostic list, in order (failures, and warnings of a successful load).
using PictureReport = std::vector<std::string>;

// The decoders. name is used in the messages only. False, with *out empty and the reasons in
// *report, when the bytes are not a picture this reader can show.
//
// BMP: 1, 4, 8, 16, 24 and 32 bits per pixel, bottom-up and top-down rows, BI_RGB and
// BI_BITFIELDS (16 and 32 bits), information headers of 40 bytes or more (V4, V5) placed by
// their size field; the pixels at the header's bits offset when it lies after the header and
// colour table, else straight after them. The alpha channel of a 32-bit file is not used
// (every pixel is opaque). RLE and other compressions are refused.
bool decode_bmp(const uint8_t* data, size_t size, const std::string& name, Picture* out, PictureReport* report);
// JPEG: three colour components only; recoverable data errors load with a warning line.
bool decode_jpeg(const uint8_t* data, size_t size, const std::string& name, Picture* out, PictureReport* report);
// PNG: every colour type and depth, transparency kept in the alpha channel.
bool decode_png(const uint8_t* data, size_t size, const std::string& name, Picture* out, PictureReport* report);
bool decode_picture(PictureFormat format, const uint8_t* data, size_t size, const std::string& name, Picture* out,
                    PictureReport* report);

// Reads the file at path through the platform's file service and decodes it by its name.
bool read_picture_file(const std::string& path, Picture* out, PictureReport* report);

// The picture as a display-format image of depth bpp (8, 16, 24 or 32). At 8 bits each
// colour becomes its nearest entry of palette (first on a tie; the standard palette when
// palette is empty), and the image keeps that palette (filled up to 256 entries with black that
// no colour is mapped to). A pixel that is not opaque is blended
// over matte (0x00RRGGBB). False, with *out empty, when the image cannot be made (a side
// above kImageMaxSide, an unsupported depth, no memory).
bool picture_to_image(const Picture& picture, int bpp, const std::vector<uint32_t>& palette, uint32_t matte,
                      platform::Image* out);

// The whole load of an image frame's file: read, decode and convert, every report line put
// in the diagnostic list. False when no image was made.
bool image_load(const std::string& path, int bpp, const std::vector<uint32_t>& palette, uint32_t matte,
                platform::Image* out);

}  // namespace runner
