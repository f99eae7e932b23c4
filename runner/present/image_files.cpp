// Picture files: the BMP reader, the JPEG and PNG decoders and the conversion to the
// display's format (see image_files.h).
#include "runner/present/image_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <png.h>

#include "core/format.h"
#include "platform/platform.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

using core::format_text;

// Callers may pass a null report when they want only the result; the line is then dropped.
void add(PictureReport* report, std::string line) {
    if (report) report->push_back(std::move(line));
}

// Makes the picture's pixel buffer; false when the memory cannot be had.
bool picture_alloc(Picture* p, int width, int height) {
    // The exception is caught here so that callers see a plain false and can release their decoder
    // first; jpeg_run and decode_png both still hold one when they call this.
    try {
        p->pixels.assign(size_t(width) * size_t(height), 0);
    } catch (const std::bad_alloc&) {
        *p = Picture{};
        return false;
    }
    p->width = width;
    p->height = height;
    // Pictures count as opaque until a decoder finds otherwise; of the three, only decode_png
    // does.
    p->has_alpha = false;
    return true;
}

// ---- BMP ----

inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
// Put together byte by byte, so neither the alignment of the file data nor the byte order of the
// machine matters.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;
constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 40;

// One colour channel of a BI_BITFIELDS (or 16-bit BI_RGB) pixel: its bits, scaled to 0..255.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;  // the largest value of the masked bits, shifted down
    std::vector<uint8_t> scale;  // value -> 0..255 when max is small enough for a table

    // Mask 0x07E0 gives shift 5 and max 63; the value 32 then becomes (32 * 255 + 31) / 63 = 130.
    // Adding max / 2 rounds to the nearest, and max itself maps to exactly 255.
    void set(uint32_t m) {
        mask = m;
        shift = 0;
        max = 0;
        scale.clear();
        // An empty mask leaves max at 0, for which of() returns 0. Without this return the search
        // below would find no set bit and shift past the word.
        if (m == 0) return;
        while (!((m >> shift) & 1)) ++shift;
        max = m >> shift;
        // The table holds at most 65536 entries; wider channels are scaled pixel by pixel in of().
        if (max <= 0xFFFF) {
            scale.resize(size_t(max) + 1);
            for (uint32_t v = 0; v <= max; ++v) scale[v] = uint8_t((uint64_t(v) * 255 + max / 2) / max);
        }
    }
    uint32_t of(uint32_t pixel) const {
        if (max == 0) return 0;
        // The mask keeps v at or below max, so it is a valid index into the table.
        uint32_t v = (pixel & mask) >> shift;
        if (!scale.empty()) return scale[v];
        // 64 bits are needed, as a 32-bit channel times 255 does not fit in 32.
        return uint32_t((uint64_t(v) * 255 + max / 2) / max);
    }
};

// The refusal of a file the display cannot take: the creation line and the reason.
bool refuse_bmp(PictureReport* report, const std::string& name, std::string reason) {
    add(report, format_text("Bitmap DIB creation failed! %s", name.c_str()));
    add(report, std::move(reason));
    return false;
}

}  // namespace

