// The file selection panel on the simulated platform, over a scratch folder on the disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_select.h"
#include "core/panel.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/sim/sim.h"
#include "resources/builtin.h"
#include "tests/support/sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using Key = platform::PanelKey;

// Gives each test a fresh folder tree that is also the current folder, the built-in resources, and
// a request the test may change before it calls file_select. The process id in the folder's name
// keeps test programs that run at the same time apart.
class FileSelectTest : public SimTest {
protected:
    void SetUp() override {
        root = fs::path(::testing::TempDir()) / ("file_select_" + std::to_string(getpid()));
        // A run that broke off may have left a folder of the same name; its files would show up in
        // the listings.
        fs::remove_all(root);
        for (const char* d : {"b_sub", "a_sub", ".hidden"}) fs::create_directories(root / d);
        // The folders must exist by now, because an ofstream does not create a_sub for inner.rtf
        // and would fail without a word. The names mix upper and lower case and include a hidden
        // file, so that the listings show how each is treated.
        for (const char* f : {"x.rtf", "Y.RTF", "z.itm", "notes.txt", ".h.rtf", "a_sub/inner.rtf"})
            std::ofstream(root / f) << "x";
        saved_cwd = fs::current_path();
        fs::current_path(root);
        previous = platform::install_resources(resources::builtin_resources());
        start();
        request.title = "Select Item File";
        request.filters = {{"RTF Item Files", "*.rtf"}, {"Item Files", "*.itm"}, {"All Files", "*.*"}};
        request.default_ext = "itm";
        // Not a path but the text shown when no file is chosen; the panel then starts in the
        // current folder with an empty name, as StartFolderRule checks.
        request.start = "<No Item File Selected>";
    }
    // The current folder is put back before the scratch folder is removed, so the process is never
    // left standing in a deleted folder.
    void TearDown() override {
        SimTest::TearDown();
        platform::install_resources(previous);
        fs::current_path(saved_cwd);
        fs::remove_all(root);
    }
    // Marks folders with a slash, so that one list of strings checks names, kinds and order
    // together.
    static std::vector<std::string> names(const std::vector<core::FolderEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.folder ? e.name + "/" : e.name);
        return out;
    }

    fs::path root, saved_cwd;
    platform::ResourceTable previous;
    core::FileSelectRequest request;
};

// Folders are listed whatever the filter, and hidden entries are left out. Matching ignores case,
// so *.rtf finds Y.RTF, but sorting does not: capitals come before small letters. A semicolon
// separates patterns.
TEST_F(FileSelectTest, FoldersFirstThenTheFilesOfTheFilter) {
    struct Case {
        const char* pattern;
        std::vector<std::string> listed;
    } cases[] = {
        {"*.rtf", {"../", "a_sub/", "b_sub/", "Y.RTF", "x.rtf"}},
        {"*.itm", {"../", "a_sub/", "b_sub/", "z.itm"}},
        {"*.*", {"../", "a_sub/", "b_sub/", "Y.RTF", "notes.txt", "x.rtf", "z.itm"}},
        {"*.itm;*.txt", {"../", "a_sub/", "b_sub/", "notes.txt", "z.itm"}},
    };
    for (const Case& c : cases) {
        std::vector<core::FolderEntry> entries;
        // The result is 0 or an errno value, as the missing folder below shows with ENOENT.
        ASSERT_EQ(core::folder_entries(root.string(), c.pattern, &entries), 0);
        EXPECT_EQ(names(entries), c.listed) << c.pattern;
    }
    std::vector<core::FolderEntry> entries;
    EXPECT_EQ(core::folder_entries("/", "*.*", &entries), 0);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries[0].name, "..");  // nothing above the root
    EXPECT_EQ(core::folder_entries((root / "missing").string(), "*.*", &entries), ENOENT);
}

TEST_F(FileSelectTest, StartFolderRule) {
    std::string r = root.string();
    struct Case {
        std::string start;
        std::string folder, name;
    } cases[] = {
        {"", r, ""},
        {"<No Item File Selected>", r, ""},
        {r + "/a_sub/inner.rtf", r + "/a_sub", "inner.rtf"},
        {"a_sub/new.itm", r + "/a_sub", "new.itm"},  // relative to the current folder
        {"x.rtf", r, "x.rtf"},
        {r + "/gone/f.rtf", r, ""},  // a folder that is not there: the current one
    };
    // The current folder is passed in as r, so the rule is checked without opening a panel. When
    // the start's folder is missing, its file name is dropped along with it: /gone/f.rtf gives an
    // empty name.
    for (const Case& c : cases) {
        std::string folder, name;
        core::file_select_start(c.start, r, &folder, &name);
        EXPECT_EQ(folder, c.folder) << c.start;
        EXPECT_EQ(name, c.name) << c.start;
    }
}

