// Scrambling: orders worked out by hand from the generator, properties over many seeds,
// seeding, the rest of a block that fills no group, and every message. Each test writes its
// files into a fresh temporary work folder.
#include "runner/prep/scramble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/random.h"
#include "platform/sim/sim.h"
#include "runner/prep/mapped_file.h"
#include "runner/base/diag.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

class ScrambleTest : public SimTest {
protected:
    void SetUp() override {
        start();
        set_work_folder(dir_.string());
        mread_release();
        diag_clear();
        scramble_reset_seeded_mark();
        scramble_set_tick_source(nullptr);
        scramble_set_alloc_hook(nullptr);
        core::random_seed(1);
    }
    void TearDown() override {
        mread_release();
        set_work_folder("");
        scramble_reset_seeded_mark();
        scramble_set_tick_source(nullptr);
        scramble_set_alloc_hook(nullptr);
        SimTest::TearDown();
    }

    std::string write(const std::string& name, const std::string& bytes) {
        test_support::write_file(folder_.file(name), bytes);
        return folder_.file(name);
    }
    static std::string read(const std::string& path) { return test_support::read_file(path); }
    std::string scrambled_path() const { return (dir_ / "scrambled.itm").string(); }

    // Scrambles text from "in.itm"; *out: the bytes of the file scramble() returned.
    bool run(const std::string& text, std::string* out = nullptr, std::string* result = nullptr) {
        std::string in = write("in.itm", text);
        std::string r;
        bool ok = scramble(in, &r);
        if (result) *result = r;
        if (ok && out) *out = read(r);
        return ok;
    }
    static bool has_line(const std::string& line) {
        auto lines = diag_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test_support::ScratchFolder folder_;
    const fs::path& dir_ = folder_.path();
};

// The item numbers of the output, in order: the leading number of each line after the
// parameter line ("fix" lines of fixed sections give -1).
std::vector<int> order_of(const std::string& out) {
    std::vector<int> order;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        order.push_back(isdigit((unsigned char)line[0]) ? std::stoi(line) : -1);
    }
    return order;
}

// "1;\n2;\n...n;\n" from first to last.
std::string items(int first, int last) {
    std::string s;
    for (int i = first; i <= last; ++i) s += std::to_string(i) + ";\n";
    return s;
}

// Seed 1, S = 2, G = 1, a fixed section after item 2, two blocks. The draws from seed 1 are
// 346, 130, 10982, 1090, 11656, 7117, 17595, 6415, 22948, 31126, 9004, 14558, 3571, 22879,
// 18492, 1360, 5412, 26721. Block 1 has sets {1,2} {3,4}: the set order takes 346 (slot 0)
// then four even draws that miss, then 7117 (slot 1): sets 1, 2. Set 1: 17595 fills slot 1,
// 6415 misses, 22948 fills slot 0: groups 2, 1; then the counter is 2 and the fixed section
// (position 2/1) follows. Set 2: 31126 (slot 0), 9004 and 14558 miss, 3571 (slot 1): 3, 4.
// Block 2 has sets {5,6} {7}: 22879 (slot 1), 18492 (slot 0): set 2 first; its one group
// takes 1360; set 1: 5412 (slot 0), 26721 (slot 1): 5, 6.
TEST_F(ScrambleTest, GoldenFileFromSeedOne) {
    std::string in = "S2 G1 I1 $$\r\n1 a;\r\n2 b;\r\n$fix;$\r\n3 c;\r\n4 d;\r\n\\\r\n5 e;\r\n6 f;\r\n7 g;\r\n";
    std::string out, result;
    ASSERT_TRUE(run(in, &out, &result));
    EXPECT_EQ(result, scrambled_path());
    EXPECT_EQ(out, "S2 G1 I1 \r\n2 b;\r\n1 a;\r\nfix;\r\n3 c;\r\n4 d;\r\n7 g;\r\n5 e;\r\n6 f;\r\n");
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"Getting file -- Wait", "  "}));
}