bool decode_bmp(const uint8_t* d, size_t n, const std::string& name, Picture* out, PictureReport* report) {
    *out = Picture{};
    const char* nm = name.c_str();
    // The file header and the information header's size field.
    if (n < kFileHeader + 4) {
        add(report, format_text("Bitmap File Header Read failed! %s", nm));
        return false;
    }
    const uint64_t bits_offset = le32(d + 10);
    // Kept in 64 bits so that adding this untested size to other offsets cannot wrap round and
    // pass a bounds check.
    const uint64_t header_size = le32(d + 14);
    if (header_size < kInfoHeader) {
        if (header_size == 12)
            return refuse_bmp(report, name,
                              format_text("Bitmap <%s> has an OS/2 header of 12 bytes, not supported", nm));
        add(report, format_text("Bitmap File Header Read failed! %s", nm));
        return false;
    }
    // From here on at least 40 bytes of information header are known to be present, which covers
    // the fields read below up to offset 35.
    if (kFileHeader + header_size > n) {
        add(report, format_text("Bitmap File Header Read failed! %s", nm));
        return false;
    }
    const uint8_t* h = d + kFileHeader;
    const int32_t width = int32_t(le32(h + 4));
    const int32_t height = int32_t(le32(h + 8));
    const uint32_t bpp = le16(h + 14);
    const uint32_t compression = le32(h + 16);
    const uint32_t colours_used = le32(h + 32);

    if (compression == kBiRle8 || compression == kBiRle4)
        return refuse_bmp(report, name,
                          format_text("Bitmap <%s> is RLE compressed, not supported: save it uncompressed", nm));
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return refuse_bmp(report, name,
                          format_text("Bitmap <%s> has %u bits per pixel, not supported (1, 4, 8, 16, 24 or 32)", nm,
                                      bpp));
    // Masks are accepted only at 16 and 32 bits; the other depths must be plain BI_RGB.
    if (compression != kBiRgb && !(compression == kBiBitfields && (bpp == 16 || bpp == 32)))
        return refuse_bmp(report, name,
                          format_text("Bitmap <%s> has compression %u at %u bits per pixel, not supported", nm,
                                      compression, bpp));
    // INT32_MIN is ruled out before std::abs is reached, because its absolute value does not fit
    // an int.
    if (width <= 0 || height == 0 || height == INT32_MIN || width > platform::kImageMaxSide ||
        std::abs(height) > platform::kImageMaxSide)
        return refuse_bmp(report, name, format_text("Bitmap <%s> of %d x %d pixels, not supported", nm, width, height));
    // A negative height means that the file stores the top row first; otherwise the bottom row
    // comes first.
    const bool top_down = height < 0;
    const int rows = std::abs(height);
    // Both sides can be within their limit while the product is too large, so the area has its own
    // bound.
    if (uint64_t(width) * uint64_t(rows) > kPictureMaxPixels) {
        add(report, format_text("Bitmap bits GlobalAlloc failed! %s", nm));
        return false;
    }

    // After the header: the three masks of BI_BITFIELDS when a 40-byte header leaves them out,
    // then the colour table.
    uint64_t pos = kFileHeader + header_size;
    Channel red, green, blue;
    if (compression == kBiBitfields) {
        const uint8_t* m;
        // A header of 52 bytes or more has the masks inside it, at offset 40. With a shorter one
        // they follow the header, and pos moves on by 12 so that the colour table is looked for
        // behind them.
        if (header_size >= kInfoHeader + 12) {
            m = h + kInfoHeader;
        } else {
            if (pos + 12 > n) {
                add(report, format_text("Bitmap File Header Read failed! %s", nm));
                return false;
            }
            m = d + pos;
            pos += 12;
        }
        // A 16-bit pixel has no bits above the low 16, so mask bits there would only falsify the
        // channel's maximum.
        const uint32_t limit = bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        red.set(le32(m) & limit);
        green.set(le32(m + 4) & limit);
        blue.set(le32(m + 8) & limit);
    } else if (bpp == 16) {
        // Without masks, 16-bit pixels have 5 bits each of red, green and blue, with the top bit
        // unused.
        red.set(0x7C00);
        green.set(0x03E0);
        blue.set(0x001F);
    }

    uint32_t palette[256] = {};
    if (bpp <= 8) {
        const uint64_t most = uint64_t(1) << bpp;
        // This bound also keeps the loop below inside the 256 palette entries.
        if (colours_used > most) {
            add(report, format_text("Bitmap File color table Read failed! %s", nm));
            add(report, format_text("Bitmap <%s> has %u colours in its table, at most %u at %u bits per pixel", nm,
                                    colours_used, unsigned(most), bpp));
            return false;
        }
        // A count of 0 stands for a full table: at 4 bits per pixel that is 16 entries, or 64
        // bytes.
        const uint64_t count = colours_used ? colours_used : most;
        if (pos + count * 4 > n) {
            add(report, format_text("Bitmap File color table Read failed! %s", nm));
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            // Entries are stored as blue, green, red and a fourth byte, which is ignored; the
            // alpha is set to 0xFF instead.
            const uint8_t* e = d + pos + i * 4;
            palette[i] = 0xFF000000u | uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
        }
        for (uint64_t i = count; i < 256; ++i) palette[i] = 0xFF000000u;  // indices past the table: black
        pos += count * 4;
    } else {
        pos += uint64_t(colours_used) * 4;  // an optional table of the colours used; not needed
    }

    // The pixels: at the bits offset when it lies after everything above, else right after.
    if (bits_offset >= n) {
        add(report, format_text("Bitmap File bits Read failed! %s", nm));
        return false;
    }
    // An offset that points back into the headers or the colour table is not followed.
    const uint64_t start = bits_offset >= pos ? bits_offset : pos;
    // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, so 16 bytes with one of padding.
    const uint64_t stride = (uint64_t(width) * bpp + 31) / 32 * 4;
    // start > n has to be tested first, as n - start would wrap round in unsigned arithmetic. The
    // last row must be there with its padding too.
    if (start > n || n - start < stride * uint64_t(rows)) {
        add(report, format_text("Bitmap File bits Read failed! %s", nm));
        return false;
    }
    // Allocated only once the file is known to hold all the rows, so a short file claiming a large
    // size costs no memory.
    if (!picture_alloc(out, width, rows)) {
        add(report, format_text("Bitmap bits GlobalAlloc failed! %s", nm));
        return false;
    }

    for (int y = 0; y < rows; ++y) {
        const uint8_t* src = d + start + uint64_t(y) * stride;
        // Whatever the order in the file, the picture ends up with its top row first: in a
        // bottom-up file of 100 rows, row 0 goes to row 99.
        const int to_row = top_down ? y : rows - 1 - y;
        uint32_t* dst = out->pixels.data() + size_t(to_row) * size_t(width);
        switch (bpp) {
            case 1:
                // The leftmost pixel is in the highest bit: x = 10 reads byte 1 and shifts by 7 -
                // 2 = 5.
                for (int x = 0; x < width; ++x) dst[x] = palette[(src[x >> 3] >> (7 - (x & 7))) & 1];
                break;
            case 4:
                // Even x takes the high four bits of the byte, odd x the low four.
                for (int x = 0; x < width; ++x) dst[x] = palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF];
                break;
            case 8:
                for (int x = 0; x < width; ++x) dst[x] = palette[src[x]];
                break;
            case 16:
                for (int x = 0; x < width; ++x) {
                    const uint32_t v = le16(src + 2 * x);
                    dst[x] = 0xFF000000u | red.of(v) << 16 | green.of(v) << 8 | blue.of(v);
                }
                break;
            case 24:
                for (int x = 0; x < width; ++x) {
                    const uint8_t* p = src + 3 * x;
                    dst[x] = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                }
                break;
            case 32:
                if (compression == kBiRgb) {
                    // The top byte of a plain 32-bit pixel is not used as alpha; it is replaced by
                    // 0xFF.
                    for (int x = 0; x < width; ++x) dst[x] = 0xFF000000u | (le32(src + 4 * x) & 0xFFFFFFu);
                } else {
                    for (int x = 0; x < width; ++x) {
                        const uint32_t v = le32(src + 4 * x);
                        dst[x] = 0xFF000000u | red.of(v) << 16 | green.of(v) << 8 | blue.of(v);
                    }
                }
                break;
        }
    }
    return true;
}