TEST_F(FileSelectTest, ChoosingThroughFoldersAndTheDefaultExtension) {
    // The steps are queued before file_select is called, because that call returns only when the
    // panel has closed. Each step acts as the operator once, and the next one sees what the action
    // changed.
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_window()->title, "Select Item File");
        EXPECT_EQ(sim::panel_items(core::kFileSelectList),
                  (std::vector<std::string>{"../", "a_sub/", "b_sub/", "Y.RTF", "x.rtf"}));
        // Index 1 of request.filters, so the next step must find the list refilled for *.itm.
        sim::panel_select(core::kFileSelectType, 1);  // Item Files
    });
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_items(core::kFileSelectList), (std::vector<std::string>{"../", "a_sub/", "b_sub/", "z.itm"}));
        sim::panel_activate(core::kFileSelectList, 1);  // into a_sub
    });
    sim::panel_script([&] {
        EXPECT_EQ(sim::panel_text(core::kFileSelectFolder), (root / "a_sub").string());
        EXPECT_EQ(sim::panel_items(core::kFileSelectList), (std::vector<std::string>{"../"}));
        // The name is taken relative to the folder shown, a_sub, so ../z leads back to the scratch
        // folder. It has no extension and gets the default one, which makes it z.itm.
        sim::panel_type(core::kFileSelectName, "../z");
        sim::panel_key(Key::Enter);  // the default button, Open
    });
    std::string path;
    ASSERT_EQ(core::file_select(request, &path), core::FileSelectResult::Chosen);
    EXPECT_EQ(path, (root / "z.itm").string());
    EXPECT_EQ(fs::current_path(), root);
    EXPECT_TRUE(sim::panel_windows().empty());  // the panel's window is gone
}

TEST_F(FileSelectTest, ChosenFilesFolderBecomesTheCurrentFolder) {
    request.start = (root / "a_sub" / "inner.rtf").string();
    // A folder that is neither the start's nor the scratch folder, so the change to a_sub after
    // the choice can be seen.
    fs::current_path(root / "b_sub");
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_text(core::kFileSelectName), "inner.rtf");
        sim::panel_press(1);
    });
    std::string path;
    ASSERT_EQ(core::file_select(request, &path), core::FileSelectResult::Chosen);
    EXPECT_EQ(path, (root / "a_sub" / "inner.rtf").string());
    EXPECT_EQ(fs::current_path(), root / "a_sub");
}

TEST_F(FileSelectTest, MissingFileKeepsThePanelOpen) {
    sim::panel_script([] {
        sim::panel_type(core::kFileSelectName, "nothing.rtf");
        sim::panel_press(1);
    });
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_text(core::kFileSelectMessage), "File not found: nothing.rtf");
        // Index 4 counts the folders too: ../, a_sub/, b_sub/, Y.RTF, x.rtf.
        sim::panel_select(core::kFileSelectList, 4);  // x.rtf: its name goes into the box
    });
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_text(core::kFileSelectName), "x.rtf");
        sim::panel_press(2);
    });
    std::string path = "unchanged";
    EXPECT_EQ(core::file_select(request, &path), core::FileSelectResult::Cancelled);
    // A cancelled panel leaves the caller's string and the current folder as they were.
    EXPECT_EQ(path, "unchanged");
    // No step is left over, which proves that the panel was still open after the missing file.
    EXPECT_EQ(sim::panel_script_left(), 0u);
    EXPECT_EQ(fs::current_path(), root);
}

TEST_F(FileSelectTest, EscapeCancelsAndAQuitStaysQueued) {
    sim::panel_script([] { sim::panel_key(Key::Escape); });
    std::string path;
    EXPECT_EQ(core::file_select(request, &path), core::FileSelectResult::Cancelled);

    sim::panel_script([] {
        platform::WindowEvent quit;
        quit.kind = platform::EventKind::Quit;
        // The quit ends the panel as a cancel, but it is meant for the whole program, so the
        // caller's loop must still find it in the queue.
        platform::panels().post(quit);
    });
    EXPECT_EQ(core::file_select(request, &path), core::FileSelectResult::Cancelled);
    platform::WindowEvent e;
    // A wait of 0 returns only what is queued already.
    ASSERT_TRUE(platform::panels().next_event(&e, 0));
    EXPECT_EQ(e.kind, platform::EventKind::Quit);
}

// The operator's next action after Escape (here a press on the window the panel was opened
// from) is not swallowed by the panel's loop.
TEST_F(FileSelectTest, WhatComesAfterEscapeGoesToTheCaller) {
    sim::panel_script([] { sim::panel_key(Key::Escape); });
    sim::panel_script([] {
        platform::WindowEvent press;
        press.kind = platform::EventKind::Command;
        // The window and id numbers are marks by which the event is recognised when it comes out
        // again.
        press.window = 12345;
        press.id = 104;
        platform::panels().post(press);
    });
    std::string path;
    EXPECT_EQ(core::file_select(request, &path), core::FileSelectResult::Cancelled);
    platform::WindowEvent e;
    ASSERT_TRUE(platform::panels().next_event(&e, 0)) << "the press was lost";
    EXPECT_EQ(e.kind, platform::EventKind::Command);
    EXPECT_EQ(e.window, 12345);
    EXPECT_EQ(e.id, 104);
}

}  // namespace
