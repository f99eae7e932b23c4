/*
 * Checks how a program finds its installed data: data_folder_of turns an absolute path such as
 * root/usr/bin/stimora into root/usr/share/stimora if that folder exists, and answers with an
 * empty string otherwise.
 */
#include "platform/data_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"

namespace {

TEST(DataFolder, FoundBesideTheProgramsBinFolderOnly) {
    test_support::ScratchFolder scratch;
    const std::string root = scratch.path().string();
    std::filesystem::create_directories(root + "/usr/bin");
    std::filesystem::create_directories(root + "/usr/share/stimora");
    std::filesystem::create_directories(root + "/opt/stimora/bin");  // installed without its data
    // A tempting wrong answer: a lookup that climbed from build/stimora without asking for a bin
    // folder could end up here.
    std::filesystem::create_directories(root + "/build/share/stimora");
    struct Case {
        std::string exe;
        std::string folder;
    };
    const Case cases[] = {
        {root + "/usr/bin/stimora", root + "/usr/share/stimora"},
        {root + "/opt/stimora/bin/stimora", ""},
        {root + "/build/stimora", ""},  // the build folder: not a bin folder
        {"stimora", ""},
        {"usr/bin/stimora", ""},  // not an absolute path
        {"/stimora", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(platform::data_folder_of(c.exe), c.folder);
    }
}

// Holds only while the test program runs from a folder without installed data beside it.
TEST(DataFolder, TheTestProgramIsNotInstalled) { EXPECT_EQ(platform::data_folder(), ""); }

}  // namespace