// ---- JPEG ----

namespace {

// libjpeg's error manager with a way out: a fatal decoder error jumps back to the decode
// call instead of ending the process, and no message goes to standard error.
struct JpegError {
    // Must stay the first member: jpeg_fail is given a pointer to this manager and casts it to the
    // whole JpegError.
    jpeg_error_mgr mgr;
    // Valid only while jpeg_run is active, since longjmp may not return into a function that has
    // ended.
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
    // libjpeg requires that error_exit does not return. The message is formatted before the jump
    // because the landing code in jpeg_run destroys the decoder.
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->back, 1);
}

// Only the printing is suppressed; libjpeg still counts its warnings in num_warnings, from which
// decode_jpeg reports the corruptions.
void jpeg_quiet(j_common_ptr) {}

enum JpegOutcome { kJpegOk, kJpegCorrupt, kJpegComponents, kJpegTooLarge, kJpegNoMemory };

// The decode itself, in a frame that holds no object with a destructor: a longjmp out of
// libjpeg lands here (objects that must be cleaned up live in the caller).
JpegOutcome jpeg_run(const uint8_t* data, size_t size, jpeg_decompress_struct* cinfo, JpegError* err, Picture* out,
                     int* components, int* warnings) {
    // jpeg_std_error fills in every handler, so the two replacements have to come after it, and
    // all of this before the decoder is created, which can itself fail.
    cinfo->err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_fail;
    err->mgr.output_message = jpeg_quiet;
    // Stays empty when the decode is refused below without an error from libjpeg, so decode_jpeg
    // can print it in any case.
    err->message[0] = 0;
    // Gives 0 when first called and 1 when jpeg_fail jumps back. The picture may be partly filled
    // by then; decode_jpeg clears it.
    if (setjmp(err->back)) {
        *warnings = int(err->mgr.num_warnings);
        jpeg_destroy_decompress(cinfo);
        return kJpegCorrupt;
    }
    jpeg_create_decompress(cinfo);
    // The decoder reads straight from the caller's buffer, which must stay in place until the
    // decode is over.
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    // Greyscale files with 1 component and CMYK files with 4 are refused here; the count goes back
    // to the caller for its message.
    if (cinfo->num_components != 3) {
        *components = cinfo->num_components;
        jpeg_destroy_decompress(cinfo);
        return kJpegComponents;
    }
    const uint64_t w = cinfo->image_width, h = cinfo->image_height;
    // Checked on the header alone, before the decoder starts and before the picture is allocated.
    if (w == 0 || h == 0 || w > uint64_t(platform::kImageMaxSide) || h > uint64_t(platform::kImageMaxSide) ||
        w * h > kPictureMaxPixels) {
        jpeg_destroy_decompress(cinfo);
        return kJpegTooLarge;
    }
    // Decoded straight into the picture's words: blue, green, red, alpha bytes.
    cinfo->out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(cinfo);
    // The loop below hands out rows of w words, so any other width or pixel size would write past
    // them.
    if (cinfo->output_width != w || cinfo->output_height != h || cinfo->output_components != 4) {
        jpeg_destroy_decompress(cinfo);
        return kJpegCorrupt;
    }
    if (!picture_alloc(out, int(w), int(h))) {
        jpeg_destroy_decompress(cinfo);
        return kJpegNoMemory;
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(out->pixels.data() + size_t(cinfo->output_scanline) * size_t(w));
        // libjpeg advances output_scanline itself. If the loop is left early,
        // jpeg_finish_decompress raises an error over the missing rows, and the result is
        // kJpegCorrupt.
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;  // a suspended source: nothing more comes
    }
    jpeg_finish_decompress(cinfo);
    *warnings = int(err->mgr.num_warnings);
    jpeg_destroy_decompress(cinfo);
    return kJpegOk;
}

}  // namespace

