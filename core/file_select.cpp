/*
 * Runs a modal file chooser with an event loop of its own and lists folders for it. file_select
 * builds the window through the panel functions, then hands each command to on_command, which
 * changes the shared Selection: enter and refill move to another folder, accept ends the loop by
 * setting chosen. The entries in Selection and the rows of the list control must keep the same
 * order, because a row's index is used to look up its entry. The window is taken down before the
 * result is worked out, and a quit event is posted again for the caller.
 */
#include "core/file_select.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "core/panel.h"
#include "core/report.h"
#include "platform/platform.h"

namespace core {

namespace {

namespace fs = std::filesystem;

// Compares byte by byte. The casts matter: std::tolower is undefined for a negative char, which
// bytes above 0x7F can be.
bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "*.ext" (or "*" / "*.*") against a name; other patterns must equal the name.
bool one_pattern(const std::string& p, const std::string& name) {
    if (p == "*" || p == "*.*") return true;
    if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
        std::string ext = p.substr(1);
        // ext keeps its dot, so "*.itm" matches "a.ITM" but not "aitm". The name must be longer
        // than the extension, so a file called just ".itm" does not match.
        return name.size() > ext.size() && iequal(name.substr(name.size() - ext.size()), ext);
    }
    return p == name;
}

// Works on the text alone, without looking at the disk: "/a/b/../c/" becomes "/a/c". Links are not
// resolved.
std::string normal(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "/" : s;
}

// An absolute name replaces the folder, so a full path can be typed into the name box. The entry
// ".." works through normal(): "/a/b" joined with ".." gives "/a".
std::string join(const std::string& folder, const std::string& name) {
    fs::path n(name);
    return normal(n.is_absolute() ? n : fs::path(folder) / n);
}

// Any failure of the query counts as Missing, not only a name that does not exist.
platform::FileKind kind_of(const std::string& path) {
    platform::FileInfo info;
    if (platform::files().info(path, &info) != 0) return platform::FileKind::Missing;
    return info.kind;
}

// The state of the open panel.
struct Selection {
    // Borrowed from the caller of file_select, which outlives the Selection.
    const FileSelectRequest* request = nullptr;
    PanelInstance panel;
    std::string folder;
    // Row for row what the list control shows; refill replaces both together.
    std::vector<FolderEntry> entries;
    int filter = 0;
    bool cancelled = false;
    bool chosen = false;
    std::string path;
};

platform::HostWindow* window(Selection& s) { return platform::panels().window(s.panel.host); }

platform::Control* control(Selection& s, int id) {
    platform::HostWindow* w = window(s);
    return w ? platform::find_control(*w, id) : nullptr;
}

void set_text(Selection& s, int id, const std::string& text) {
    if (platform::Control* c = control(s, id)) c->text = text;
}

// Without filters, or with an index outside them, every file matches.
std::string pattern_of(const Selection& s) {
    const auto& f = s.request->filters;
    return s.filter >= 0 && s.filter < int(f.size()) ? f[s.filter].pattern : "*";
}

// Lists s.folder again with the current filter. When that fails, the list is emptied and the
// reason shown; a success clears the earlier message.
void refill(Selection& s) {
    std::vector<FolderEntry> entries;
    int rc = folder_entries(s.folder, pattern_of(s), &entries);
    s.entries = rc == 0 ? entries : std::vector<FolderEntry>{};
    set_text(s, kFileSelectFolder, s.folder);
    set_text(s, kFileSelectMessage, rc == 0 ? "" : "Cannot read this folder: " + std::string(std::strerror(rc)));
    if (platform::Control* list = control(s, kFileSelectList)) {
        list->items.clear();
        // The slash is for display only; the entries keep the bare name that join needs.
        for (const FolderEntry& e : s.entries) list->items.push_back(e.folder ? e.name + "/" : e.name);
        // The old index would point at an unrelated row of the new list.
        platform::set_selection(*list, -1);
    }
}

// The name box is cleared because accept prefers its text to the list's selection; a name left
// over would be looked for in the new folder.
void enter(Selection& s, const std::string& folder) {
    s.folder = folder;
    set_text(s, kFileSelectName, "");
    refill(s);
}

// Open, or a double click on an entry: a folder is entered, an existing file chosen.
void accept(Selection& s) {
    platform::Control* name_box = control(s, kFileSelectName);
    platform::Control* list = control(s, kFileSelectList);
    std::string name = name_box ? name_box->text : std::string();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    // Only an empty name box makes the selected row count.
    if (name.empty()) {
        if (!list || list->selection < 0 || list->selection >= int(s.entries.size())) return;
        const FolderEntry& e = s.entries[list->selection];
        if (e.folder) {
            // join makes a new string before enter replaces the entries that e refers to, so e
            // must not be used after this call.
            enter(s, join(s.folder, e.name));
            return;
        }
        name = e.name;
    }
    std::string path = join(s.folder, name);
    platform::FileKind kind = kind_of(path);
    // With default_ext "itm", a typed "test" that does not exist is tried as "test.itm". A name
    // that already has an extension is not tried again, and an existing "test" wins over
    // "test.itm".
    if (kind == platform::FileKind::Missing && !s.request->default_ext.empty() && fs::path(name).extension().empty()) {
        std::string with_ext = path + "." + s.request->default_ext;
        if (kind_of(with_ext) != platform::FileKind::Missing) {
            path = with_ext;
            kind = kind_of(path);
        }
    }
    if (kind == platform::FileKind::Folder) {
        // A typed folder, such as ".." or an absolute path, is opened instead of chosen.
        enter(s, path);
        return;
    }
    if (kind == platform::FileKind::Missing) {
        // The panel stays open with the name still in the box, so it can be corrected.
        set_text(s, kFileSelectMessage, "File not found: " + name);
        return;
    }
    s.path = path;
    s.chosen = true;
}

void on_command(Selection& s, const platform::WindowEvent& e) {
    switch (e.id) {
        case 1: accept(s); break;
        case kPanelCancel: s.cancelled = true; break;
        case kFileSelectList: {
            platform::Control* list = control(s, kFileSelectList);
            // Nothing may be selected (-1), as after each refill.
            if (!list || list->selection < 0 || list->selection >= int(s.entries.size())) break;
            const FolderEntry& entry = s.entries[list->selection];
            if (e.code == platform::kCommandDoubleClicked) {
                if (entry.folder) {
                    enter(s, join(s.folder, entry.name));
                } else {
                    set_text(s, kFileSelectName, entry.name);
                    // accept reads the name back from the box, so the text has to be set first.
                    accept(s);
                }
            } else if (!entry.folder) {
                set_text(s, kFileSelectName, entry.name);
            }
            break;
        }
        case kFileSelectType:
            if (platform::Control* type = control(s, kFileSelectType); type && type->selection >= 0) {
                // The rows of the type box were added in the order of request.filters, so the row
                // is the filter's index.
                s.filter = type->selection;
                refill(s);
            }
            break;
        default: break;
    }
}

}  // namespace

