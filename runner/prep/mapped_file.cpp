/*
 * Reads item files into memory and prepares the one file that later stages run. Loading goes
 * through map_file, which either fills a FileView or logs one line and leaves it empty. mread
 * lends out a single static view, so each successful call needs mread_release before the next.
 * open_rtf_item_file resets the shared document tables, then either fills in plain-text defaults
 * and returns the given path, or streams rtf_convert into a file in the work folder, which
 * therefore has to be set beforehand.
 */
#include "runner/prep/mapped_file.h"

#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file.h"
#include "platform/platform.h"
#include "runner/prep/document_tables.h"
#include "runner/prep/rtf.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// The single slot of mread: busy while a view is outstanding.
struct MreadSlot {
    bool busy = false;
    FileView view;
};

MreadSlot g_mread;
std::string g_work_folder;

// Sizes are kept to 32 bits, as the item files' readers count them.
constexpr uintmax_t kMaxFileSize = UINT32_MAX;

// The RtfOutput callback: target is the File that open_rtf_item_file has open for the whole
// conversion. Files report success as 0, the converter expects true, and false ends the
// conversion.
bool put_file(void* target, const char* data, size_t size) {
    return platform::files().write(*static_cast<platform::File*>(target), data, size) == 0;
}

// The tables an RTF file with the one font {\f0\fswiss Arial;} gets: the font and the empty
// entry after its ';'.
void set_plain_text_tables(DocumentTables& t) {
    FontEntry arial;
    arial.number = 0;
    arial.face = "Arial";
    // The number that the RTF font table reader stores for \fswiss.
    arial.family = 32;
    t.fonts = {arial, FontEntry{}};
    t.colors.clear();
    t.default_font = 0;
    t.default_size = 20;
}

// Valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF) with at least one character
// beyond ASCII.
bool is_utf8_text(const char* p, const char* end) {
    bool beyond_ascii = false;
    while (p < end) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b < 0x80) {
            ++p;
            continue;
        }
        int more;
        uint32_t code;
        // The lead byte gives the count of following bytes and the top bits of the code. C0 and C1
        // could only start overlong ASCII, and F5 upwards would pass U+10FFFF. Example: E2 82 AC
        // starts with code 2, becomes 0x82, then 0x20AC.
        if (b >= 0xC2 && b <= 0xDF) more = 1, code = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) more = 2, code = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4) more = 3, code = b & 0x07;
        else return false;
        // A sequence needs more + 1 bytes, so one cut off by the end of the file makes the whole
        // text count as not UTF-8.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            unsigned char n = static_cast<unsigned char>(p[i]);
            if ((n & 0xC0) != 0x80) return false;
            code = (code << 6) | (n & 0x3F);
        }
        // Two-byte forms need no length check, since C2 already gives at least 0x80. E0 80 80
        // fails as 0 < 0x800, F4 90 80 80 as 0x110000.
        if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        beyond_ascii = true;
        p += more + 1;
    }
    return beyond_ascii;
}

}  // namespace

bool map_file(const std::string& path, FileView& view) {
    // Emptied first, so the early returns below cannot leave the bytes of a previous file in view.
    unmap_file(view);
    platform::Files& files = platform::files();
    platform::FileInfo info;
    const int found = files.info(path, &info);
    if (found == 0 && info.kind == platform::FileKind::Other) {
        // A pipe or a device could block the open or the read for ever.
        diag_print("Cannot open file <%s>: it is not a regular file (a pipe or a device?)", path.c_str());
        return false;
    }
    if (found != 0 || info.kind != platform::FileKind::Regular) {
        diag_print("Cannot open file <%s>", path.c_str());
        return false;
    }
    const int err = platform::read_file(files, path, &view.bytes, kMaxFileSize);
    if (err == ENOENT || err == EACCES || err == EISDIR || err == EINVAL) {
        unmap_file(view);
        diag_print("Cannot open file <%s>", path.c_str());
        return false;
    }
    // No unmap is needed here: the bytes are already empty, which is also how held() tells that
    // there is no file.
    if (err == 0 && view.bytes.empty()) {  // nothing to view
        diag_print("Cannot create file mapping object");
        return false;
    }
    if (err != 0) {  // EFBIG, ENOMEM or a read error
        unmap_file(view);
        diag_print("Cannot Map file <%s>, maybe too large", path.c_str());
        return false;
    }
    return true;
}

// Swapping with a temporary frees the memory at once; clear() would keep the capacity.
void unmap_file(FileView& view) { std::string().swap(view.bytes); }

const char* mread(const std::string& path, size_t& size) {
    if (g_mread.busy) {
        diag_print("Previous mread() not completed");
        return nullptr;
    }
    if (!map_file(path, g_mread.view)) return nullptr;
    // Set only after a successful read, so a failed mread leaves the slot free and needs no
    // release.
    g_mread.busy = true;
    size = g_mread.view.size();
    return g_mread.view.start();
}

// The pointer is ignored, as there is only one view it could mean.
void mread_release(const char*) {
    if (!g_mread.busy) return;
    unmap_file(g_mread.view);
    g_mread.busy = false;
}

void set_work_folder(const std::string& folder) { g_work_folder = folder; }

const std::string& work_folder() { return g_work_folder; }

std::string work_file_path(const std::string& name) {
    if (g_work_folder.empty()) return name;
    // By the rules of the path operator, an absolute name replaces the folder instead of being
    // appended.
    return (std::filesystem::path(g_work_folder) / name).string();
}

std::string open_rtf_item_file(const std::string& path) {
    FileView view;
    if (!map_file(path, view)) return {};

    DocumentTables& t = document_tables();
    t.fonts.clear();
    t.colors.clear();
    // -1 means not yet known: the converter stores the first \f and \fs it meets in document text
    // as the defaults.
    t.default_font = -1;
    t.default_size = -1;
    t.utf8_text = false;

    // The size is tested first because the view has no terminating NUL and may be shorter than
    // five bytes.
    if (view.size() < 5 || memcmp(view.start(), "{\\rtf", 5) != 0) {
        diag_print("<%s> is not an RTF file, first chars are not \"{\\rtf\"", path.c_str());
        set_plain_text_tables(t);
        if (is_utf8_text(view.start(), view.end())) {
            t.utf8_text = true;
            diag_print("<%s> is read as UTF-8 text", path.c_str());
        }
        return path;
    }

    // The input is wholly in memory, so the output may even replace the file being read.
    std::string out_path = work_file_path("rtfparsed.itm");
    platform::File out;
    if (platform::files().open(out_path, platform::FileMode::Write, &out) != 0) {
        diag_print("cannot open <%s> rtf parsed output file", out_path.c_str());
        return {};
    }
    RtfOutput sink;
    sink.put = put_file;
    sink.target = &out;
    // The + 1 steps over the opening brace, since the converter starts just inside the outermost
    // group.
    bool ok = rtf_convert(view.start() + 1, view.end(), sink, t, rtf_ignore_unknown());
    // The close runs whatever the conversion gave; ok only keeps a second message from following
    // the converter's own.
    if (platform::files().close(&out) != 0 && ok) {
        diag_print("Error closing <%s> rtf parsed output file", out_path.c_str());
        ok = false;
    }
    if (t.default_font == -1) t.default_font = 0;
    if (t.default_size == -1) t.default_size = 20;
    return ok ? out_path : std::string();
}

}  // namespace runner
