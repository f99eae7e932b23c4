// The settings file backend: layout, escapes, tolerance of damaged files, atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "platform/settings_file.h"
#include "platform/sim/sim.h"

namespace fs = std::filesystem;
using platform::FileSettingsStore;
using platform::kSettingsAccessDenied;
using platform::kSettingsMoreData;
using platform::kSettingsNotFound;
using platform::kSettingsOk;

namespace {

// Drives FileSettingsStore through writes and reads on a file in a scratch folder, and compares
// both the values read back and the exact text on disk. Many tests place a file with spit(),
// change it through one store and look at it again with slurp() or a second store, so that a value
// held only in memory would not pass. Two tests go through platform::settings() inside a
// simulation instead, to see message boxes or to make file calls fail. Those begin the simulation
// with the scratch file's path and end it themselves.
class FileStoreTest : public ::testing::Test {
protected:
    std::string path(const std::string& leaf = "settings.reg") const { return scratch_.file(leaf); }

    static std::string slurp(const std::string& p) { return test_support::read_file(p); }
    static void spit(const std::string& p, const std::string& text) { test_support::write_file(p, text); }
    // Folds the return code into the text, so one comparison checks both: a value that is not
    // found reads as "<rc 2>".
    static std::string read(FileSettingsStore& s, const std::string& key, const std::string& name = "") {
        std::string text;
        int rc = s.read(key, name, &text);
        return rc == kSettingsOk ? text : "<rc " + std::to_string(rc) + ">";
    }

    test_support::ScratchFolder scratch_;
    // Must stay below scratch_: members are initialised in the order they are declared, and this
    // one calls scratch_.path().
    const fs::path& dir_ = scratch_.path();
};

TEST_F(FileStoreTest, RoundTripKeepsEveryCharacter) {
    struct Case {
        std::string key, name, text;
    };
    // Each case holds something the file's own syntax could trip over: backslashes, quotes, line
    // ends, brackets in a key, a text that looks like a hex value, an empty text. The one with a
    // NUL passes its length, 3 + 1 + 6 = 10, since a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"SOFTWARE\\Tickwise\\2\\0 Primary Display\\640x480(480)_8bpp_60Hz", "", "3 2.500 40 16.667"},
        {"SOFTWARE\\Tickwise\\2\\PIO_Address", "", "Registry My Board PCI\\VEN_1307&DEV_000B\\3&61AAA01&0&58"},
        {"SOFTWARE\\Stimora\\2\\LastUsedItemFile", "", "C:\\items\\a \"quoted\" name.rtf"},
        {"SOFTWARE\\Stimora\\2\\LastUsedItemFile", "01", "line one\nline two\r\nend\\"},
        {"SOFTWARE\\Stimora\\2\\LastUsedItemFile", "a \"name\" with \\", "=hex:0a,\\"},
        {"SOFTWARE\\Tickwise\\2\\Sound_Driver", "", ""},
        {"SOFTWARE\\Tickwise\\2\\Key [with] brackets]", "", std::string("nul\0inside", 10)},
        {"SOFTWARE\\Tickwise\\2\\Utf8 \xc3\xa9", "", "\xc3\xa9\t; not a comment"},
    };
    FileSettingsStore writer(path());
    for (const auto& c : cases) {
        int stage = 0;
        ASSERT_EQ(writer.write(c.key, c.name, c.text, &stage), kSettingsOk) << c.key;
    }
    // A second store has to take the values from the file, not from anything the writer still
    // holds.
    FileSettingsStore reader(path());
    for (const auto& c : cases) EXPECT_EQ(read(reader, c.key, c.name), c.text) << c.key << " / " << c.name;
    // Escapes keep each value on one line: the header, a blank line and a section line per key
    // (six keys) and one line per value (eight).
    const std::string file = slurp(path());
    // That makes 21 line ends. LastUsedItemFile has three of the eight values but only one section
    // line.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1 + 6 * 2 + 8) << file;
    // One value contains a carriage return, so finding a raw one here would mean it was written
    // without its escape.
    EXPECT_EQ(file.find('\r'), std::string::npos);
}