// Tries the parts between semicolons in turn: "*.rtf;*.doc" is split at 5 into two parts. Empty
// parts are skipped, so an empty pattern matches nothing. Blanks around a part are not removed.
bool filter_matches(const std::string& pattern, const std::string& name) {
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t end = pattern.find(';', start);
        if (end == std::string::npos) end = pattern.size();
        if (end > start && one_pattern(pattern.substr(start, end - start), name)) return true;
        start = end + 1;
    }
    return false;
}

int folder_entries(const std::string& folder, const std::string& pattern, std::vector<FolderEntry>* out) {
    out->clear();
    std::vector<std::string> names;
    int rc = platform::files().list_folder(folder, &names);
    // *out stays empty on failure.
    if (rc != 0) return rc;
    std::vector<FolderEntry> folders, files;
    for (const std::string& n : names) {
        // This also drops "." and ".." should the listing hold them; the ".." row is added below.
        if (n.empty() || n[0] == '.') continue;
        platform::FileKind k = kind_of(join(folder, n));
        if (k == platform::FileKind::Folder)
            folders.push_back({n, true});
        else if (k == platform::FileKind::Regular && filter_matches(pattern, n))
            files.push_back({n, false});
    }
    // Compares bytes, so "Z" comes before "a".
    auto by_name = [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; };
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(files.begin(), files.end(), by_name);
    // Added after sorting so that it stays on top, and regardless of the pattern.
    if (normal(folder) != "/") out->push_back({"..", true});
    out->insert(out->end(), folders.begin(), folders.end());
    out->insert(out->end(), files.begin(), files.end());
    return 0;
}

// With cwd "/home/u", "items/a.itm" gives the folder "/home/u/items" and the name "a.itm". If that
// folder does not exist, the result is cwd and an empty name. The file itself is not checked.
void file_select_start(const std::string& start, const std::string& cwd, std::string* folder, std::string* name) {
    *folder = normal(cwd);
    name->clear();
    if (start.empty() || start.front() == '<') return;  // no file named ("<No Item File Selected>")
    fs::path p(join(cwd, start));
    std::string parent = normal(p.parent_path());
    if (kind_of(parent) != platform::FileKind::Folder) return;
    *folder = parent;
    *name = p.filename().string();
}

