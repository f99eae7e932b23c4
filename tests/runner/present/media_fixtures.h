// Media files made in the tests: BMPs written byte by byte, JPEGs and PNGs encoded with their
// libraries, WAV files put together chunk by chunk.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace media_test {

inline void put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
inline void set32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// ---- BMP ----

struct BmpSpec {
    int width = 4;
    int height = 4;  // negative: rows stored top-down
    int bpp = 24;
    uint32_t compression = 0;
    uint32_t header_size = 40;
    std::vector<uint32_t> palette;  // 0x00RRGGBB, written as the colour table
    int64_t colours_used = -1;      // -1: the palette's size when it is short of 2^bpp, else 0
    std::vector<uint32_t> masks;    // BI_BITFIELDS red, green, blue
    uint32_t gap = 0;               // bytes between the colour table and the pixels
    int64_t bits_offset = -1;       // -1: where the pixels are
    int64_t file_size_field = -1;   // -1: the file's size
    // The stored value of the pixel at (x, y), y from the top: a palette index at 1 to 8 bits,
    // the packed pixel (little-endian) at 16 to 32.
    std::function<uint32_t(int, int)> value = [](int x, int y) { return uint32_t(x * 37 + y * 101) & 0xFFFFFF; };
};

inline uint64_t bmp_stride(int width, int bpp) { return (uint64_t(width) * bpp + 31) / 32 * 4; }

inline std::string make_bmp(const BmpSpec& b) {
    const int rows = b.height < 0 ? -b.height : b.height;
    const bool masks_outside = b.compression == 3 && b.header_size == 40;
    std::string header;
    put32(header, b.header_size);
    put32(header, uint32_t(b.width));
    put32(header, uint32_t(b.height));
    put16(header, 1);
    put16(header, uint32_t(b.bpp));
    put32(header, b.compression);
    put32(header, b.width > 0 ? uint32_t(bmp_stride(b.width, b.bpp) * rows) : 0);
    put32(header, 2835);
    put32(header, 2835);
    uint32_t used = 0;
    if (b.colours_used >= 0) used = uint32_t(b.colours_used);
    else if (b.bpp <= 8 && b.palette.size() < (size_t(1) << b.bpp)) used = uint32_t(b.palette.size());
    put32(header, used);
    put32(header, 0);
    if (b.header_size > 40) {
        // V4/V5: the masks first (when given), the rest zero.
        for (size_t i = 0; i < 3; ++i) put32(header, i < b.masks.size() ? b.masks[i] : 0);
        while (header.size() < b.header_size) header.push_back(0);
    }
    if (masks_outside)
        for (uint32_t m : b.masks) put32(header, m);
    for (uint32_t c : b.palette) put32(header, c & 0xFFFFFF);
    header.append(b.gap, '\x55');
    const uint32_t offset = uint32_t(14 + header.size());

    std::string pixels;
    const uint64_t stride = b.width > 0 ? bmp_stride(b.width, b.bpp) : 0;
    for (int r = 0; r < rows && stride > 0; ++r) {
        const int y = b.height < 0 ? r : rows - 1 - r;  // the picture row stored at r
        std::string row(size_t(stride), '\0');
        for (int x = 0; x < b.width; ++x) {
            const uint32_t v = b.value(x, y);
            switch (b.bpp) {
                case 1: row[size_t(x / 8)] = char(uint8_t(row[size_t(x / 8)]) | ((v & 1) << (7 - x % 8))); break;
                case 4: row[size_t(x / 2)] = char(uint8_t(row[size_t(x / 2)]) | ((v & 0xF) << (x % 2 ? 0 : 4))); break;
                default:
                    for (int k = 0; k < b.bpp / 8; ++k) row[size_t(x * (b.bpp / 8) + k)] = char((v >> (8 * k)) & 0xFF);
            }
        }
        pixels += row;
    }
    std::string file = "BM";
    put32(file, 0);
    put32(file, 0);
    put32(file, b.bits_offset >= 0 ? uint32_t(b.bits_offset) : offset);
    file += header;
    file += pixels;
    set32(file, 2, b.file_size_field >= 0 ? uint32_t(b.file_size_field) : uint32_t(file.size()));
    return file;
}

// ---- JPEG ----

