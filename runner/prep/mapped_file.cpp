#include "runner/prep/mapped_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "runner/prep/document_tables.h"
#include "runner/prep/rtf.h"
#include "runner/shell/diag.h"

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

bool put_file(void* target, const char* data, size_t size) {
    return fwrite(data, 1, size, static_cast<FILE*>(target)) == size;
}

// The tables an RTF file with the one font {\f0\fswiss Arial;} gets: the font and the empty
// entry after its ';'.
void set_plain_text_tables(DocumentTables& t) {
    FontEntry arial;
    arial.number = 0;
    arial.face = "Arial";
    arial.family = 32;
    t.fonts = {arial, FontEntry{}};
    t.colors.clear();
    t.default_font = 0;
    t.default_size = 20;
}

}  // namespace

bool map_file(const std::string& path, FileView& view) {
    unmap_file(view);
    std::error_code ec;
    FILE* f = std::filesystem::is_directory(path, ec) ? nullptr : fopen(path.c_str(), "rb");
    if (!f) {
        diag_print("Cannot open file <%s>", path.c_str());
        return false;
    }
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) {  // empty, or not a plain file: nothing to view
        fclose(f);
        diag_print("Cannot create file mapping object");
        return false;
    }
    bool ok = size <= kMaxFileSize;
    if (ok) {
        try {
            view.bytes.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    ok = ok && fread(view.bytes.data(), 1, view.bytes.size(), f) == view.bytes.size();
    fclose(f);
    if (!ok) {
        unmap_file(view);
        diag_print("Cannot Map file <%s>, maybe too large", path.c_str());
        return false;
    }
    return true;
}

void unmap_file(FileView& view) { std::vector<char>().swap(view.bytes); }

const char* mread(const std::string& path, size_t& size) {
    if (g_mread.busy) {
        diag_print("Previous mread() not completed");
        return nullptr;
    }
    if (!map_file(path, g_mread.view)) return nullptr;
    g_mread.busy = true;
    size = g_mread.view.size();
    return g_mread.view.start();
}

void mread_release(const char*) {
    if (!g_mread.busy) return;
    unmap_file(g_mread.view);
    g_mread.busy = false;
}

void set_work_folder(const std::string& folder) { g_work_folder = folder; }

const std::string& work_folder() { return g_work_folder; }

std::string work_file_path(const std::string& name) {
    if (g_work_folder.empty()) return name;
    return (std::filesystem::path(g_work_folder) / name).string();
}

std::string open_rtf_item_file(const std::string& path) {
    FileView view;
    if (!map_file(path, view)) return {};

    DocumentTables& t = document_tables();
    t.fonts.clear();
    t.colors.clear();
    t.default_font = -1;
    t.default_size = -1;

    if (view.size() < 5 || memcmp(view.start(), "{\\rtf", 5) != 0) {
        diag_print("<%s> is not an RTF file, first chars are not \"{\\rtf\"", path.c_str());
        set_plain_text_tables(t);
        return path;
    }

    // The input is wholly in memory, so the output may even replace the file being read.
    std::string out_path = work_file_path("rtfparsed.itm");
    FILE* out = fopen(out_path.c_str(), "wb");
    if (!out) {
        diag_print("cannot open <%s> rtf parsed output file", out_path.c_str());
        return {};
    }
    RtfOutput sink;
    sink.put = put_file;
    sink.target = out;
    bool ok = rtf_convert(view.start() + 1, view.end(), sink, t, rtf_ignore_unknown());
    if (fclose(out) != 0 && ok) {
        diag_print("Error closing <%s> rtf parsed output file", out_path.c_str());
        ok = false;
    }
    if (t.default_font == -1) t.default_font = 0;
    if (t.default_size == -1) t.default_size = 20;
    return ok ? out_path : std::string();
}

}  // namespace runner
