// libFuzzer harness: the BMP reader over arbitrary bytes, each picture it accepts converted to
// every display depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/image.h"
#include "runner/present/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);
    runner::Picture picture;
    runner::PictureReport report;
    const bool ok = runner::decode_bmp(bytes.get(), size, "f.bmp", &picture, &report);
    if (ok != report.empty()) abort();  // a refusal says why; a BMP load has no warnings
    if (!ok) {
        if (!picture.pixels.empty()) abort();
        return 0;
    }
    if (picture.width < 1 || picture.height < 1 || picture.width > platform::kImageMaxSide ||
        picture.height > platform::kImageMaxSide ||
        picture.pixels.size() != size_t(picture.width) * size_t(picture.height))
        abort();
    // A picture needs its pixels in the file: no more than 32 of them a byte.
    if (picture.pixels.size() > 32 * size_t(size)) abort();
    if (picture.pixels.size() <= 65536) {
        for (int bpp : {8, 16, 24, 32}) {
            platform::Image image;
            if (!runner::picture_to_image(picture, bpp, {}, 0, &image)) abort();
        }
    }
    return 0;
}
