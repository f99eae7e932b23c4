// The whole-file views and the RTF entry, on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/sim/sim_file.h"
#include "runner/prep/document_tables.h"
#include "runner/prep/mapped_file.h"
#include "runner/prep/rtf.h"
#include "runner/base/diag.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using runner::diag_lines;

// Checks, on real files, what the RTF entry returns, what it leaves on disk, which diagnostic
// lines it adds and what it puts into the shared document tables, and how the whole-file view and
// the one-slot reader treat good and bad paths. A typical test writes an item file, hands its path
// to open_rtf_item_file and compares the converted file and the tables. The work folder, the
// ignore-unknown setting, the reader's slot and the diagnostics outlive the fixture object, so
// SetUp puts them into a known state; the tables are left to the entry, which starts them afresh.
class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The converted file is written to the work folder, so this call is what makes
        // parsed_path() the right place to look.
        runner::set_work_folder(dir_.string());
        runner::set_rtf_ignore_unknown(false);
        // A slot still held from before would make the next mread() refuse with "Previous mread()
        // not completed".
        runner::mread_release();
        runner::diag_clear();
    }
    void TearDown() override {
        // Frees a view that a test left held, as at the end of FailedMreadLeavesTheSlotFree or
        // after a failed ASSERT.
        runner::mread_release();
        runner::set_work_folder("");
        runner::set_rtf_ignore_unknown(false);
    }

    // Replaces a file that already has this name, which the test of the copied view relies on. The
    // returned path is the one the messages quote back.
    std::string write(const std::string& name, const std::string& bytes) {
        test_support::write_file(folder_.file(name), bytes);
        return folder_.file(name);
    }
    static std::string read(const std::string& path) { return test_support::read_file(path); }
    std::string parsed_path() const { return (dir_ / "rtfparsed.itm").string(); }

    test_support::ScratchFolder folder_;  // the current folder while the test runs
    // Must stay below folder_: members are initialised in the order of their declaration, and this
    // one is taken from folder_.
    const fs::path& dir_ = folder_.path();
};

// The body's first \f and \fs, 1 and 28, become the defaults; the \f0 inside the font table does
// not count. WORD is in that default format, and TARGET adds bold inside its own quotes.
const std::string kItemRtf = "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times;}}\\pard\\f1\\fs28 "
                             "<azk> <fd 30>\\par +101 \"WORD\" / * \"\\b TARGET\" ;\\par }";

TEST_F(MappedFileTest, ConvertsRtfIntoParsedFileWithCrLf) {
    std::string item = write("task.rtf", kItemRtf);
    EXPECT_EQ(runner::open_rtf_item_file(item), parsed_path());
    EXPECT_TRUE(diag_lines().empty());
    // An opening quote gets a { after it, and \par becomes a carriage return and line feed.
    // Neither \f1 nor \fs28 shows up, because a quote states just what differs from the defaults.
    EXPECT_EQ(read(parsed_path()), "<azk> <fd 30>\r\n+101 \"{WORD\" / * \"{\\b TARGET\" ;\r\n");
    const runner::DocumentTables& t = runner::document_tables();
    EXPECT_EQ(t.default_font, 1);
    EXPECT_EQ(t.default_size, 28);
    // Two fonts, plus the entry that the last ; begins.
    ASSERT_EQ(t.fonts.size(), 3u);
    EXPECT_EQ(t.fonts[1].face, "Times");
}

// The converter leaves both defaults at -1 when the text names no font or size; the entry replaces
// them with 0 and 20.
TEST_F(MappedFileTest, UnsetDefaultsBecomeFontZeroSizeTwenty) {
    std::string item = write("task.rtf", "{\\rtf1 <azk>\\par 0 \"x\" ;}");
    ASSERT_EQ(runner::open_rtf_item_file(item), parsed_path());
    EXPECT_EQ(runner::document_tables().default_font, 0);
    EXPECT_EQ(runner::document_tables().default_size, 20);
}

