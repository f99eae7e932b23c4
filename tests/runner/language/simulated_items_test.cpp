// Item-language features that only show on the screen: stimora --simulate with its frames log
// and the pictures of the pages, in this process.
#include <png.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runner/shell/shell.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using shell_test::read_lines;
using shell_test::Result;
using shell_test::run_stimora;

class SimulatedItems : public test_support::ProgramRunTest {};

// The picture of a page: RGB rows.
struct Page {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool dark(unsigned x, unsigned y) const {
        const uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
        return p[0] < 128 && p[1] < 128 && p[2] < 128;
    }
    // The leftmost and the rightmost column with a dark pixel, or -1.
    std::pair<int, int> ink() const {
        int left = -1, right = -1;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                if (dark(x, y)) {
                    if (left < 0 || int(x) < left) left = int(x);
                    if (int(x) > right) right = int(x);
                }
        return {left, right};
    }
    int left_ink() const { return ink().first; }
};

Page read_page(const std::string& path) {
    Page page;
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        ADD_FAILURE() << path << ": " << png.message;
        return page;
    }
    png.format = PNG_FORMAT_RGB;
    page.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, page.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << png.message;
        return Page{};
    }
    page.width = png.width;
    page.height = png.height;
    return page;
}

// The picture of the first page whose frames-log line shows text and item.
Page page_of(const std::string& text, int item) {
    const std::vector<std::string> log = read_lines("frames.log");
    const std::string tail = "\"" + text + "\" " + std::to_string(item);
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].size() >= tail.size() && log[i].compare(log[i].size() - tail.size(), tail.size(), tail) == 0) {
            char name[32];
            snprintf(name, sizeof name, "pages/%05zu.png", i + 1);
            return read_page(name);
        }
    }
    ADD_FAILURE() << "no page " << tail;
    return Page{};
}

// <cpx>: the item's progressive text goes on from where the previous item left it.
TEST_F(SimulatedItems, ContinueProgressiveXStartsWhereThePreviousItemEnded) {
    struct Case {
        const char* name;
        const char* second;  // item 2
        int d_left;          // where D's ink starts, about
    };
    const Case cases[] = {
        // A at 100, B at 150, C at 200: the running position is 250 after item 1.
        {"continued", "+2 <cpx> \"D\" / * \"E\" ;", 250},
        // Without it every item starts again: D is centred.
        {"not continued", "+2 \"D\" / * \"E\" ;", 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("pages");
        shell_test::write_file("p.itm", std::string("<azk> <vm 640,480,480,8,0> <fd 5> <cr>\n"
                                                    "+1 P100,50 \"A\" / \"B\" / * \"C\" ;\n") +
                                            c.second + "\n");
        Result r = run_stimora({"--simulate", "--frames-log", "frames.log", "--frames-dir", "pages", "-run", "p.itm"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(page_of("A", 1).left_ink(), 100, 4);
        EXPECT_NEAR(page_of("C", 1).left_ink(), 200, 4);
        EXPECT_NEAR(page_of("D", 2).left_ink(), c.d_left, 8);
        // The feedback between the items is centred on its line, as always: it is no part of
        // the progressive text.
        const std::pair<int, int> feedback = page_of("Correct 600.00", 1).ink();
        EXPECT_NEAR((feedback.first + feedback.second) / 2, 320, 4);
    }
}

// A response-contingent item whose last part could never start the clock ends the run with a
// message naming the item as written (the parts before it count on as items of their own).
TEST_F(SimulatedItems, ResponseContingentLastPartWithoutClockOnEndsTheRun) {
    shell_test::write_file("rc.itm", "<azk> <fd 5> <rc>\n+1 \"A\" / \"B\" / \"C\" ;\n0 \"end\" ;\n");
    Result r = run_stimora({"--simulate", "-run", "rc.itm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Missing Clockon (*) in the last part of response contingent item 1\n");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "JOB ABORTED");
}

// Positions far off the screen, and a progressive position stepped on and on, are drawn (or
// left off the page) without an overflow in the placing of the text.
TEST_F(SimulatedItems, ExtremePositionsAreShownWithoutOverflow) {
    std::string items = "<azk> <vm 640,480,480,8,0> <fd 1> <cr>\n"
                        "+1 <xy -1e300, 1e300> \"A\" / X2147483647 Y-2147483648 \"B\" / @2147483647 \"C\" /"
                        " <tr -2147483648> \"D\" / P2147483647,2147483647 \"E\" / \"F\" / * \"G\" ;\n"
                        "+2 P1000000,1000000 \"H\"";
    for (int k = 0; k < 2200; ++k) items += " , \"x\"";
    items += " / * \"I\" ;\n+3 <cpx> \"J\" / * \"K\" ;\n";
    shell_test::write_file("far.itm", items);
    Result r = run_stimora({"--simulate", "--frames-log", "frames.log", "-run", "far.itm"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out[r.out.size() - 2], "JOB STOPPED");
    EXPECT_EQ(r.out.back().rfind("timing: ", 0), 0u) << r.out.back();
    const std::vector<std::string> log = read_lines("frames.log");
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.size() > 6 && l.substr(l.size() - 6) == " \"K\" 3"; }),
              1);
}

}  // namespace