bool decode_jpeg(const uint8_t* data, size_t size, const std::string& name, Picture* out, PictureReport* report) {
    *out = Picture{};
    const char* nm = name.c_str();
    static const uint8_t kEmpty[2] = {0, 0};
    // The decoder and its error manager live here, in the caller's frame, and so keep their
    // contents when jpeg_run is re-entered by the jump.
    jpeg_decompress_struct cinfo;
    JpegError err;
    int components = 0, warnings = 0;
    // unsigned long has 32 bits on some systems, and jpeg_run casts the size to it.
    if (size > ULONG_MAX) size = ULONG_MAX;
    // Empty input may come with a null pointer, so a dummy buffer takes its place. The size stays
    // 0, which libjpeg treats as an error, and the file is reported as failed.
    JpegOutcome r = jpeg_run(size ? data : kEmpty, size, &cinfo, &err, out, &components, &warnings);
    switch (r) {
        case kJpegOk:
            // Warnings do not fail the decode: the picture is kept and the caller gets a line
            // about the damage.
            if (warnings > 0) add(report, format_text("JPEG <%s> had %d data corruptions", nm, warnings));
            // Little-endian words: the fourth byte, the alpha, is already 0xFF.
            return true;
        case kJpegCorrupt: add(report, format_text("JPEG <%s> decopression failed! %s", nm, err.message)); break;
        case kJpegComponents:
            add(report, format_text("JPEG color components not 3 (%d instead)! %s", components, nm));
            break;
        // An image over the limits and a failed allocation share one message.
        case kJpegTooLarge:
        case kJpegNoMemory: add(report, format_text("JPEG Bitmap bits GlobalAlloc failed! %s", nm)); break;
    }
    *out = Picture{};
    return false;
}