struct OrderCase {
    const char* name;
    std::string text;
    std::vector<int> order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Each order worked out from the draws of its seed.
const std::vector<OrderCase>& order_cases() {
    static const std::vector<OrderCase> cases = {
        // Seed 2: 692 orders the one set; 32682 % 4 = 2, 21834 % 4 = 2 (miss), 23967 % 4 = 3,
        // 22222 and 2578 miss, 28073 % 4 = 1, four misses, 20112 % 4 = 0: slots 4 3 1 2.
        {"S = item count shuffles the block", "S4 G1 I2\n" + items(1, 4), {4, 3, 1, 2}},
        {"keywords give the same order", "<scramble 4><grouping 1><scrambleseed 2>\n" + items(1, 4), {4, 3, 1, 2}},
        {"short keywords and lower-case letters", "<s 4> g1 i2\n" + items(1, 4), {4, 3, 1, 2}},
        // Seed 5: 1731 % 3 = 0, 32036 % 3 = 2, 21622 % 3 = 1: sets 1 3 2, each a single group.
        {"S = 1: the set order alone", "S1 I5\n" + items(1, 3), {1, 3, 2}},
        // Seed 3: 1038 orders the one set; 32467 odd fills slot 1, 32686 even slot 0: 2 1.
        {"G = 2 keeps each pair in order", "S2 G2 I3\n" + items(1, 4), {3, 4, 1, 2}},
        {"VG = 10 groups 101 102 and 115 117", "S2 <vg 10> I3\n101 a;\n102 b;\n115 c;\n117 d;\n",
         {115, 117, 101, 102}},
        // The same draws with the set of two groups: a quoted "\" line does not split the block.
        {"a backslash line inside quotes is no block separator", "S2 I3\n1 \"a\n\\b\";\n2 x;\n", {2, 1}},
        // Braces hide the letters: S{G7} still groups by 1.
        {"letters inside braces are not parameters", "S4 {G7} I2\n" + items(1, 4), {4, 3, 1, 2}},
    };
    return cases;
}

class ScrambleOrder : public ScrambleTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ScrambleOrder, MatchesTheHandDerivedOrder) {
    std::string out;
    ASSERT_TRUE(run(GetParam().text, &out));
    EXPECT_EQ(order_of(out), GetParam().order) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScrambleOrder, ::testing::ValuesIn(order_cases()),
                         [](const auto& info) {
                             std::string s;
                             for (char c : std::string(info.param.name)) s += isalnum((unsigned char)c) ? c : '_';
                             return s;
                         });

TEST_F(ScrambleTest, PropertiesHoldForManySeeds) {
    std::set<int> first_items;
    for (int seed = 1; seed <= 150; ++seed) {
        std::string s = std::to_string(seed);
        std::string out;
        std::vector<int> o;

        // S = 2, G = 1: the pairs 1-2, 3-4, ... stay adjacent, in either order.
        ASSERT_TRUE(run("S2 I" + s + "\n" + items(1, 8), &out));
        o = order_of(out);
        ASSERT_EQ(o.size(), 8u);
        for (size_t k = 0; k < 8; k += 2) EXPECT_EQ((o[k] + 1) / 2, (o[k + 1] + 1) / 2) << "seed " << seed;
        std::vector<int> sorted = o;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

        // G = 2: each pair together and in order.
        ASSERT_TRUE(run("S4 G2 I" + s + "\n" + items(1, 8), &out));
        o = order_of(out);
        ASSERT_EQ(o.size(), 8u);
        for (size_t k = 0; k < 8; k += 2) {
            EXPECT_EQ(o[k] % 2, 1);
            EXPECT_EQ(o[k + 1], o[k] + 1);
        }

        // No item crosses a block.
        ASSERT_TRUE(run("S4 I" + s + "\n" + items(1, 4) + "\\\n" + items(5, 8), &out));
        o = order_of(out);
        ASSERT_EQ(o.size(), 8u);
        for (size_t k = 0; k < 4; ++k) EXPECT_LE(o[k], 4);

        // A fixed section after the fourth item is written after the fourth written item.
        ASSERT_TRUE(run("S8 I" + s + "\n" + items(1, 4) + "$fixed$\n" + items(5, 8), &out));
        o = order_of(out);
        ASSERT_EQ(o.size(), 9u);
        EXPECT_EQ(o[4], -1);
        first_items.insert(o[0]);
    }
    // S = the item count really shuffles: every item came first for some seed.
    EXPECT_EQ(first_items.size(), 8u);
}

TEST_F(ScrambleTest, TheSameSeedGivesTheSameBytes) {
    std::string text = "S3 G2 I4242\n" + items(1, 40) + "$f$\n\\\n" + items(41, 60);
    std::string a, b;
    ASSERT_TRUE(run(text, &a));
    scramble_reset_seeded_mark();
    core::random_seed(99);
    ASSERT_TRUE(run(text, &b));
    EXPECT_EQ(a, b);
}