// The first file leaves two fonts, a colour table and the defaults 1 and 30. Anything carried over
// would show in the second run as an extra font, a colour, or a size other than 20.
TEST_F(MappedFileTest, EachRunStartsFromEmptyTables) {
    std::string first = write("a.rtf", "{\\rtf1{\\fonttbl{\\f0 A;}{\\f1 B;}}{\\colortbl;\\red1;}\\f1\\fs30 x}");
    std::string second = write("b.rtf", "{\\rtf1{\\fonttbl{\\f0 C;}}y}");
    ASSERT_FALSE(runner::open_rtf_item_file(first).empty());
    ASSERT_FALSE(runner::open_rtf_item_file(second).empty());
    const runner::DocumentTables& t = runner::document_tables();
    ASSERT_EQ(t.fonts.size(), 2u);
    EXPECT_EQ(t.fonts[0].face, "C");
    EXPECT_TRUE(t.colors.empty());
    EXPECT_EQ(t.default_font, 0);
    EXPECT_EQ(t.default_size, 20);
    EXPECT_EQ(read(parsed_path()), "y");  // overwritten, not appended
}

TEST_F(MappedFileTest, ParsedFileGoesToTheCurrentFolderByDefault) {
    runner::set_work_folder("");
    // The returned name is relative here, so the current folder has to be the scratch folder for
    // parsed_path() to mean the same file.
    fs::current_path(dir_);
    write("task.rtf", "{\\rtf1 abc}");
    EXPECT_EQ(runner::open_rtf_item_file("task.rtf"), "rtfparsed.itm");
    EXPECT_EQ(read(parsed_path()), "abc");
}

TEST_F(MappedFileTest, InputNamedLikeTheOutputIsReadWhole) {
    // After Browse the user may pick rtfparsed.itm itself: writing it must not spoil the input.
    std::string filler(100000, 'x');
    // Input and output are the same path. With 100000 characters, a converter that read piece by
    // piece while writing would overwrite text it had not read yet, which a few bytes could hide.
    std::string item = write("rtfparsed.itm", "{\\rtf1 " + filler + "\\par end}");
    EXPECT_EQ(runner::open_rtf_item_file(item), parsed_path());
    // The converted text has taken the place of the RTF the file held before.
    EXPECT_EQ(read(parsed_path()), filler + "\r\nend");
}

TEST_F(MappedFileTest, NotRtfIsRunUnchangedWithOneFontTable) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first row differs from the signature in letter case alone, so the comparison is
    // case-sensitive. The last two are shorter than the five characters compared.
    const Case cases[] = {
        {"upper.itm", "{\\RTF1 <azk>\r\n0 \"x\" ;"},
        {"plain.itm", "<azk> <fd 30>\r\n+101 \"WORD\" ;\r\n"},
        {"short.itm", "{\\r"},  // shorter than the signature
        {"one.itm", "{"},
    };
    // The tables an RTF file with the one font Arial gets.
    std::string reference = write("reference.rtf", "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}}}");
    ASSERT_FALSE(runner::open_rtf_item_file(reference).empty());
    // A copy, not a reference: the runs below refill the shared tables, and a reference would then
    // compare them with themselves.
    const runner::DocumentTables one_font = runner::document_tables();
    // Removes the output of the reference run, so that the existence check in the loop speaks for
    // the plain files alone.
    fs::remove(parsed_path());

    for (const Case& c : cases) {
        runner::diag_clear();
        // Plants three colours, so that the empty colour table checked below proves that the run
        // cleared it.
        runner::document_tables().colors.resize(3);
        std::string item = write(c.name, c.bytes);
        EXPECT_EQ(runner::open_rtf_item_file(item), item) << c.name;
        EXPECT_EQ(diag_lines(),
                  std::vector<std::string>{"<" + item + "> is not an RTF file, first chars are not \"{\\rtf\""});
        const runner::DocumentTables& t = runner::document_tables();
        ASSERT_EQ(t.fonts.size(), one_font.fonts.size()) << c.name;
        for (size_t i = 0; i < t.fonts.size(); ++i) {
            EXPECT_EQ(t.fonts[i].face, one_font.fonts[i].face);
            EXPECT_EQ(t.fonts[i].number, one_font.fonts[i].number);
            EXPECT_EQ(t.fonts[i].family, one_font.fonts[i].family);
        }
        EXPECT_EQ(t.fonts[0].face, "Arial");
        EXPECT_TRUE(t.colors.empty());
        EXPECT_EQ(t.default_font, 0);
        EXPECT_EQ(t.default_size, 20);
        EXPECT_EQ(read(item), c.bytes);
        EXPECT_FALSE(fs::exists(parsed_path())) << c.name;
    }
}