// ---- PNG ----

bool decode_png(const uint8_t* data, size_t size, const std::string& name, Picture* out, PictureReport* report) {
    *out = Picture{};
    const char* nm = name.c_str();
    png_image png;
    // libpng's simplified interface expects a zeroed structure with the version set before the
    // first call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    // Reads only as far as the header; the size is judged before the pixels are decoded.
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        add(report, format_text("PNG <%s> decoding failed! %s", nm, png.message));
        png_image_free(&png);
        return false;
    }
    const uint64_t w = png.width, h = png.height;
    if (w == 0 || h == 0 || w > uint64_t(platform::kImageMaxSide) || h > uint64_t(platform::kImageMaxSide) ||
        w * h > kPictureMaxPixels) {
        add(report, format_text("PNG <%s> of %u x %u pixels is too large", nm, unsigned(w), unsigned(h)));
        png_image_free(&png);
        return false;
    }
    // Has to be read before the next line replaces the file's format with the wanted one.
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // In memory the bytes are blue, green, red, alpha, which on a little-endian machine is the
    // word 0xAARRGGBB used throughout.
    png.format = PNG_FORMAT_BGRA;
    if (!picture_alloc(out, int(w), int(h))) {
        add(report, format_text("PNG <%s> of %u x %u pixels is too large", nm, unsigned(w), unsigned(h)));
        png_image_free(&png);
        return false;
    }
    // No background is passed, as the alpha channel is kept; it is applied over the matte later,
    // in picture_to_image.
    if (!png_image_finish_read(&png, nullptr, out->pixels.data(), png_int_32(w * 4), nullptr)) {
        add(report, format_text("PNG <%s> decoding failed! %s", nm, png.message));
        png_image_free(&png);
        *out = Picture{};
        return false;
    }
    png_image_free(&png);
    // An alpha channel that is 0xFF everywhere does not count. A word below 0xFF000000 has an
    // alpha under 255, and one such pixel is enough.
    if (alpha)
        out->has_alpha = std::any_of(out->pixels.begin(), out->pixels.end(), [](uint32_t p) { return p < 0xFF000000u; });
    return true;
}

// ---- Files ----

PictureFormat picture_format_of(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    const size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "set.png/face" has no extension and is
    // taken as BMP.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return PictureFormat::Bmp;
    std::string ext = name.substr(dot + 1);
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg") return PictureFormat::Jpeg;
    if (ext == "png") return PictureFormat::Png;
    return PictureFormat::Bmp;
}