uint32_t g_tick = 7;
int g_tick_calls = 0;
uint32_t test_tick() {
    ++g_tick_calls;
    return g_tick;
}

// Without a seed the tick count seeds once per program run. Seed 7: 2424, 31604, 10557, 7276,
// 9515, 12651, 14927, 4869, 23845, 14655, 7345, 15116. First scramble: 2424 orders the one
// set; 31604 (slot 0), 10557 (slot 1): 1 2. Second: 7276; 9515 (slot 1), six odd misses,
// 15116 (slot 0): 2 1. A reseed would have given 1 2 again.
TEST_F(ScrambleTest, WithoutASeedTwoScramblesContinueOneStream) {
    g_tick = 7;
    g_tick_calls = 0;
    scramble_set_tick_source(test_tick);
    std::string out;
    ASSERT_TRUE(run("S2\n1;\n2;\n", &out));
    EXPECT_EQ(order_of(out), (std::vector<int>{1, 2}));
    ASSERT_TRUE(run("S2\n1;\n2;\n", &out));
    EXPECT_EQ(order_of(out), (std::vector<int>{2, 1}));
    EXPECT_EQ(g_tick_calls, 1);
}

TEST_F(ScrambleTest, ATickCountOfZeroStillMarksTheGeneratorSeeded) {
    g_tick = 0;
    g_tick_calls = 0;
    scramble_set_tick_source(test_tick);
    ASSERT_TRUE(run("S2\n1;\n2;\n"));
    ASSERT_TRUE(run("S2\n1;\n2;\n"));
    EXPECT_EQ(g_tick_calls, 1);
}

TEST_F(ScrambleTest, AGivenSeedReseedsEveryScramble) {
    std::string a, b;
    ASSERT_TRUE(run("S2 I3\n" + items(1, 4), &a));
    ASSERT_TRUE(run("S2 I3\n" + items(1, 4), &b));
    EXPECT_EQ(a, b);
}

TEST_F(ScrambleTest, NoScrambleUsesTheInputAndStillSeeds) {
    std::string result;
    ASSERT_TRUE(run("S0 I5\n" + items(1, 3), nullptr, &result));
    EXPECT_EQ(result, (dir_ / "in.itm").string());
    EXPECT_FALSE(fs::exists(scrambled_path()));
    EXPECT_EQ(core::random_state().low, 5u);
    EXPECT_EQ(core::random_state().high, 0u);
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"Getting file -- Wait", "No scramble"}));
}

TEST_F(ScrambleTest, TheClockSeedsInMillisecondsOfThePlatformClock) {
    sim::run_for_ms(234);  // the simulated clock starts at 1000 ms
    ASSERT_TRUE(run("no scramble here\n" + items(1, 2)));
    EXPECT_EQ(core::random_state().low, 1234u);
    EXPECT_TRUE(scramble_seeded_mark());
}

struct ParamCase {
    const char* name;
    std::string text;
    int s, g, seed, vg;
    size_t section_end;
};

TEST_F(ScrambleTest, ParameterReading) {
    const std::vector<ParamCase> cases = {
        {"letters with blanks", "S 3 G2 I 17\nS9;", 3, 2, 17, 0, 12},
        {"a letter without a number leaves the value", "S4 S G\n", 4, 0, 0, 0, 7},
        {"a letter does not read the next line's number", "S2 G\n5;\n", 2, 0, 0, 0, 5},
        {"keywords", "<scramble 5><g 2><ss 9><variablegrouping 10>\n", 5, 2, 9, 10, 45},
        {"later wins", "S2 <s 6>\n", 6, 0, 0, 0, 9},
        {"extended section", "<ep>\nS2\nG3<eop>S9\n", 2, 3, 0, 0, 15},
        {"an odd $ extends to the next $", "S2 $\nS5\n$G4\n", 2, 0, 0, 0, 9},
        {"no line feed: the whole text", "S2", 2, 0, 0, 0, 2},
        {"lexer errors are passed over", "<nosuch> S2\n", 2, 0, 0, 0, 12},
        {"negative values are read", "S-1 G-2\n", -1, -2, 0, 0, 8},
    };
    for (const ParamCase& c : cases) {
        ScrambleParams p;
        ASSERT_TRUE(read_scramble_params(c.text.data(), c.text.data() + c.text.size(), &p)) << c.name;
        EXPECT_EQ(p.scramble, c.s) << c.name;
        EXPECT_EQ(p.grouping, c.g) << c.name;
        EXPECT_EQ(p.seed, c.seed) << c.name;
        EXPECT_EQ(p.variable_grouping, c.vg) << c.name;
        EXPECT_EQ(p.section_end, c.section_end) << c.name;
    }
    EXPECT_TRUE(has_line("Unknown keyword <NOSUCH>"));
}