TEST_F(MappedFileTest, FailuresOfTheRtfEntry) {
    std::string empty = write("empty.rtf", "");
    std::string missing = (dir_ / "missing.rtf").string();
    // The closing brace ends the bold group, which leaves the document's own group open at the end
    // of the file.
    std::string broken = write("broken.rtf", "{\\rtf1 {\\b a}");
    std::string good = write("good.rtf", "{\\rtf1 a}");
    struct Case {
        std::string path;
        std::string message;
    };
    // An empty file is opened but has nothing to map, hence its different message. A folder is
    // reported just like a missing file.
    const Case cases[] = {
        {empty, "Cannot create file mapping object"},
        {missing, "Cannot open file <" + missing + ">"},
        {dir_.string(), "Cannot open file <" + dir_.string() + ">"},
        {broken, "Missing } in RTF file"},
    };
    for (const Case& c : cases) {
        runner::diag_clear();
        EXPECT_EQ(runner::open_rtf_item_file(c.path), "") << c.path;
        EXPECT_EQ(diag_lines(), std::vector<std::string>{c.message});
    }

    runner::diag_clear();
    std::string nowhere = (dir_ / "no_such_folder").string();
    // The input is sound, so the failure comes from the output: a work folder that does not exist
    // is reported, not created.
    runner::set_work_folder(nowhere);
    EXPECT_EQ(runner::open_rtf_item_file(good), "");
    std::string out = (fs::path(nowhere) / "rtfparsed.itm").string();
    EXPECT_EQ(diag_lines(), std::vector<std::string>{"cannot open <" + out + "> rtf parsed output file"});
}

TEST_F(MappedFileTest, IgnoreUnknownSettingReachesTheConverter) {
    std::string item = write("task.rtf", "{\\rtf1 \"a\\emdash b\"}");
    EXPECT_EQ(runner::open_rtf_item_file(item), "");
    EXPECT_EQ(diag_lines(), std::vector<std::string>{"RTF control word <\\emdash> used in quoted text, not supported; "
                                                     "tick \"Ignore unknown RTF\" (or give --ignore-unknown-rtf) "
                                                     "to drop such words"});
    // The same file now converts without \emdash. The space after the word was its delimiter and
    // goes with it, so a and b join.
    runner::set_rtf_ignore_unknown(true);
    EXPECT_EQ(runner::open_rtf_item_file(item), parsed_path());
    EXPECT_EQ(read(parsed_path()), "\"{ab\"");
}

TEST_F(MappedFileTest, WordProcessorFixtureThroughTheEntry) {
    std::string fixture = (fs::path(__FILE__).parent_path() / "fixtures" / "wordprocessor.rtf").string();
    // The file has control words inside quotes that the converter does not know, such as \hich,
    // and would be refused without this.
    runner::set_rtf_ignore_unknown(true);
    ASSERT_EQ(runner::open_rtf_item_file(fixture), parsed_path());
    std::string text = read(parsed_path());
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "<azk> <N 5> <T 2000> <fd 30> <cr> <id KEYBOARD>");
    EXPECT_NE(text.find("+101 \"{+\" / * \"{}{\\fs36 \\b \\f6 HOUSE}{\" ;\r\n"), std::string::npos);
    EXPECT_EQ(runner::document_tables().default_font, 5);
    EXPECT_EQ(runner::document_tables().fonts[7].face, "Courier New");
}