TEST_F(FileStoreTest, FileHasTheExpectedLayout) {
    FileSettingsStore s(path());
    int stage = 0;
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Priorities", "", "0 1 2 3", &stage), kSettingsOk);
    ASSERT_EQ(s.write("SOFTWARE\\Stimora\\2\\LastUsedItemFile", "01", "/lab/b.rtf", &stage), kSettingsOk);
    ASSERT_EQ(s.write("SOFTWARE\\Stimora\\2\\LastUsedItemFile", "", "C:\\x \"y\"\n", &stage), kSettingsOk);
    ASSERT_EQ(s.write_binary("Enum\\PCI\\VEN_1307\\LogConfig", "0000", {0x10, 0x00, 0xab, 0xff}, &stage), kSettingsOk);
    // The order differs from that of the writes: sections are sorted by key, so Enum comes first
    // though it was written last, and the unnamed value "@" comes before "01". Backslashes are
    // doubled in values but stand single in section lines.
    const std::string expected =
        "; Tickwise and Stimora settings.\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\VEN_1307\\LogConfig]\n"
        "\"0000\"=hex:10,00,ab,ff\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Stimora\\2\\LastUsedItemFile]\n"
        "@=\"C:\\\\x \\\"y\\\"\\n\"\n"
        "\"01\"=\"/lab/b.rtf\"\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Priorities]\n"
        "@=\"0 1 2 3\"\n";
    EXPECT_EQ(slurp(path()), expected);
}

TEST_F(FileStoreTest, HandWrittenFileWithDamagedLines) {
    // Good and damaged lines are mixed so that each damaged one has a neighbour it could spoil.
    // The unterminated "@" follows a good "@" that must survive, and the "@" under the broken
    // section line must not fall into the PRIORITIES section above it.
    spit(path(),
         "Windows Registry Editor Version 5.00\r\n"
         "; a comment\r\n"
         "\r\n"
         "\"orphan\"=\"value before any section\"\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Priorities]\r\n"
         "@=\"0 1 2 3\"\r\n"
         "@=\"unterminated\r\n"
         "\"nameonly\"\r\n"
         "\"junk\"=\"x\" trailing\r\n"
         "\"badhex\"=hex:0g,12\r\n"
         "\"longhex\"=hex:123\r\n"
         "\"dword\"=dword:00000001\r\n"
         "  \"indented\" = \"ok\"  \r\n"
         "[HKEY_CURRENT_USER\\Other]\r\n"
         "@=\"not ours\"\r\n"
         "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\X\\LogConfig]\r\n"
         "\"0000\"=hex:01,02,\\\r\n"
         "  0A,ff\r\n"
         "[HKEY_LOCAL_MACHINE\\software\\tickwise\\2\\PRIORITIES]\r\n"
         "\"merged\"=\"yes\"\r\n"
         "[broken section\r\n"
         "@=\"lost\"\r\n");
    FileSettingsStore s(path());
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities"), "0 1 2 3");
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities", "indented"), "ok");
    // The value stands under a second section line that spells the same key in other case; both
    // sections are read as one key.
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities", "merged"), "yes");
    // "orphan" stands before any section, so it must not turn up under the first section that
    // follows it.
    for (const char* bad : {"nameonly", "junk", "badhex", "longhex", "dword", "orphan"})
        EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities", bad), "<rc 2>") << bad;
    int code = 0;
    // The key exists in the file, but under HKEY_CURRENT_USER; only sections under
    // HKEY_LOCAL_MACHINE count as keys of the store.
    EXPECT_FALSE(s.key_exists("Other", &code));
    EXPECT_EQ(code, kSettingsNotFound);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(s.read_binary("Enum\\PCI\\X\\LogConfig", "0000", 150, &bytes), kSettingsOk);
    // The trailing backslash joins the next line on, whose indent is skipped, and hex digits may
    // be in either case: 01,02 and 0A,ff give 1, 2, 10, 255.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 10, 255}));

    // A write keeps everything that was readable.
    int stage = 0;
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Cumudiags", "", "1", &stage), kSettingsOk);
    // Read by a fresh store, so the check covers what the write put into the file.
    FileSettingsStore again(path());
    EXPECT_EQ(read(again, "SOFTWARE\\Tickwise\\2\\Priorities"), "0 1 2 3");
    EXPECT_EQ(read(again, "SOFTWARE\\Tickwise\\2\\Priorities", "merged"), "yes");
    EXPECT_EQ(again.read_binary("Enum\\PCI\\X\\LogConfig", "0000", 150, &bytes), kSettingsOk);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 10, 255}));
    EXPECT_EQ(read(again, "SOFTWARE\\Tickwise\\2\\Cumudiags"), "1");
}

