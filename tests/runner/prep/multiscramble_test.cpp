// Multiscrambling: the conversion between passes, the passes themselves on files in a fresh
// temporary work folder, and every message.
#include "runner/prep/multiscramble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.h"
#include "runner/prep/mapped_file.h"
#include "runner/prep/scramble.h"
#include "runner/base/diag.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

// Checks the step between scrambling passes in memory, then whole runs on files. The first pass
// scrambles the item file with its own letters; multiscramble_convert then turns the keywords of
// the next iteration into letters and marks the scrambler reads, and the result is written as
// multiscramble1.itm, multiscramble2.itm and so on, each the input of the following pass. The runs
// compare the last file, these intermediate files and the diagnostics. The work folder, the mread
// slot, the diagnostics and the seeded mark outlive a test, so the fixture resets them for each
// one.
class MultiscrambleTest : public SimTest {
protected:
    void SetUp() override {
        start();
        set_work_folder(dir_.string());
        mread_release();
        diag_clear();
        scramble_reset_seeded_mark();
    }
    void TearDown() override {
        mread_release();
        set_work_folder("");
        scramble_reset_seeded_mark();
        // The base class is taken down last, after this class has undone its own settings.
        SimTest::TearDown();
    }

    std::string write(const std::string& name, const std::string& bytes) {
        test_support::write_file(folder_.file(name), bytes);
        return folder_.file(name);
    }
    static std::string read(const std::string& path) { return test_support::read_file(path); }
    std::string path_of(const std::string& name) const { return (dir_ / name).string(); }
    // Compares whole lines, so a message that merely contains the text does not count.
    static bool has_line(const std::string& line) {
        auto lines = diag_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static int count_lines(const std::string& line) {
        auto lines = diag_lines();
        return int(std::count(lines.begin(), lines.end(), line));
    }
    // Keeps the line feed, so the kind of line end can be checked too. Without a line feed npos +
    // 1 wraps to 0 and the result is empty.
    static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

    test_support::ScratchFolder folder_;
    const fs::path& dir_ = folder_.path();
};

struct ConvertCase {
    const char* name;
    std::string text;
    // The iteration being converted; keywords with another number are copied as they stand.
    int n;
    // The parameter line and the items together, with a carriage return and line feed at the end
    // of each line.
    std::string out;
    // The flag any tells that a multiscramble keyword was met, whichever iteration it names; more
    // tells that one names iteration n + 1, so <mss 2, 5> sets it for n = 1 and <MSS 3,4> does
    // not.
    bool any, more;
};

TEST_F(MultiscrambleTest, ConversionForOneIteration) {
    // The first number in a keyword picks the iteration and the second is the value: for n = 1,
    // <mss 1,10> becomes S10. Keywords with a value are read on the parameter line alone, while
    // the dollar and backslash ones work in the items too. The backslash is put at the start of a
    // new line, which is where the empty line before \2; comes from.
    const std::vector<ConvertCase> cases = {
        {"the valued keywords of iteration 1", "<msg 1, 2> <mss 1,10> <msi 1 , 77> <msvg 1, 10>\n1;\n", 1,
         "G2 S10 I77 <vg 10>\r\n1;\r\n", true, false},
        {"long names", "<multiscramblegroup 1,3><multiscramblescramble 1,4>\n", 1, "G3S4\r\n", true, false},
        {"dollars and backslashes in both parts", "<msd 1>\n1;\n<msd 1>x<msd 1>\n<msb 1>2;\n", 1,
         "$\r\n1;\r\n$x$\r\n\r\n\\2;\r\n", true, false},
        {"the next iteration is copied and asks for another pass", "<mss 2, 5> <msd 2>\n<msb 2>1;\n", 1,
         "<mss 2, 5> <msd 2>\r\n<msb 2>1;\r\n", true, true},
        {"later iterations survive unchanged", "<MSS 3,4>\n<ms# 3>1;\n", 1, "<MSS 3,4>\r\n<ms# 3>1;\r\n", true,
         false},
        {"earlier iterations are copied", "<mss 1, 4>\n", 2, "<mss 1, 4>\r\n", true, false},
        {"valued keywords in the items are not read", "S1\n<mss 1, 3>1;\n", 1, "\r\n<mss 1, 3>1;\r\n", false, false},
        {"old letters, quotes and semicolons leave the parameter line", "S12 g3 i44 \"ab\";x\nS1 \"q\";\n", 1,
         "   abx\r\nS1 \"q\";\r\n", false, false},
        {"other keywords are copied as they stand", "<FD 30><ep> x\n<eop> G2\n\"a\";\n", 1,
         "<FD 30><ep> x\r\n<eop> G2\r\n\"a\";\r\n", false, false},
        {"a '<' that starts no keyword is kept", "<zzz>\n x < 9 <msd 1> c <", 1, "<zzz>\r\n x < 9 $ c <", true,
         false},
        {"a line feed after a failed '<' still ends the parameters", "< \nzzz> S2\n", 1, "< \r\nzzz> S2\r\n",
         false, false},
        {"a keyword in the items alone counts", "S0\n1;\n<msd 1>f<msd 1>\n", 1, "\r\n1;\r\n$f$\r\n", true, false},
    };
    for (const ConvertCase& c : cases) {
        std::string out;
        size_t param_size = 0;
        bool any = false, more = false;
        ASSERT_TRUE(multiscramble_convert(c.text.data(), c.text.data() + c.text.size(), c.n, &out, &param_size,
                                          &any, &more))
            << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(any, c.any) << c.name;
        EXPECT_EQ(more, c.more) << c.name;
    }
}

TEST_F(MultiscrambleTest, AReplacementLaterInTheLineWins) {
    std::string text = "<scramble 2> <mss 1, 1>\n1;\n";
    std::string out;
    size_t param_size = 0;
    bool any = false, more = false;
    ASSERT_TRUE(multiscramble_convert(text.data(), text.data() + text.size(), 1, &out, &param_size, &any, &more));
    // param_size covers the line end as well: 12 characters of <scramble 2>, a space, S1 and two
    // for the line end make 17.
    EXPECT_EQ(out.substr(0, param_size), "<scramble 2> S1\r\n");
    ScrambleParams p;
    // Both settings reach the scrambler's own reader, which keeps the last one it meets, so S1
    // overrides the 2.
    ASSERT_TRUE(read_scramble_params(out.data(), out.data() + out.size(), &p));
    EXPECT_EQ(p.scramble, 1);
}

TEST_F(MultiscrambleTest, WithoutKeywordsOneScrambleAndNoIntermediateFile) {
    std::string in = write("in.itm", "S2 I3\n1;\n2;\n");
    std::string result;
    ASSERT_TRUE(multiscramble(in, &result));
    EXPECT_EQ(result, path_of("scrambled.itm"));
    EXPECT_EQ(read(result), "S2 I3\r\n2;\r\n1;\r\n");
    // With no multiscramble keyword there is nothing to convert, so the first pass is also the
    // last.
    EXPECT_FALSE(fs::exists(path_of("multiscramble1.itm")));
    EXPECT_EQ(count_lines("Getting file -- Wait"), 1);
    // The same run through the other entry, which returns the path itself, and an empty one on
    // failure.
    EXPECT_EQ(multiscramble_file(in), path_of("scrambled.itm"));
}

TEST_F(MultiscrambleTest, TheSecondPassUsesTheIterationOneValues) {
    std::string in = write("in.itm", "S2 I3 <msg 1, 2> <mss 1, 10>\n1;\n2;\n3;\n4;\n5;\n6;\n7;\n8;\n");
    std::string result;
    ASSERT_TRUE(multiscramble(in, &result));
    EXPECT_EQ(result, path_of("scrambled.itm"));
    // The first pass used the file's own S2 I3; the letters are gone from the next line.
    std::string first = read(path_of("multiscramble1.itm"));
    // S2 and I3 were removed but the space after each stayed, which gives the two leading blanks.
    EXPECT_EQ(first_line(first), "  G2 S10\r\n");
    EXPECT_TRUE(has_line("Multi-Scrambling iteration 1"));
    // The line appears once for each pass, so two of them mean two passes.
    EXPECT_EQ(count_lines("Getting file -- Wait"), 2);
    // The second pass groups by two: whatever the first pass did, each written pair is the
    // two lines that stood together in the first pass's output.
    std::vector<std::string> before, after;
    // Splits the items into lines, skipping the parameter line and keeping the line ends. The text
    // must end in a line feed: without one, the search returns npos and p wraps to the start.
    auto lines = [](const std::string& text) {
        std::vector<std::string> v;
        size_t p = text.find('\n') + 1;
        while (p < text.size()) {
            size_t e = text.find('\n', p);
            v.push_back(text.substr(p, e - p));
            p = e + 1;
        }
        return v;
    };
    before = lines(first);
    after = lines(read(result));
    ASSERT_EQ(after.size(), 8u);
    // Steps from one written pair to the next. The first line of a pair must have stood at an even
    // place before, and its partner right behind it.
    for (size_t k = 0; k < 8; k += 2) {
        auto at = std::find(before.begin(), before.end(), after[k]);
        ASSERT_NE(at, before.end());
        size_t i = size_t(at - before.begin());
        EXPECT_EQ(i % 2, 0u);
        EXPECT_EQ(before[i + 1], after[k + 1]);
    }
}

TEST_F(MultiscrambleTest, DollarKeywordsBecomeFixedSectionsInTheSecondPass) {
    std::string in = write("in.itm", "S1 I1 <mss 1, 1>\n1;\n<msd 1>fixed<msd 1>\n2;\n3;\n");
    std::string result;
    ASSERT_TRUE(multiscramble(in, &result));
    // In the first pass the keywords were text of item 2 and moved with it.
    EXPECT_NE(read(path_of("multiscramble1.itm")).find("$fixed$2;"), std::string::npos);
    std::string out = read(result);
    // The second pass takes the dollars as marks around fixed text: it writes the text on a line
    // of its own and drops the marks.
    EXPECT_NE(out.find("\r\nfixed\r\n"), std::string::npos);
    EXPECT_EQ(out.find('$'), std::string::npos);
    for (const char* item : {"1;", "2;", "3;"}) EXPECT_NE(out.find(item), std::string::npos);
}

TEST_F(MultiscrambleTest, ABackslashKeywordSplitsBlocksInTheThirdPass) {
    // Passes 1 and 2 do not scramble; pass 3 has S1 G2, so each block of three items ends
    // with one item that fills no group, and the warnings name both blocks.
    std::string in = write("in.itm", "<mss 2, 1> <msg 2, 2>\n1;\n2;\n3;\n<msb 2>4;\n5;\n6;\n");
    std::string result;
    ASSERT_TRUE(multiscramble(in, &result));
    EXPECT_EQ(result, path_of("scrambled.itm"));
    // The keyword belongs to iteration 2, so the first intermediate file still carries it as text
    // and the second one has the backslash.
    EXPECT_NE(read(path_of("multiscramble1.itm")).find("<msb 2>4;"), std::string::npos);
    EXPECT_NE(read(path_of("multiscramble2.itm")).find("\r\n\\4;"), std::string::npos);
    EXPECT_TRUE(has_line("Multi-Scrambling iteration 2"));
    // Three items in groups of two leave one over in each block, and blocks are numbered from 1.
    for (int block : {1, 2}) {
        EXPECT_TRUE(has_line("*** 1 item(s) at the end of block " + std::to_string(block) +
                             " do not fill a whole group: written unscrambled at the end of the block"));
    }
    // Each block has a single pair, with nothing to change places with, and the odd item stays at
    // the block's end, so the order is the original one although the pass did scramble.
    EXPECT_EQ(read(result), "S1 G2\r\n1;\r\n2;\r\n3;\r\n4;\r\n5;\r\n6;\r\n");
}

TEST_F(MultiscrambleTest, IntermediateFilesOfThatNameAreReplaced) {
    write("multiscramble1.itm", "stale");
    std::string in = write("in.itm", "<mss 1, 1> I2\n1;\n2;\n");
    std::string result;
    ASSERT_TRUE(multiscramble(in, &result));
    // The stale text is gone. The blank before the line end is the one that stood in front of the
    // removed I2.
    EXPECT_EQ(first_line(read(path_of("multiscramble1.itm"))), "S1 \r\n");
}

// Nothing asks for scrambling or for another pass, so the item file itself is the result, and a
// clean-up by name must not take it away.
TEST_F(MultiscrambleTest, AnItemFileNamedLikeTheIntermediateFileIsNotDeleted) {
    std::string in = write("multiscramble1.itm", "no scramble\n1;\n");
    std::string result;
    ASSERT_TRUE(multiscramble(in, &result));
    EXPECT_EQ(result, in);
    // The bare line feeds show that the file was not even rewritten.
    EXPECT_EQ(read(in), "no scramble\n1;\n");
}

struct FailCase {
    const char* name;
    std::string text;
    std::string line;
};

TEST_F(MultiscrambleTest, EveryFailureHasItsMessage) {
    // A bad keyword is quoted under its long name whatever the file used, so <msg x> is reported
    // as MULTISCRAMBLEG x. The last row passes on the scrambler's own message from the first pass.
    const std::vector<FailCase> cases = {
        {"missing </ep>: a quote", "<ep> S0\n1 \"a\";\n", "Illegal parameter character '\"', missing </ep> maybe?"},
        {"missing </ep>: a semicolon", "<ep> S0\n1;\n", "Illegal parameter character ';', missing </ep> maybe?"},
        {"a value that is no number pair", "S0 <msg x>\n1;\n", "Invalid multiscramble keyword <MULTISCRAMBLEG x>"},
        {"one number only", "S0 <mss 1>\n1;\n", "Invalid multiscramble keyword <MULTISCRAMBLES 1>"},
        {"the scrambler's own failure", "S-1 <mss 1, 1>\n1;\n", "NEGATIVE SCRAMBLE PARAMETERS"},
    };
    for (const FailCase& c : cases) {
        diag_clear();
        std::string in = write("in.itm", c.text);
        std::string result;
        EXPECT_FALSE(multiscramble(in, &result)) << c.name;
        EXPECT_TRUE(has_line(c.line)) << c.name;
        // The other entry signals the same failure with an empty path.
        EXPECT_EQ(multiscramble_file(in), "") << c.name;
    }
}

TEST_F(MultiscrambleTest, AnIntermediateFileThatCannotBeCreated) {
    // A folder that already has the file's name cannot be opened for writing, so the output step
    // fails.
    fs::create_directories(path_of("multiscramble1.itm"));
    std::string in = write("in.itm", "S0 <mss 1, 1>\n1;\n");
    std::string result;
    EXPECT_FALSE(multiscramble(in, &result));
    EXPECT_TRUE(has_line("Unable to open output file for multiscrambling <" + path_of("multiscramble1.itm") + ">"));
}

TEST_F(MultiscrambleTest, FailedWritesOfTheParameterLineAndTheBody) {
    // The first pass does not scramble, so the only file written is multiscramble1.itm, whose
    // parameter line "G2 S1\r\n" is 7 bytes. The disk is full once the limit is written.
    std::string in = write("in.itm", "<msg 1,2> <mss 1,1>\n1;\n2;\n3;\n4;\n");
    struct Case {
        uint64_t limit;
        const char* line;
    };
    // A limit of 3 runs out inside the 7-byte parameter line. A limit of 7 lets that line through
    // whole and stops the first byte of the body.
    for (Case c : {Case{3, "Error writing multiscramble parameter line <%s>"},
                   Case{7, "Error writing multiscramble item file body <%s>"}}) {
        diag_clear();
        sim::fail_file_writes("*multiscramble1.itm", c.limit);
        std::string result;
        bool ok = multiscramble(in, &result);
        // Cleared before the checks, so the fault is gone before the next case sets its own limit.
        sim::clear_file_faults();
        EXPECT_FALSE(ok);
        std::string line = c.line;
        line.replace(line.find("%s"), 2, path_of("multiscramble1.itm"));
        EXPECT_TRUE(has_line(line)) << line;
    }
}

}  // namespace
}  // namespace runner