FileSelectResult file_select(const FileSelectRequest& request, std::string* path) {
    auto* panels = platform::g_services.panels;
    if (!panels) return FileSelectResult::Failed;
    DialogTemplate t;
    if (!panel_template(kFileSelectDialog, &t)) return FileSelectResult::Failed;
    Selection s;
    s.request = &request;
    int hunit = 0, vunit = 0;
    // The units come before the window because its size is computed from them. The font made here
    // is kept in s.panel, so the failure paths below go through panel_destroy.
    if (!panel_units(t, kFileSelectDialog, s.panel, &hunit, &vunit)) return FileSelectResult::Failed;
    std::string error;
    s.panel.host = panels->create_window(platform::WindowKind::Modal, request.title, t.w * hunit / 4,
                                         t.h * vunit / 8, &error);
    if (!s.panel.host) {
        report(nullptr, kFailure, "Failed to make background of resource %d\n%s", kFileSelectDialog, error.c_str());
        panel_destroy(s.panel);
        return FileSelectResult::Failed;
    }
    Selection* sp = &s;
    // A copy of the handle, needed after panel_destroy has reset s.panel.
    int host = s.panel.host;
    // Escape is seen while the loop waits for an event: one of the panel's own wakes the loop,
    // so the panel goes at once and not with the operator's next action.
    s.panel.escape = [sp, panels, host] {
        sp->cancelled = true;
        platform::WindowEvent wake;
        wake.kind = platform::EventKind::Command;
        wake.window = host;
        wake.id = kPanelCancel;
        panels->post(wake);
    };
    // The window has the panel's exact size, so the panel sits at its top-left corner.
    if (!panel_build(s.panel, t, kFileSelectDialog, hunit, vunit, 0, 0)) {
        panel_destroy(s.panel);
        panels->destroy_window(host);
        return FileSelectResult::Failed;
    }

    std::string cwd, name;
    platform::files().current_folder(&cwd);
    file_select_start(request.start, cwd, &s.folder, &name);
    if (platform::Control* type = control(s, kFileSelectType)) {
        for (const FileFilter& f : request.filters) type->items.push_back(f.name + " (" + f.pattern + ")");
        platform::set_selection(*type, request.filters.empty() ? -1 : 0);
    }
    // Needs the folder and the filter set above.
    refill(s);
    set_text(s, kFileSelectName, name);
    // Its choice, the Cancel button when there is one, gives way to the name box on the next line.
    panel_initial_focus(s.panel);
    if (platform::HostWindow* w = window(s)) platform::set_focus(*w, control(s, kFileSelectName)->handle);

    bool quit = false;
    platform::WindowEvent quit_event;
    while (!s.chosen && !s.cancelled) {
        platform::WindowEvent e;
        if (!panels->next_event(&e, -1)) {
            s.cancelled = true;  // nothing will come any more (the simulation's operator is done)
            break;
        }
        if (e.kind == platform::EventKind::Quit) {
            quit = true;
            // Posted only once the panel is gone; the caller gets Cancelled and then meets the
            // quit in its own loop.
            quit_event = e;
            break;
        }
        if (s.chosen || s.cancelled) {
            // Ended while the loop waited: an event of another window is the caller's.
            if (e.window != host) panels->post(e);
            break;
        }
        // Such an event is not posted again, unlike the one that arrives as the panel ends.
        if (e.window != host) continue;  // the other windows wait while the panel is open
        if (e.kind == platform::EventKind::Command) on_command(s, e);
        if (e.kind == platform::EventKind::Close) s.cancelled = true;
    }
    // The controls are removed while their window still exists. Only s.panel is reset; s.path and
    // s.chosen stay valid.
    panel_destroy(s.panel);
    panels->destroy_window(host);
    if (quit) panels->post(quit_event);
    if (!s.chosen) return FileSelectResult::Cancelled;

    std::string folder = normal(fs::path(s.path).parent_path());
    // A failure here is reported but does not undo the choice.
    int rc = platform::files().change_folder(folder);
    if (rc != 0)
        report(nullptr, kFailure, "Could not make %s the current folder: %s", folder.c_str(), std::strerror(rc));
    *path = s.path;
    return FileSelectResult::Chosen;
}

}  // namespace core