// Lines that cannot be read are reported once each, by line number, through the machine's
// message boxes; a line of a section that is not ours, or under a broken section line, is not.
TEST_F(FileStoreTest, UnreadableLinesAreReportedOnceWithTheirNumbers) {
    spit(path(),
         "Windows Registry Editor Version 5.00\r\n"                        // 1 kept, not reported
         "; a comment\r\n"                                                  // 2
         "\"orphan\"=\"before any section\"\r\n"                            // 3
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Priorities]\r\n"      // 4
         "@=\"1 1 0 1\r\n"                                                  // 5 no closing quote
         "\"nameonly\"\r\n"                                                 // 6
         "\"dword\"=dword:00000001\r\n"                                     // 7
         "\"01\"=\"x\"\r\n"                                                 // 8 fine
         "[HKEY_CURRENT_USER\\Other]\r\n"                                   // 9
         "@=\"not ours\r\n"                                                 // 10
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Cumudiags\r\n"        // 11 no closing bracket
         "@=\"1\"\r\n"                                                      // 12
         "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\X\\LogConfig]\r\n"                // 13
         "\"0000\"=hex:01,\\\r\n"                                           // 14 continued ...
         "  0g\r\n"                                                         // 15 ... with a bad byte
         "\"0001\"=hex:02,\\\r\n"                                           // 16 continued by nothing
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Onset]\r\n"           // 17
         "@=\"1.5\"\r\n");
    // The reports come as message boxes of the simulated machine, so the store is reached through
    // platform::settings() with this file as its path.
    sim::Config config;
    config.settings_path = path();
    sim::begin(config);
    std::string text;
    // Each pass meets the same damaged lines again, yet the count of boxes below allows one report
    // for each.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(platform::settings().read("SOFTWARE\\Tickwise\\2\\Priorities", "", &text), kSettingsNotFound);
        EXPECT_EQ(platform::settings().read("SOFTWARE\\Tickwise\\2\\Priorities", "01", &text), kSettingsOk);
        EXPECT_EQ(platform::settings().read("SOFTWARE\\Tickwise\\2\\Onset", "", &text), kSettingsOk);
        EXPECT_EQ(text, "1.5");
    }
    struct Expected {
        int line;
        std::string text;
    };
    const std::vector<Expected> expected = {
        {3, "\"orphan\"=\"before any section\""},
        {5, "@=\"1 1 0 1"},
        {6, "\"nameonly\""},
        {7, "\"dword\"=dword:00000001"},
        {11, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Cumudiags"},
        {14, "\"0000\"=hex:01,0g"},
        {16, "\"0001\"=hex:02,\\"},
    };
    const std::vector<sim::MessageBox> boxes = sim::message_boxes();
    // Ended before the assertions, since a failing ASSERT leaves the test at once and would leave
    // the simulation running.
    sim::end();
    ASSERT_EQ(boxes.size(), expected.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].caption, "Failure");
        EXPECT_EQ(boxes[i].text, "Invalid line " + std::to_string(expected[i].line) + " <" + expected[i].text +
                                     "> in settings file <" + path() + ">: it is kept but not read");
    }
}

