// The file selection panel (Browse) of both programs: a modal window of its own over the
// folders of the disk (through the platform's file service), folders first, filtered by type.
// The chosen file's folder becomes the current folder, where the programs then write their
// working files.
//
//     core::FileSelectRequest r;
//     r.title = "Select Item File";
//     r.filters = {{"RTF Item Files", "*.rtf"}, {"Item Files", "*.itm"}, {"All Files", "*.*"}};
//     r.default_ext = "itm";
//     r.start = text of the item file box;
//     std::string path;
//     if (core::file_select(r, &path) == core::FileSelectResult::Chosen) ...
#pragma once
#include <string>
#include <vector>

namespace core {

inline constexpr int kFileSelectDialog = 30;  // its template
inline constexpr int kFileSelectFolder = 301, kFileSelectList = 302, kFileSelectName = 303,
                     kFileSelectType = 304, kFileSelectMessage = 305;

struct FileFilter {
    std::string name;     // "RTF Item Files"
    std::string pattern;  // "*.rtf"; several as "*.rtf;*.doc"; "*.*" or "*" for all
};

struct FileSelectRequest {
    std::string title;
    std::vector<FileFilter> filters;  // the first one applies at the start
    std::string default_ext;          // added to a typed name without an extension ("itm")
    // The file to start from: the panel opens in its folder with its name. Empty, or a text
    // that is not a path (such as "<No Item File Selected>"): the current folder.
    std::string start;
};

enum class FileSelectResult { Chosen, Cancelled, Failed };

// Whether a file name matches a filter pattern (extensions compare without regard to case).
bool filter_matches(const std::string& pattern, const std::string& name);

struct FolderEntry {
    std::string name;
    bool folder = false;
};
// A folder's entries for the list: ".." first (except at the root), then the sub-folders, then
// the files that match the pattern, each group sorted by name; hidden entries (a leading '.')
// are left out. 0, or the errno of the listing.
int folder_entries(const std::string& folder, const std::string& pattern, std::vector<FolderEntry>* out);

// The folder (absolute, normalised) and the name the panel starts with, for a start text and
// the current folder.
void file_select_start(const std::string& start, const std::string& cwd, std::string* folder, std::string* name);

// Shows the panel and waits for the user's choice. Chosen: *path is the file's absolute path
// and its folder the current folder. Cancelled: Cancel, Escape, closing the window, or a
// program quit (which stays queued for the caller's loop). Failed: the panel could not be
// made (reported).
FileSelectResult file_select(const FileSelectRequest& request, std::string* path);

}  // namespace core
