// Whole-file views of item files: the RTF entry of every job, the single-slot reader of the
// scramblers, and the job's own view of the file it runs. A file is read wholly into memory,
// so a working file written later (even over the same name) never changes a view.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace runner {

// A file's bytes, read-only for its users; not NUL-terminated: read [start(), end()).
// Never empty while it holds a file (an empty file cannot be viewed).
struct FileView {
    std::string bytes;

    FileView() = default;
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    FileView(FileView&&) = default;
    FileView& operator=(FileView&&) = default;

    bool held() const { return !bytes.empty(); }
    const char* start() const { return bytes.data(); }
    const char* end() const { return bytes.data() + bytes.size(); }
    size_t size() const { return bytes.size(); }
};

// Reads the whole file into view (replacing what it held). On failure one diagnostic line
// ("Cannot open file <%s>", with a reason for a pipe or device, which is never opened;
// "Cannot create file mapping object" for an empty or unreadable kind of file, "Cannot Map
// file <%s>, maybe too large") and view is left empty.
bool map_file(const std::string& path, FileView& view);
// Frees the view; nothing happens when it holds nothing.
void unmap_file(FileView& view);

// The single-slot reader: the file's first byte and its size, or null with a diagnostic line.
// A second call before mread_release gives "Previous mread() not completed" and leaves the
// outstanding view valid.
const char* mread(const std::string& path, size_t& size);
// Frees the slot's view; a release while the slot is free does nothing.
void mread_release(const char* view = nullptr);

// The folder where working files ("rtfparsed.itm", "scrambled.itm", ...) are written.
// Empty (the start-up value) means the current folder.
void set_work_folder(const std::string& folder);
const std::string& work_folder();
// name inside the work folder (name itself when the folder is the current one).
std::string work_file_path(const std::string& name);

// The first step of every job: reads the item file, resets the font and colour tables and
// the default font and size, and converts an RTF file into "rtfparsed.itm" in the work
// folder. Returns the path of the file the later stages read: the converted file, or the
// given path when the file is not RTF; empty on failure (the message is in the diagnostic
// list). Unsupported control words in quoted text are dropped when rtf_ignore_unknown() is
// set. A plain-text file gets the font table of a one-font RTF file (font 0, "Arial")
// and the default font 0, size 20, so that its text frames have a font; when it is valid
// UTF-8 with characters beyond ASCII, its quoted text is read as UTF-8 (utf8_text, with a
// note in the diagnostic list).
std::string open_rtf_item_file(const std::string& path);

}  // namespace runner