// A write changes its own value and keeps every other line as it stands: comments, lines that
// are not read, and the file's line ends.
TEST_F(FileStoreTest, WriteKeepsCommentsUnknownAndUnreadableLines) {
    const std::string original =
        "; lab notes: tuned on the Dell in room 2\r\n"
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the flush flag matters\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Priorities]\r\n"
        "@=\"1 1 0 1\r\n"
        "\"01\"=\"x\"\r\n"
        "; end of priorities\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Other]\r\n"
        "@=\"not ours\"\r\n";
    spit(path(), original);
    FileSettingsStore s(path());
    int stage = 0;
    // This key sorts before the Tickwise one, so its section goes in front of it, and above the
    // comment that leads that section, which stays with the section it describes.
    ASSERT_EQ(s.write("SOFTWARE\\Stimora\\2\\IgnoreRTFcheckbox", "", "1", &stage), kSettingsOk);
    // A new value goes after the last value of its section, not at the section's very end, so ";
    // end of priorities" stays below it.
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Priorities", "02", "y", &stage), kSettingsOk);
    // An existing value is changed on its own line, so "01" stays above "02".
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Priorities", "01", "z", &stage), kSettingsOk);
    // Zeta sorts after the store's other keys and lands at the end of the file, behind the foreign
    // section.
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Zeta", "", "last", &stage), kSettingsOk);
    // The added lines end in \r\n like the rest of the file, although a store that starts a new
    // file writes \n alone.
    EXPECT_EQ(slurp(path()),
              "; lab notes: tuned on the Dell in room 2\r\n"
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Stimora\\2\\IgnoreRTFcheckbox]\r\n"
              "@=\"1\"\r\n"
              "\r\n"
              "; the flush flag matters\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Priorities]\r\n"
              "@=\"1 1 0 1\r\n"
              "\"01\"=\"z\"\r\n"
              "\"02\"=\"y\"\r\n"
              "; end of priorities\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\Other]\r\n"
              "@=\"not ours\"\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Zeta]\r\n"
              "@=\"last\"\r\n");

    // Setting the value that a damaged line held replaces that line.
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Priorities", "", "0 1 0 1", &stage), kSettingsOk);
    const std::string after = slurp(path());
    EXPECT_EQ(after.find("@=\"1 1 0 1\r\n"), std::string::npos) << after;
    // The new text takes the damaged line's place directly under the section line, so "01" still
    // follows it.
    EXPECT_NE(after.find("Priorities]\r\n@=\"0 1 0 1\"\r\n\"01\"=\"z\"\r\n"), std::string::npos) << after;
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities"), "0 1 0 1");
}

// A settings path that is a symbolic link (a lab's accounts sharing one file) is written and
// locked at the link's target; the link stays.
TEST_F(FileStoreTest, WriteThroughALinkWritesAndLocksTheTarget) {
    struct Case {
        const char* name;
        std::string link;     // the path the store is given
        std::string target;   // where the link leads, as written in it
        std::string file;     // the file that must get the value
        bool target_exists;
    };
    fs::create_directories(dir_ / "shared");
    fs::create_directories(dir_ / "home");
    // A relative target counts from the folder of the link, not from the working directory:
    // "../shared/rel.reg" in home leads to shared/rel.reg. In the dangling case the folder
    // shared/sub does not exist either, so the write has to create it.
    const std::vector<Case> cases = {
        {"relative", path("home/rel.reg"), "../shared/rel.reg", path("shared/rel.reg"), true},
        {"absolute", path("home/abs.reg"), path("shared/abs.reg"), path("shared/abs.reg"), true},
        {"link to a link", path("home/chain.reg"), "rel-chain.reg", path("shared/chain.reg"), true},
        {"dangling", path("home/new.reg"), "../shared/sub/new.reg", path("shared/sub/new.reg"), false},
    };
    // The middle link of the chain: home/chain.reg leads to rel-chain.reg, which leads to
    // shared/chain.reg.
    fs::create_symlink("../shared/chain.reg", path("home/rel-chain.reg"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target_exists) {
            spit(c.file, "; shared by the lab\n[HKEY_LOCAL_MACHINE\\A]\n@=\"1\"\n");
            ::chmod(c.file.c_str(), 0664);
        }
        fs::create_symlink(c.target, c.link);
        FileSettingsStore s(c.link);
        int stage = 0;
        ASSERT_EQ(s.write("B", "", "2", &stage), kSettingsOk);
        // Renaming a new file onto the link's own path would replace the link with a plain file
        // and cut this account off from the shared one.
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(fs::read_symlink(c.link).string(), c.target);
        const std::string text = slurp(c.file);
        EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\B]\n@=\"2\"\n"), std::string::npos) << text;
        if (c.target_exists) {
            EXPECT_EQ(text.rfind("; shared by the lab\n", 0), 0u) << text;
            struct stat st;
            ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0664u);
        }
        // The lock lies beside the target, so that programs arriving by different links contend
        // for the same lock file.
        EXPECT_TRUE(fs::exists(c.file + ".lock"));
        // symlink_status() does not follow links, so even a dangling link under this name would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.link + ".lock"))) << c.link << ".lock";
        EXPECT_EQ(read(s, "B"), "2");
    }
}