TEST_F(MappedFileTest, MapFileReadsTheWholeFileOnce) {
    std::string bytes;
    // The letters repeat every 26 bytes, which divides no power of two, so a lost or doubled block
    // of such a size would break the pattern.
    for (int i = 0; i < 300000; ++i) bytes += char('a' + i % 26);
    std::string path = write("big.itm", bytes);
    runner::FileView view;
    ASSERT_TRUE(runner::map_file(path, view));
    write("big.itm", "changed");  // the view is a copy: later writes do not reach it
    EXPECT_EQ(std::string(view.start(), view.end()), bytes);
    runner::unmap_file(view);
    EXPECT_FALSE(view.held());
    runner::unmap_file(view);  // nothing held: nothing happens

    runner::FileView moved;
    ASSERT_TRUE(runner::map_file(path, view));
    // Move assignment hands the held bytes over. They are the second version of the file, because
    // the view was mapped again after the rewrite.
    moved = std::move(view);
    EXPECT_EQ(std::string(moved.start(), moved.end()), "changed");
}

TEST_F(MappedFileTest, MreadHasOneSlot) {
    std::string a = write("a.itm", "first file");
    std::string b = write("b.itm", "second");
    size_t size = 0;
    const char* view = runner::mread(a, size);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, size), "first file");

    // The odd starting value shows that a refused call leaves the caller's size untouched.
    size_t other = 99;
    EXPECT_EQ(runner::mread(b, other), nullptr);
    EXPECT_EQ(other, 99u);
    EXPECT_EQ(diag_lines(), std::vector<std::string>{"Previous mread() not completed"});
    EXPECT_EQ(std::string(view, size), "first file");  // the outstanding view stays valid

    runner::mread_release(view);
    runner::mread_release(view);  // a release while free does nothing
    const char* second = runner::mread(b, size);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second, size), "second");
    runner::mread_release(second);
}

// Had the first failure kept the slot, the second call would report an unfinished mread() instead
// of its own error.
TEST_F(MappedFileTest, FailedMreadLeavesTheSlotFree) {
    std::string empty = write("empty.itm", "");
    std::string good = write("good.itm", "ok");
    std::string missing = (dir_ / "missing.itm").string();
    size_t size = 0;
    EXPECT_EQ(runner::mread(missing, size), nullptr);
    EXPECT_EQ(runner::mread(empty, size), nullptr);
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"Cannot open file <" + missing + ">",
                                                      "Cannot create file mapping object"}));
    const char* view = runner::mread(good, size);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, size), "ok");
}

TEST_F(MappedFileTest, PipesAndDevicesAreRefusedWithoutOpeningThem) {
    // Opening a pipe for reading waits for a writer, and reading it waits for data: a job
    // on one would never end. This test holds the pipe open itself, so that it cannot hang.
    std::string pipe = (dir_ / "pipe.itm").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opened for both reading and writing, the pipe has a reader and a writer at once, so on Linux
    // neither this open nor a later one waits for a partner.
    int holder = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // One path has no data yet, one ends at once and one never ends; the three ways of reading a
    // file refuse each with the same single line.
    for (const std::string& path : {pipe, std::string("/dev/null"), std::string("/dev/zero")}) {
        const std::vector<std::string> refused{"Cannot open file <" + path +
                                               ">: it is not a regular file (a pipe or a device?)"};
        runner::diag_clear();
        EXPECT_EQ(runner::open_rtf_item_file(path), "");
        EXPECT_EQ(diag_lines(), refused);
        runner::diag_clear();
        size_t size = 0;
        EXPECT_EQ(runner::mread(path, size), nullptr);
        EXPECT_EQ(diag_lines(), refused);
        runner::diag_clear();
        runner::FileView view;
        EXPECT_FALSE(runner::map_file(path, view));
        EXPECT_EQ(diag_lines(), refused);
    }
    close(holder);
}