// The rest of a block that fills no whole group is written, unscrambled, with a warning.
// Seed 5 orders two sets 2 1 (1731 fills slot 1, 32036 slot 0).
TEST_F(ScrambleTest, ItemsThatFillNoGroupAreWrittenAfterTheBlock) {
    std::string out;
    ASSERT_TRUE(run("G2 S1 I5\n1 a;\n2 b;\n3 c;\n4 d;\n5 e;\n$after$\n", &out));
    EXPECT_EQ(out, "G2 S1 I5\r\n3 c;\r\n4 d;\r\n1 a;\r\n2 b;\r\n5 e;\r\nafter\r\n");
    EXPECT_TRUE(has_line("*** 1 item(s) at the end of block 1 do not fill a whole group: written unscrambled "
                         "at the end of the block"));
}

TEST_F(ScrambleTest, AFixedSectionAmongTheRestStaysWhereItStands) {
    std::string out;
    ASSERT_TRUE(run("G3 S1 I1\n1;\n2;\n3;\n4;\n$mid$\n5;\n\\\n6;\n7;\n8;\n", &out));
    EXPECT_EQ(out, "G3 S1 I1\r\n1;\r\n2;\r\n3;\r\n4;\r\nmid\r\n5;\r\n6;\r\n7;\r\n8;\r\n");
    EXPECT_TRUE(has_line("*** 2 item(s) at the end of block 1 do not fill a whole group: written unscrambled "
                         "at the end of the block"));
}

TEST_F(ScrambleTest, TextWithoutASemicolonAtTheEndIsKept) {
    std::string out;
    ASSERT_TRUE(run("S1 <vg 10> I1\n101 a;\n102 b;\nlast words", &out));
    EXPECT_EQ(out, "S1 <vg 10> I1\r\n101 a;\r\n102 b;\r\nlast words\r\n");
    EXPECT_TRUE(has_line("*** 1 item(s) at the end of block 1 do not fill a whole group: written unscrambled "
                         "at the end of the block"));
}

TEST_F(ScrambleTest, FixedSectionsAfterTheLastGroupAreWrittenAtTheEnd) {
    std::string out;
    ASSERT_TRUE(run("S1\n$only text$\n", &out));
    EXPECT_EQ(out, "S1\r\nonly text\r\n");
    EXPECT_TRUE(has_line("*** 1 fixed section(s) stand after the last whole group: written at the end"));
}

TEST_F(ScrambleTest, LineBreaksAndQuotedDollarsInFixedSections) {
    // A '$' in quotes does not close a fixed section; ';' closes the quote; the fixed section
    // keeps its line breaks.
    std::string out;
    ASSERT_TRUE(run("S1 I1\n1;\n$say \"$5\";\nnext$\n2;\n", &out));
    EXPECT_EQ(out, "S1 I1\r\n1;\r\nsay \"$5\";\r\nnext\r\n2;\r\n");
}

TEST_F(ScrambleTest, LargePermutationsEndAndAreReproducible) {
    for (size_t n : {size_t(32768), size_t(40000)}) {
        std::vector<int> a(n), b(n);
        core::random_seed(11);
        scramble_permutation(a.data(), n);
        core::random_seed(11);
        scramble_permutation(b.data(), n);
        EXPECT_EQ(a, b);
        std::vector<int> sorted = a;
        std::sort(sorted.begin(), sorted.end());
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(sorted[k], int(k + 1));
    }
    // Above the span: a Fisher-Yates shuffle with two draws per step.
    std::vector<int> c(40000);
    core::random_seed(11);
    scramble_permutation(c.data(), c.size());
    EXPECT_EQ(core::random_state().low, [] {
        core::random_seed(11);
        for (int k = 0; k < 2 * 39999; ++k) core::random15();
        return core::random_state().low;
    }());
}