bool decode_picture(PictureFormat format, const uint8_t* data, size_t size, const std::string& name, Picture* out,
                    PictureReport* report) {
    switch (format) {
        case PictureFormat::Jpeg: return decode_jpeg(data, size, name, out, report);
        case PictureFormat::Png: return decode_png(data, size, name, out, report);
        case PictureFormat::Bmp: break;
    }
    return decode_bmp(data, size, name, out, report);
}

bool read_picture_file(const std::string& path, Picture* out, PictureReport* report) {
    *out = Picture{};
    // Decided by the name alone: a PNG called face.bmp goes to the BMP reader and fails there.
    const PictureFormat format = picture_format_of(path);
    const char* nm = path.c_str();
    std::string bytes;
    const int rc = platform::read_file(platform::files(), path, &bytes, kPictureFileMax);
    if (rc != 0) {
        // Files over the size limit and a lack of memory are told apart from files that cannot be
        // opened, so the message fits the cause.
        const bool memory = rc == EFBIG || rc == ENOMEM;
        switch (format) {
            case PictureFormat::Bmp:
                add(report, memory ? format_text("Bitmap bits GlobalAlloc failed! %s", nm)
                                   : format_text("Bitmap File Open failed! %s", nm));
                break;
            case PictureFormat::Jpeg:
                add(report, memory ? format_text("JPEG Bitmap bits GlobalAlloc failed! %s", nm)
                                   : format_text("JPEG File Open failed! %s", nm));
                break;
            case PictureFormat::Png:
                add(report, memory ? format_text("PNG <%s> is too large", nm) : format_text("PNG File Open failed! %s", nm));
                break;
        }
        return false;
    }
    return decode_picture(format, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path, out, report);
}

// ---- Conversion ----

namespace {

// A colour with its alpha applied over the matte, as 0x00RRGGBB.
inline uint32_t opaque(uint32_t p, uint32_t matte) {
    const uint32_t a = p >> 24;
    // The two ends are settled without arithmetic; full opacity is the usual case.
    if (a == 0xFF) return p & 0xFFFFFFu;
    if (a == 0) return matte & 0xFFFFFFu;
    uint32_t c = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t s = (p >> shift) & 0xFF, m = (matte >> shift) & 0xFF;
        // Each channel is mixed with rounding: 200 at alpha 128 over a matte of 100 gives (25600 +
        // 12700 + 127) / 255 = 150.
        c |= ((s * a + m * (255 - a) + 127) / 255) << shift;
    }
    return c;
}

inline uint32_t distance(uint32_t a, uint32_t b) {
    const int dr = int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF);
    const int dg = int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF);
    const int db = int(a & 0xFF) - int(b & 0xFF);
    // The root is left out, as it would not change the order. The largest value, 3 * 255 * 255 =
    // 195075, fits easily.
    return uint32_t(dr * dr + dg * dg + db * db);
}