// A JPEG of w x h: components 3 (RGB from colour, 0x00RRGGBB), 1 (grey, the colour's low
// byte) or 4 (CMYK, the colour's bytes).
// full_chroma false keeps the library's 2 x 2 chroma subsampling, as cameras write.
inline std::string make_jpeg(int w, int h, int components, const std::function<uint32_t(int, int)>& colour,
                             int quality = 95, bool full_chroma = true) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : components == 1 ? JCS_GRAYSCALE : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (components == 3 && full_chroma) {
        // No chroma subsampling: the colours of small blocks survive.
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * size_t(components));
    while (c.next_scanline < c.image_height) {
        const int y = int(c.next_scanline);
        for (int x = 0; x < w; ++x) {
            const uint32_t v = colour(x, y);
            uint8_t* p = row.data() + size_t(x) * size_t(components);
            if (components == 3) {
                p[0] = uint8_t(v >> 16);
                p[1] = uint8_t(v >> 8);
                p[2] = uint8_t(v);
            } else {
                for (int k = 0; k < components; ++k) p[k] = uint8_t(v >> (8 * k));
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::string s(reinterpret_cast<const char*>(out), size);
    jpeg_destroy_compress(&c);
    free(out);
    return s;
}

// The offset of the first SOF0..SOF2 marker's height field, or 0.
inline size_t jpeg_frame_size_at(const std::string& j) {
    for (size_t i = 2; i + 9 < j.size(); ++i)
        if (uint8_t(j[i]) == 0xFF && uint8_t(j[i + 1]) >= 0xC0 && uint8_t(j[i + 1]) <= 0xC2) return i + 5;
    return 0;
}

// ---- PNG ----

// A PNG of w x h from 0xAARRGGBB words, top row first.
inline std::string make_png(int w, int h, const std::vector<uint32_t>& argb, bool alpha = true) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(w);
    img.height = png_uint_32(h);
    img.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    std::vector<uint8_t> bytes;
    for (uint32_t p : argb) {
        bytes.push_back(uint8_t(p));
        bytes.push_back(uint8_t(p >> 8));
        bytes.push_back(uint8_t(p >> 16));
        if (alpha) bytes.push_back(uint8_t(p >> 24));
    }
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&img, nullptr, &size, 0, bytes.data(), 0, nullptr);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, bytes.data(), 0, nullptr)) out.clear();
    out.resize(size);
    png_image_free(&img);
    return out;
}

// ---- WAV ----

struct Chunk {
    std::string code;
    std::string body;
};

inline std::string chunk(const std::string& code, const std::string& body, bool pad = true) {
    std::string s = code;
    put32(s, uint32_t(body.size()));
    s += body;
    if (pad && (body.size() & 1)) s.push_back('\0');
    return s;
}

inline std::string fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, int64_t block_align = -1,
                            int64_t byte_rate = -1) {
    const uint32_t align = block_align >= 0 ? uint32_t(block_align) : channels * bits / 8;
    std::string s;
    put16(s, tag);
    put16(s, channels);
    put32(s, rate);
    put32(s, byte_rate >= 0 ? uint32_t(byte_rate) : rate * align);
    put16(s, align);
    put16(s, bits);
    return s;
}

struct Cue {
    uint32_t id;
    uint32_t position;
};

inline std::string cue_body(const std::vector<Cue>& cues) {
    std::string s;
    put32(s, uint32_t(cues.size()));
    for (const Cue& c : cues) {
        put32(s, c.id);
        put32(s, c.position);
        s += "data";
        put32(s, 0);
        put32(s, 0);
        put32(s, c.position);
    }
    return s;
}

struct Label {
    uint32_t id;
    std::string text;
};

inline std::string adtl_body(const std::vector<Label>& labels) {
    std::string s = "adtl";
    for (const Label& l : labels) {
        std::string b;
        put32(b, l.id);
        b += l.text;
        b.push_back('\0');
        s += chunk("labl", b);
    }
    return s;
}

// "RIFF", the size (the chunks' bytes + 4 unless given), "WAVE", the chunks as they are.
inline std::string riff(const std::string& chunks, int64_t riff_size = -1) {
    std::string s = "RIFF";
    put32(s, riff_size >= 0 ? uint32_t(riff_size) : uint32_t(chunks.size() + 4));
    s += "WAVE";
    s += chunks;
    return s;
}

// frames sample frames of 16-bit samples counting up from 0 on every channel.
inline std::string pcm16(uint32_t frames, uint32_t channels) {
    std::string s;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) put16(s, i & 0xFFFF);
    return s;
}

}  // namespace media_test
