// libFuzzer harness: the JPEG decoder over arbitrary bytes; a decoder error must come back as
// a refusal, never end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/image.h"
#include "runner/present/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);
    runner::Picture picture;
    runner::PictureReport report;
    const bool ok = runner::decode_jpeg(bytes.get(), size, "f.jpg", &picture, &report);
    if (!ok) {
        if (report.size() != 1 || !picture.pixels.empty()) abort();
        return 0;
    }
    if (report.size() > 1) abort();  // at most the data corruptions line
    if (picture.width < 1 || picture.height < 1 ||
        picture.pixels.size() != size_t(picture.width) * size_t(picture.height) ||
        picture.pixels.size() > runner::kPictureMaxPixels)
        abort();
    if (picture.pixels.size() <= 65536) {
        platform::Image image;
        if (!runner::picture_to_image(picture, 16, {}, 0, &image)) abort();
    }
    return 0;
}