// A byte-order mark before the first section (as some editors save) is skipped, and kept.
TEST_F(FileStoreTest, ByteOrderMarkIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    spit(path(), bom + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Video_Driver]\n@=\"0 Primary\"\n");
    FileSettingsStore s(path());
    int code = 0;
    EXPECT_TRUE(s.key_exists("SOFTWARE\\Tickwise\\2\\Video_Driver", &code));
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Video_Driver"), "0 Primary");
    int stage = 0;
    // "A" sorts before "SOFTWARE", so the new section goes to the top of the file, where the mark
    // must still be the very first bytes.
    ASSERT_EQ(s.write("A", "", "first", &stage), kSettingsOk);  // a section before the first one
    EXPECT_EQ(slurp(path()), bom +
                                 "[HKEY_LOCAL_MACHINE\\A]\n@=\"first\"\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Video_Driver]\n@=\"0 Primary\"\n");
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Video_Driver"), "0 Primary");
}

TEST_F(FileStoreTest, MissingFileIsAnEmptyStoreAndWriteCreatesFolders) {
    const std::string p = path("lab/tickwise/settings.reg");
    FileSettingsStore s(p);
    // Starts at a value that is not the expected one, so the check below shows that key_exists()
    // set it.
    int code = -1;
    EXPECT_FALSE(s.key_exists("SOFTWARE\\Tickwise\\2\\Priorities", &code));
    EXPECT_EQ(code, kSettingsNotFound);
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities"), "<rc 2>");
    // The lookups above must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(p));  // reading creates nothing

    int stage = 0;
    ASSERT_EQ(s.write("SOFTWARE\\Tickwise\\2\\Priorities", "", "0 0 0 1", &stage), kSettingsOk);
    EXPECT_EQ(read(s, "SOFTWARE\\Tickwise\\2\\Priorities"), "0 0 0 1");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The modes must not be left to the process's umask: under the common 022 a plain create would
    // give 0644 for the file and 0755 for the folders, and other members of the group could not
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    ASSERT_EQ(::stat(path("lab/tickwise").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
    ASSERT_EQ(::stat(path("lab").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
    // Only the file and its lock file remain; no temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("lab/tickwise"))) names.push_back(e.path().filename());
    // A directory iterator gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.reg", "settings.reg.lock"}));
}

TEST_F(FileStoreTest, ReplacementKeepsTheModeOfTheFile) {
    // The mode set for this file, 0640, differs from the 0664 that a new settings file gets, so
    // the test can tell a kept mode from a default one. The write replaces the file with a new
    // one, which has to be given the old mode.
    spit(path(), "[HKEY_LOCAL_MACHINE\\A]\n@=\"1\"\n");
    ::chmod(path().c_str(), 0640);
    FileSettingsStore s(path());
    int stage = 0;
    ASSERT_EQ(s.write("B", "", "2", &stage), kSettingsOk);
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write that fails anywhere (a full disk, a failed sync, a refused rename or lock) says so
// and leaves the file as it was, without a temporary file beside it.
TEST_F(FileStoreTest, AFailedWriteLeavesTheFileAsItWas) {
    using sim::FileOp;
    // The stage tells how far the write came: 1 when it failed while locking or reading, 2 when it
    // failed while making, filling or renaming the temporary file.
    struct Case {
        const char* name;
        sim::FileFault fault;
        int rc;
        int stage;
    };
    const int kDiskFull = 112, kIoFailed = 1016;
    // The return code depends on the step as well as on the error: EIO gives 1016 from the sync or
    // the close, but access denied from the read. The patterns pick one file each: the temporary
    // file, the lock file or the settings file itself.
    const Case cases[] = {
        {"the disk is full", {FileOp::Write, "*.tmp.*", ENOSPC, 0, 10, -1}, kDiskFull, 2},
        {"the sync fails", {FileOp::Sync, "*.tmp.*", EIO, 0, 0, -1}, kIoFailed, 2},
        {"the close reports a write-back failure", {FileOp::Close, "*.tmp.*", EIO, 0, 0, -1}, kIoFailed, 2},
        {"the rename is refused", {FileOp::Rename, "*.tmp.*", EACCES, 0, 0, -1}, kSettingsAccessDenied, 2},
        {"the temporary file cannot be made", {FileOp::Open, "*.tmp.*", EACCES, 0, 0, -1}, kSettingsAccessDenied, 2},
        {"the lock cannot be taken", {FileOp::Lock, "*.lock", ENOLCK, 0, 0, -1}, kIoFailed, 1},
        {"the file cannot be read", {FileOp::Read, "*settings.reg", EIO, 0, 0, -1}, kSettingsAccessDenied, 1},
    };
    const std::string before = "[HKEY_LOCAL_MACHINE\\A]\n@=\"1\"\n";
    sim::Config config;
    config.settings_path = path();
    sim::begin(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ended with a write that worked, so the file is put back first, and
        // before the fault is set.
        spit(path(), before);
        sim::fail_files(c.fault);
        int stage = 0;
        EXPECT_EQ(platform::settings().write("B", "", "2", &stage), c.rc);
        EXPECT_EQ(stage, c.stage);
        // Cleared here so that the second write below cannot meet the fault again.
        sim::clear_file_faults();
        EXPECT_EQ(slurp(path()), before);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        // The lock file stays after a write, failed or not; a leftover temporary file would show
        // up as a third name.
        EXPECT_EQ(names, (std::vector<std::string>{"settings.reg", "settings.reg.lock"}));
        // The disk works again: so does the write.
        EXPECT_EQ(platform::settings().write("B", "", "2", &stage), kSettingsOk);
        EXPECT_NE(slurp(path()).find("[HKEY_LOCAL_MACHINE\\B]"), std::string::npos);
    }
    sim::end();
}

TEST_F(FileStoreTest, UnreadableStoreIsAccessDeniedAndNeverOverwritten) {
    // A folder where the file should be cannot be read, whoever runs the test.
    fs::create_directories(path());
    FileSettingsStore s(path());
    int code = 0;
    EXPECT_FALSE(s.key_exists("A", &code));
    EXPECT_EQ(code, kSettingsAccessDenied);
    std::string text;
    // Unlike a missing file, which reads as an empty store, one that cannot be read is an error of
    // its own for every kind of read.
    EXPECT_EQ(s.read("A", "", &text), kSettingsAccessDenied);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(s.read_binary("A", "0000", 150, &bytes), kSettingsAccessDenied);
    int stage = 0;
    // A write has to read the old content first and stops there, at stage 1. Taking the unreadable
    // store for an empty one would replace it and lose what it held.
    EXPECT_EQ(s.write("A", "", "x", &stage), kSettingsAccessDenied);
    EXPECT_EQ(stage, 1);
    EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(FileStoreTest, KeyThatWouldBreakTheFileIsRefused) {
    FileSettingsStore s(path());
    int stage = 0;
    ASSERT_EQ(s.write("Good", "", "1", &stage), kSettingsOk);
    const std::string before = slurp(path());
    // Keys stand in the section line without escapes, so a line end inside one would split that
    // line in two. The empty key is refused as well.
    for (const std::string& key : {std::string("Bad\nKey"), std::string("Bad\rKey"), std::string()}) {
        EXPECT_NE(s.write(key, "", "x", &stage), kSettingsOk);
        EXPECT_EQ(stage, 1);
    }
    // The refusals come before anything is written, so the file is the same to the byte.
    EXPECT_EQ(slurp(path()), before);
}

TEST_F(FileStoreTest, KeysAndNamesCompareCaseBlindAndKeepTheirSpelling) {
    FileSettingsStore s(path());
    int stage = 0;
    ASSERT_EQ(s.write("SOFTWARE\\Stimora\\2\\LastUsedItemFile", "Extra", "a", &stage), kSettingsOk);
    // Differs from the write before only in case, so it must change that value instead of adding a
    // second one.
    ASSERT_EQ(s.write("software\\STIMORA\\2\\lastuseditemfile", "EXTRA", "b", &stage), kSettingsOk);
    int code = 0;
    EXPECT_TRUE(s.key_exists("SOFTWARE\\stimora\\2\\LASTUSEDITEMFILE", &code));
    EXPECT_EQ(code, kSettingsOk);
    EXPECT_EQ(read(s, "Software\\Stimora\\2\\LastUsedItemFile", "extra"), "b");
    const std::string file = slurp(path());
    // The value is the second one, "b", but key and name keep the spelling of the first write.
    EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Stimora\\2\\LastUsedItemFile]\n\"Extra\"=\"b\"\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("lastuseditemfile"), std::string::npos);
}

TEST_F(FileStoreTest, BinaryAndTextValuesReadEitherWay) {
    FileSettingsStore s(path());
    int stage = 0;
    std::vector<uint8_t> blob(200);
    // The bytes run from 0 to 199 and so include NUL, line ends and the quote, which a careless
    // text conversion would cut or change.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i);
    ASSERT_EQ(s.write_binary("K", "0000", blob, &stage), kSettingsOk);
    ASSERT_EQ(s.write("K", "", "text", &stage), kSettingsOk);

    std::vector<uint8_t> bytes;
    // The third argument is the most bytes the caller takes. A longer value gives the first 150
    // bytes together with kSettingsMoreData, so the caller still gets the start of it.
    EXPECT_EQ(s.read_binary("K", "0000", 150, &bytes), kSettingsMoreData);
    EXPECT_EQ(bytes, std::vector<uint8_t>(blob.begin(), blob.begin() + 150));
    // A limit equal to the value's size is enough: 200 bytes in 200 is not "more data".
    EXPECT_EQ(s.read_binary("K", "0000", 200, &bytes), kSettingsOk);
    EXPECT_EQ(bytes, blob);
    EXPECT_EQ(s.read_binary("K", "", 150, &bytes), kSettingsOk);
    // A text read as binary gives just its characters, without a closing NUL.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'t', 'e', 'x', 't'}));
    // Read as text, all 200 bytes come back unchanged, the NUL at the start included.
    EXPECT_EQ(read(s, "K", "0000"), std::string(blob.begin(), blob.end()));
    EXPECT_EQ(s.read_binary("K", "none", 150, &bytes), kSettingsNotFound);

    // A text written over a binary value replaces it.
    ASSERT_EQ(s.write("K", "0000", "now text", &stage), kSettingsOk);
    // The line changes its form as well, from hex: to a quoted text, under the same name.
    EXPECT_NE(slurp(path()).find("\"0000\"=\"now text\"\n"), std::string::npos);
}

TEST_F(FileStoreTest, ConcurrentWritersLoseNoKey) {
    // Two writers, each with its own store object (as two programs would have), interleave
    // their read-change-replace cycles; the lock makes each cycle see the other's keys.
    constexpr int kPerWriter = 25;
    // Captures by reference, so both threads must be joined before the test's locals and the
    // fixture go away.
    auto writer = [&](const std::string& prefix) {
        FileSettingsStore s(path());
        for (int i = 0; i < kPerWriter; ++i) {
            int stage = 0;
            EXPECT_EQ(s.write(prefix + std::to_string(i), "", std::to_string(i), &stage), kSettingsOk);
        }
    };
    // The prefixes keep the two sets of keys apart, so a missing key can only come from one writer
    // replacing the file with content read before the other's write.
    std::thread a(writer, "A\\");
    std::thread b(writer, "B\\");
    a.join();
    b.join();
    // A new store reads the final file: all 50 keys must be there, each with its own number.
    FileSettingsStore s(path());
    for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_EQ(read(s, "A\\" + std::to_string(i)), std::to_string(i));
        EXPECT_EQ(read(s, "B\\" + std::to_string(i)), std::to_string(i));
    }
}

}  // namespace
