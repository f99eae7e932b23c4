/*
 * Tests how macros are defined from text and expanded while an item is copied, character by
 * character, up to its semicolon. Rows of a table hold input texts and expected results; a loop
 * feeds them to define_macro or, through read_item, to copy_item_char, and compares the buffer,
 * the unread text, the diagnostics and the message boxes. Definitions live in the shared
 * macro_list, so a row must define a macro before the item that uses it, and the list is emptied
 * between rows.
 */
#include "runner/prep/macros.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "tests/support/sim_fixture.h"

namespace runner {
namespace {

// macro_list outlives a single test, so it is emptied both before and after each one; otherwise a
// macro left over would be expanded in the next test's items.
class Macros : public SimTest {
protected:
    void SetUp() override {
        start();
        free_macros();
        // Cleared last, so the lines compared later come from the test body and not from the calls
        // above.
        diag_clear();
    }
    void TearDown() override {
        free_macros();
        SimTest::TearDown();
    }
};

struct ItemRead {
    int result;        // kCopyItemEnd, kCopyError, or kCopyOk when the text ran out
    std::string text;  // the item buffer
    std::string rest;  // the file text after the cursor
};

// Copies one item as the job's item reading does: up to and including its ';'.
ItemRead read_item(const std::string& file) {
    ItemBuffer buf;
    EXPECT_TRUE(item_buffer_init(buf));
    const char* cursor = file.data();
    const char* end = cursor + file.size();
    int result = kCopyOk;
    while (cursor < end) {
        char c = *cursor++;
        // The cursor is passed by address because a tilde makes the call consume the following
        // character too; the loop must go on from wherever the call left it.
        result = copy_item_char(buf, c, &cursor, end);
        if (result != kCopyOk) break;
    }
    // Text and rest are copied out here, before the buffer is freed.
    ItemRead r{result, buf.text, std::string(cursor, end)};
    item_buffer_free(buf);
    return r;
}

// One step of a case: a definition (define_macro on the text), or the reading of an item.
struct Step {
    bool define;
    std::string text;
    std::string expect;  // the item buffer
    int result = kCopyItemEnd;
    std::string rest = "";
};

// The expected values are fillers: the loop in Expansion skips its checks after a definition.
Step def(const std::string& text) { return {true, text, "", kCopyOk, ""}; }
Step item(const std::string& text, const std::string& expect, int result = kCopyItemEnd,
          const std::string& rest = "") {
    return {false, text, expect, result, rest};
}

struct MacroCase {
    const char* name;
    std::vector<Step> steps;
    // Compared once after the last step, so it gathers the lines of the whole case in order.
    std::vector<std::string> lines;  // the diagnostic list afterwards
    std::string box;                 // the fatal error's box, if any
};

// Macros a, b, ... each referring to the next; the last one's body is "z".
std::vector<Step> chain(int length) {
    std::vector<Step> steps;
    for (int i = 0; i < length; ++i) {
        std::string name(1, char('a' + i));
        // For example, chain(3) gives "~a ~b", "~b ~c" and "~c z". A length of 16 ends at p and 17
        // at q, which is the name the depth error reports.
        std::string body = i + 1 < length ? "~" + std::string(1, char('a' + i + 1)) : "z";
        steps.push_back(def("~" + name + " " + body));
    }
    return steps;
}

std::vector<Step> with(std::vector<Step> steps, const Step& last) {
    steps.push_back(last);
    return steps;
}

// Each of a to o doubles the next; p is 64 characters: 2^15 * 64 characters in all.
std::vector<Step> doubling() {
    std::vector<Step> steps;
    for (char n = 'a'; n < 'p'; ++n) {
        std::string next(1, char(n + 1));
        steps.push_back(def(std::string("~") + n + " ~" + next + "~" + next));
    }
    steps.push_back(def("~p " + std::string(64, 'x')));
    return steps;
}

// c is empty; b, a and z each refer n times to the one below: n^3 expansions of c.
std::vector<Step> fan_out(int n) {
    std::string b, a, z;
    // Each pass adds one reference to all three bodies, so fan_out(2) makes b "~c~c". Bodies are
    // 2n characters long, and expanding z reads 2n + 2n^2 + 2n^3 of them: 2,020,200 for n = 100,
    // below the limit of 16,777,216, and 54,180,600 for n = 300, above it. The item buffer stays
    // empty throughout, so its own cap can't stop the expansion first.
    for (int i = 0; i < n; ++i) b += "~c", a += "~b", z += "~a";
    return {def("Mc//"), def("Mb/" + b + "/"), def("Ma/" + a + "/"), def("Mz/" + z + "/")};
}

TEST_F(Macros, Expansion) {
    // On an error the buffer keeps what was copied so far: the self reference leaves 16 x, one per
    // permitted level. The cap case would need 2,097,152 characters; it stops at 1,048,499, one
    // short of 1,048,500, the largest capacity within 1,048,576 that steps of 500 from 1000 can
    // reach. In the error cases with rest ";" only "~a" or "~z" has been consumed.
    const std::vector<MacroCase> cases = {
        {"keyword form",
         {def("~w WORD"), item("+101 \"~w\" / * \"X\" ;", "+101 \"WORD\" / * \"X\" ;")}, {}, ""},
        {"double tilde and unknown name", {item("a~~b~Qc;", "a~b~qc;")}, {}, ""},
        {"names ignore case", {def("~A x"), item("~a~A;", "xx;")}, {}, ""},
        {"nested reference", {def("~h big ~g"), def("~g dog"), item("~h;", "big dog;")}, {}, ""},
        {"redefinition applies to later items",
         {def("~g old"), item("~g;", "old;"), def("~g new"), item("~g;", "new;")}, {}, ""},
        {"switch form body with a semicolon", {def("Mg/a;b/"), item("~g c;d", "a;b c;", kCopyItemEnd, "d")},
         {}, ""},
        {"line characters of the file are dropped", {item("a\tb\r\nc;", "abc;")}, {}, ""},
        {"line character after a tilde is dropped", {def("~b x"), item("~\nb;", "~b;")}, {}, ""},
        {"tilde semicolon ends the item", {item("x~;y;", "x~;", kCopyItemEnd, "y;")}, {}, ""},
        {"trailing tilde in a body stays", {def("~t ab~"), item("~t;", "ab~;")}, {}, ""},
        {"tilde at the end of the file", {item("abc~", "abc", kCopyError)},
         {"READ ERROR (while expanding macro)"}, "READ ERROR (while expanding macro)"},
        {"no semicolon before the end", {item("abc", "abc", kCopyOk)}, {}, ""},
        {"sixteen levels expand", with(chain(16), item("~a;", "z;")), {}, ""},
        {"seventeen levels are too deep", with(chain(17), item("~a;", "", kCopyError, ";")),
         {"MACRO EXPANSION TOO DEEP <~q>, limit is 16 levels"},
         "MACRO EXPANSION TOO DEEP <~q>, limit is 16 levels"},
        {"self reference", {def("~a x~A"), item("~a;", std::string(16, 'x'), kCopyError, ";")},
         {"MACRO EXPANSION TOO DEEP <~a>, limit is 16 levels"},
         "MACRO EXPANSION TOO DEEP <~a>, limit is 16 levels"},
        {"a fan-out below the work limit expands", with(fan_out(100), item("~z;", ";")), {}, ""},
        {"a fan-out of empty bodies stops at the work limit", with(fan_out(300), item("~z;", "", kCopyError, ";")),
         {"MACRO EXPANSION TOO LONG <~z>, limit is 16777216 characters of macro bodies per item"},
         "MACRO EXPANSION TOO LONG <~z>, limit is 16777216 characters of macro bodies per item"},
        {"a defined name after <md is expanded, and that is reported once",
         {def("~g dog"), item("+1 <md ~g pig> ;", "+1 <md dog pig> ;"), item("+2 <MACRO  ~G pig>;", "+2 <MACRO  dog pig>;")},
         {"Macro ~g was expanded in <md ~g ...>, so ~g is not redefined: write <md ~~g ...> to redefine it"}, ""},
        {"a double tilde after <md is no expansion",
         {def("~g dog"), item("<md ~~g pig>;", "<md ~g pig>;"), item("<emit ~g>;", "<emit dog>;"),
          item("<md x~g>;", "<md xdog>;")},
         {}, ""},
        {"item buffer cap", with(doubling(), item("~a;", std::string(1048499, 'x'), kCopyError, ";")),
         {"ITEM TOO LONG, limit is 1048576 bytes after macro expansion"},
         "ITEM TOO LONG, limit is 1048576 bytes after macro expansion"},
    };
    for (const MacroCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each case has to reset the macros, diagnostics
        // and boxes itself.
        free_macros();
        diag_clear();
        sim::clear_message_boxes();
        for (const Step& s : c.steps) {
            if (s.define) {
                define_macro(s.text);
                continue;
            }
            ItemRead r = read_item(s.text);
            EXPECT_EQ(r.result, s.result) << s.text;
            EXPECT_EQ(r.text.size(), s.expect.size());
            // The length is compared for every item, the text only when short, so a mismatch in
            // the cap case doesn't print a megabyte.
            if (r.text.size() < 100) {
                EXPECT_EQ(r.text, s.expect);
            }
            EXPECT_EQ(r.rest, s.rest);
        }
        EXPECT_EQ(diag_lines(), c.lines);
        std::vector<std::string> boxes;
        for (const sim::MessageBox& b : sim::message_boxes()) boxes.push_back(b.text);
        // An empty box means that no box at all may appear; otherwise exactly one is expected.
        EXPECT_EQ(boxes, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    }
}

TEST_F(Macros, ItemBufferGrowsByFiveHundred) {
    ItemBuffer buf;
    ASSERT_TRUE(item_buffer_init(buf));
    EXPECT_EQ(buf.capacity, 1000u);
    std::string file(1200, 'a');
    const char* cursor = file.data();
    const char* end = cursor + file.size();
    while (cursor < end) {
        char c = *cursor++;
        ASSERT_EQ(copy_item_char(buf, c, &cursor, end), kCopyOk);
    }
    EXPECT_EQ(buf.text, file);
    // 1200 characters outgrow the first 1000, and one step of 500 is enough. Clearing below
    // empties the text but keeps this capacity.
    EXPECT_EQ(buf.capacity, 1500u);
    item_buffer_clear(buf);
    EXPECT_TRUE(buf.text.empty());
    EXPECT_EQ(buf.capacity, 1500u);
}

TEST_F(Macros, Definition) {
    struct Case {
        const char* name;
        std::string text;
        // Index at which parsing stopped: that of the closing delimiter ("Mg/dog/ rest" gives 6),
        // of a zero byte, or the text's length.
        int taken;
        // True only when a closing delimiter was met.
        bool found;
        std::vector<Macro> list;  // the list afterwards
        std::vector<std::string> lines;
    };
    // "Mg" reports an error yet still defines g with an empty body, while a text without a name
    // leaves the list empty. The zero byte row passes its length of 7, since the string would
    // otherwise be cut at that byte.
    const std::vector<Case> cases = {
        {"switch form", "Mg/dog/ rest", 6, true, {{'g', "dog"}}, {}},
        {"switch form, blank delimiter takes the rest", "Mg dog;", 7, false, {{'g', "dog;"}}, {}},
        {"keyword form", "~g dog", 6, false, {{'g', "dog"}}, {}},
        {"no closing delimiter", "Mg/dog", 6, false, {{'g', "dog"}}, {}},
        {"empty body", "Mg//", 3, true, {{'g', ""}}, {}},
        {"name lower-cased, line characters left out", "MG/a\tb\nc\rd/", 10, true, {{'g', "abcd"}}, {}},
        {"zero byte ends the text", std::string("Mg x\0yz", 7), 4, false, {{'g', "x"}}, {}},
        {"nothing after the name", "Mg", 2, false, {{'g', ""}}, {"MACRO DEFINITION ERROR"}},
        {"empty value", "", 0, false, {}, {"MACRO DEFINITION ERROR"}},
        {"no name", "M", 1, false, {}, {"MACRO DEFINITION ERROR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        free_macros();
        diag_clear();
        // Starts as the opposite of the expected value, so the check fails if define_macro doesn't
        // set it.
        bool found = !c.found;
        EXPECT_EQ(define_macro(c.text, &found), c.taken);
        EXPECT_EQ(found, c.found);
        // Must be an ASSERT, because the loop below indexes macro_list by the expected size.
        ASSERT_EQ(macro_list.size(), c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ(macro_list[i].name, c.list[i].name);
            EXPECT_EQ(macro_list[i].body, c.list[i].body);
        }
        EXPECT_EQ(diag_lines(), c.lines);
    }
}

TEST_F(Macros, RedefinitionReplacesTheBodyInPlace) {
    define_macro("~a 1");
    define_macro("~b 2");
    // The capital matches the existing a, so entry 0 gets the new body and b keeps its place.
    define_macro("~A 3");
    ASSERT_EQ(macro_list.size(), 2u);
    EXPECT_EQ(macro_list[0].name, 'a');
    EXPECT_EQ(macro_list[0].body, "3");
    EXPECT_EQ(macro_list[1].body, "2");
    free_macros();
    EXPECT_TRUE(macro_list.empty());
}

}  // namespace
}  // namespace runner