TEST_F(ScrambleTest, AFileOfManyItemsInOneSetEnds) {
    std::string text = "S40000 I9\n" + items(1, 40000);
    std::string out;
    ASSERT_TRUE(run(text, &out));
    std::vector<int> o = order_of(out);
    ASSERT_EQ(o.size(), 40000u);
    std::sort(o.begin(), o.end());
    for (int k = 0; k < 40000; ++k) ASSERT_EQ(o[size_t(k)], k + 1);
}

// Refuses allocations of one array beyond a size.
ScrambleArray g_refused_array = kScrambleItemOrder;
size_t g_refused_above = 0;
bool refuse(ScrambleArray array, size_t entries) { return array != g_refused_array || entries <= g_refused_above; }

struct MessageCase {
    const char* name;
    std::string text;
    std::string line;
    ScrambleArray refused = kScrambleItemOrder;
    size_t refused_above = SIZE_MAX;
};

std::string dollars(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "$f$\n";
    return s;
}

TEST_F(ScrambleTest, EveryFailureHasItsMessage) {
    const std::vector<MessageCase> cases = {
        {"negative S", "S-1\n1;\n", "NEGATIVE SCRAMBLE PARAMETERS"},
        {"negative G", "S1 G-2\n1;\n", "NEGATIVE SCRAMBLE PARAMETERS"},
        {"negative VG", "S1 <vg -1>\n1;\n", "NEGATIVE SCRAMBLE PARAMETERS"},
        {"odd $ in the items", "S1\n1;\n$open\n2;\n", "MISSING $"},
        {"odd $ in the parameters", "S1 $\n1;\n2;\n", "MISSING $"},
        {"i_order", "S1\n1;\n", "Scramble i_order malloc error", kScrambleItemOrder, 0},
        {"b_order", "S1\n1;\n", "Scramble b_order malloc error", kScrambleBlockOrder, 0},
        {"fxd_pos", "S1\n1;\n", "Scramble fxd_pos malloc error", kScrambleFixedPositions, 0},
        {"fxd_ptr", "S1\n1;\n", "Scramble fxd_ptr malloc error", kScrambleFixedStarts, 0},
        {"too many $", "S1\n" + dollars(101), "TOO MANY $, realloc error to 201", kScrambleFixedPositions, 100},
        {"too many sets", "S1\n" + items(1, 101), "TOO MANY BLOCKS, realloc error to 201", kScrambleBlockOrder, 100},
        {"too many groups in a set", "S101\n" + items(1, 101), "TOO MANY ITEMS, realloc error to 201",
         kScrambleItemOrder, 100},
        {"no file", "", "Cannot open file <" + (dir_ / "missing.itm").string() + ">"},
    };
    for (const MessageCase& c : cases) {
        diag_clear();
        g_refused_array = c.refused;
        g_refused_above = c.refused_above;
        scramble_set_alloc_hook(refuse);
        std::string r;
        bool ok = c.text.empty() ? scramble((dir_ / "missing.itm").string(), &r) : run(c.text);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_TRUE(has_line(c.line)) << c.name;
        EXPECT_FALSE(has_line("  ")) << c.name;
    }
    // The same arrays grow when allowed.
    scramble_set_alloc_hook(nullptr);
    EXPECT_TRUE(run("S101\n" + items(1, 150) + dollars(150)));
}

TEST_F(ScrambleTest, AnOutputFileThatCannotBeCreated) {
    fs::create_directories(scrambled_path());
    EXPECT_FALSE(run("S1\n1;\n"));
    EXPECT_TRUE(has_line("Scramble output error -- Disk full?"));
}

TEST_F(ScrambleTest, AFailedWriteIsAnOutputError) {
    // The disk is full once 4 bytes of the output are written.
    std::string in = write("in.itm", "S1\n" + items(1, 10));
    sim::fail_file_writes("*scrambled.itm", 4);
    std::string r;
    bool ok = scramble(in, &r);
    sim::clear_file_faults();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has_line("Output error"));
}

TEST_F(ScrambleTest, TheInputMayBeTheOutputFile) {
    // A plain item file named scrambled.itm in the work folder is read before it is replaced.
    std::string in = write("scrambled.itm", "S2 I3\n" + items(1, 2));
    std::string r;
    ASSERT_TRUE(scramble(in, &r));
    EXPECT_EQ(order_of(read(r)), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace runner