// Nearest palette entries (first on a tie), as image_pixel_of finds them, but fast enough for
// a photograph: the colour cube is cut into 16 x 16 x 16 cells, and each cell keeps the
// entries that can be nearest to some colour inside it (those whose least distance to the
// cell is not above the least of the entries' greatest distances), in index order. The colours
// met last are remembered as well.
class NearestEntry {
public:
    // Compares every entry with all 4096 cells, so it is costly and meant to be built once per
    // picture, not per row or pixel.
    explicit NearestEntry(const std::vector<uint32_t>& palette) {
        // Candidates are stored as bytes, so indices must stay below 256.
        const size_t n = std::min<size_t>(palette.size(), 256);
        entries_.assign(palette.begin(), palette.begin() + std::ptrdiff_t(n));
        // Marks the cache as empty: no colour with a clear top byte equals this key. of() must
        // therefore be given colours as 0x00RRGGBB.
        std::fill(std::begin(keys_), std::end(keys_), 0xFFFFFFFFu);
        // The one extra element lets the last cell find its end at first_[cell + 1] like the
        // others.
        first_.resize(kCells + 1);
        std::vector<uint32_t> least(n);
        for (uint32_t cell = 0; cell < kCells; ++cell) {
            first_[cell] = uint32_t(candidates_.size());
            // The cell number is the high four bits of red, green and blue: cell 0x3A7 covers red
            // 48 to 63, green 160 to 175 and blue 112 to 127.
            const int lo[3] = {int(cell >> 8) * 16, int(cell >> 4 & 15) * 16, int(cell & 15) * 16};
            uint32_t bound = UINT32_MAX;
            for (size_t i = 0; i < n; ++i) {
                const int v[3] = {int(entries_[i] >> 16 & 0xFF), int(entries_[i] >> 8 & 0xFF), int(entries_[i] & 0xFF)};
                uint32_t dmin = 0, dmax = 0;
                for (int c = 0; c < 3; ++c) {
                    const int below = lo[c] - v[c], above = v[c] - (lo[c] + 15);
                    // The gap to the cell on this axis, 0 when the entry lies within it. For the
                    // range 48 to 63 and a value of 100, the nearest gap is 37 and the farthest
                    // 52.
                    const int in = below > 0 ? below : above > 0 ? above : 0;
                    const int far = std::max(std::abs(v[c] - lo[c]), std::abs(v[c] - (lo[c] + 15)));
                    dmin += uint32_t(in * in);
                    dmax += uint32_t(far * far);
                }
                least[i] = dmin;
                // Some entry is no farther than bound from every colour in the cell, so an entry
                // whose least distance is above it cannot win. One exactly at the bound is kept,
                // which preserves ties.
                bound = std::min(bound, dmax);
            }
            for (size_t i = 0; i < n; ++i)
                if (least[i] <= bound) candidates_.push_back(uint8_t(i));
        }
        first_[kCells] = uint32_t(candidates_.size());
    }

    uint8_t of(uint32_t colour) {
        // The top 12 bits of the product pick one of 4096 places. Colours that share a place
        // simply replace each other, so kCache must stay a power of two for the mask.
        const uint32_t slot = ((colour * 2654435761u) >> 20) & (kCache - 1);
        if (keys_[slot] == colour) return values_[slot];
        // Must number the cells as the constructor does: 0x3FA27C gives 0x300 | 0xA0 | 0x7 =
        // 0x3A7.
        const uint32_t cell = (colour >> 12 & 0xF00) | (colour >> 8 & 0xF0) | (colour >> 4 & 0xF);
        uint32_t best = 0, best_d = UINT32_MAX;
        for (uint32_t k = first_[cell]; k < first_[cell + 1]; ++k) {
            const uint32_t i = candidates_[k];
            const uint32_t d = distance(colour, entries_[i]);
            // Strictly less, with candidates in index order, so the lowest index wins a tie.
            if (d < best_d) {
                best_d = d;
                best = i;
                if (d == 0) break;
            }
        }
        keys_[slot] = colour;
        values_[slot] = uint8_t(best);
        return uint8_t(best);
    }

private:
    static constexpr uint32_t kCells = 4096;
    static constexpr uint32_t kCache = 4096;
    std::vector<uint32_t> entries_;
    std::vector<uint32_t> first_;     // the cell's candidates start here
    std::vector<uint8_t> candidates_;
    // Together with the values this is 20 KB inside the object, which picture_to_image keeps on
    // the heap.
    uint32_t keys_[kCache];
    uint8_t values_[kCache];
};

}  // namespace