TEST_F(MappedFileTest, PlainTextInUtf8IsReadAsUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        bool utf8;
    };
    // A file counts as UTF-8 when it is well formed and has at least one byte outside ASCII; the
    // mark at the start is enough. ED A0 80 would be D800, a surrogate, and F4 90 80 80 would be
    // 110000 hex, just past the last code point, so both are refused.
    const Case cases[] = {
        {"greek.itm", "<azk>\r\n+1 \"\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82\" ;\r\n", true},
        {"chinese.itm", "+1 \"\xE6\x9D\xB1\xE4\xBA\xAC\" ;", true},
        {"emoji.itm", "+1 \"\xF0\x9F\x98\x80\" ;", true},
        {"mark.itm", "\xEF\xBB\xBF<azk>\r\n+1 \"a\" ;", true},
        {"ascii.itm", "<azk>\r\n+1 \"word\" ;", false},
        {"windows.itm", "+1 \"caf\xE9\" ;", false},
        {"overlong.itm", "+1 \"\xC0\xAF\" ;", false},
        {"surrogate.itm", "+1 \"\xED\xA0\x80\" ;", false},
        {"beyond.itm", "+1 \"\xF4\x90\x80\x80\" ;", false},
        {"cut.itm", "+1 \"\xE6\x9D", false},
    };
    for (const Case& c : cases) {
        runner::diag_clear();
        std::string item = write(c.name, c.bytes);
        EXPECT_EQ(runner::open_rtf_item_file(item), item) << c.name;
        // The notice about the missing signature comes first, and the UTF-8 line follows it.
        std::vector<std::string> expected{"<" + item + "> is not an RTF file, first chars are not \"{\\rtf\""};
        if (c.utf8) expected.push_back("<" + item + "> is read as UTF-8 text");
        EXPECT_EQ(diag_lines(), expected) << c.name;
        EXPECT_EQ(runner::document_tables().utf8_text, c.utf8) << c.name;
        EXPECT_EQ(read(item), c.bytes);
    }
    // The next file starts afresh.
    write("greek.itm", "+1 \"\xCE\xBB\" ;");
    ASSERT_EQ(runner::open_rtf_item_file((dir_ / "greek.itm").string()), (dir_ / "greek.itm").string());
    // Makes sure the flag is set, so that finding it cleared after the RTF run means something.
    ASSERT_TRUE(runner::document_tables().utf8_text);
    ASSERT_EQ(runner::open_rtf_item_file(write("task.rtf", "{\\rtf1 a}")), parsed_path());
    EXPECT_FALSE(runner::document_tables().utf8_text);
}

}  // namespace

// A disk that fills while the converted file is written: the conversion fails with a message
// and names no file to run.
TEST_F(MappedFileTest, FullDiskWhileWritingTheParsedFile) {
    // Written before the simulation begins, so the input itself is not touched by the write fault.
    std::string good = write("good.rtf", "{\\rtf1 \"some text for the item\" ;}");
    sim::begin({});
    // Lets three bytes through to the converted file and fails the writes after that, so the error
    // comes in the middle of the text.
    sim::fail_file_writes("*rtfparsed.itm", 3);
    EXPECT_EQ(runner::open_rtf_item_file(good), "");
    sim::end();
    ASSERT_FALSE(diag_lines().empty());
    // Looks at the last line alone, which leaves room for other diagnostics before it.
    EXPECT_EQ(diag_lines().back(), "Error writing char to RTF parsed file");
}