bool picture_to_image(const Picture& pic, int bpp, const std::vector<uint32_t>& palette, uint32_t matte,
                      platform::Image* out) {
    // Checks that the pixel count matches the size, since the loops below index by width and
    // height alone.
    if (pic.width < 1 || pic.height < 1 || pic.pixels.size() != size_t(pic.width) * size_t(pic.height) ||
        !platform::image_create(out, pic.width, pic.height, bpp))
        return false;
    if (bpp == 8 && !palette.empty()) {
        out->palette = palette;
        // Unused places are filled with black so that the image has a full table of 256.
        out->palette.resize(256, 0);
    }
    const bool alpha = pic.has_alpha;
    const int w = pic.width;
    std::unique_ptr<NearestEntry> nearest;
    if (bpp == 8) {
        try {
            // Only the given entries: the padding up to 256 is no colour to choose.
            nearest = std::make_unique<NearestEntry>(palette.empty() ? out->palette : palette);
        } catch (const std::bad_alloc&) {
            // The image already exists at this point and must not be left behind in a failed
            // conversion.
            platform::image_free(out);
            return false;
        }
    }
    for (int y = 0; y < pic.height; ++y) {
        const uint32_t* src = pic.pixels.data() + size_t(y) * size_t(w);
        uint8_t* dst = platform::image_row(*out, y);
        switch (bpp) {
            case 32:
                if (!alpha) {
                    for (int x = 0; x < w; ++x) {
                        const uint32_t c = src[x] & 0xFFFFFFu;
                        // memcpy stores the word without requiring the destination to be aligned.
                        std::memcpy(dst + 4 * x, &c, 4);
                    }
                } else {
                    for (int x = 0; x < w; ++x) {
                        const uint32_t c = opaque(src[x], matte);
                        std::memcpy(dst + 4 * x, &c, 4);
                    }
                }
                break;
            case 24:
                for (int x = 0; x < w; ++x) {
                    const uint32_t c = alpha ? opaque(src[x], matte) : src[x];
                    // The bytes go out as blue, green, red. When the picture is opaque, the alpha
                    // still in the word's top byte is not written.
                    dst[3 * x] = uint8_t(c);
                    dst[3 * x + 1] = uint8_t(c >> 8);
                    dst[3 * x + 2] = uint8_t(c >> 16);
                }
                break;
            case 16:
                for (int x = 0; x < w; ++x) {
                    const uint32_t c = alpha ? opaque(src[x], matte) : src[x];
                    // Keeps the top 5, 6 and 5 bits: 0xFF8040 becomes 31, 32 and 8, packed as
                    // 0xFC08. The masks also remove the alpha byte.
                    const uint32_t v = ((c >> 19) & 0x1F) << 11 | ((c >> 10) & 0x3F) << 5 | ((c >> 3) & 0x1F);
                    dst[2 * x] = uint8_t(v);
                    dst[2 * x + 1] = uint8_t(v >> 8);
                }
                break;
            case 8:
                // opaque is called even for pictures without alpha, because it clears the top
                // byte, as the cache of NearestEntry needs.
                for (int x = 0; x < w; ++x) dst[x] = nearest->of(opaque(src[x], matte));
                break;
        }
    }
    return true;
}

bool image_load(const std::string& path, int bpp, const std::vector<uint32_t>& palette, uint32_t matte,
                platform::Image* out) {
    Picture pic;
    PictureReport report;
    bool ok = read_picture_file(path, &pic, &report);
    // Printed before the result is looked at, as a successful read can leave lines too, such as
    // the JPEG corruption count.
    for (const std::string& line : report) diag_print("%s", line.c_str());
    if (!ok) return false;
    if (!picture_to_image(pic, bpp, palette, matte, out)) {
        const char* nm = path.c_str();
        // A failed conversion adds nothing to the report, so the message is chosen here, by the
        // same rule on the name that picked the decoder.
        switch (picture_format_of(path)) {
            case PictureFormat::Bmp: diag_print("Bitmap DIB creation failed! %s", nm); break;
            case PictureFormat::Jpeg: diag_print("JPEG Bitmap DIB creation failed! %s", nm); break;
            case PictureFormat::Png: diag_print("PNG <%s> could not be converted for the display", nm); break;
        }
        return false;
    }
    return true;
}

}  // namespace runner
