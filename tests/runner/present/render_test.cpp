// Frame rendering: where text lands, its colour, the erase rules and the changed rectangle
// each frame's copy must cover, probed on the pixels of real text.
#include "runner/language/job_record.h"
#include "runner/present/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/image.h"
#include "runner/base/job_settings.h"
#include "runner/prep/document_tables.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/sim_fixture.h"

namespace {

using platform::Image;
using runner::Frame;
using runner::FrameRect;

constexpr uint32_t kWhite = 0xFEFEFE;  // the job's default background (0x00BBGGRR)
constexpr uint32_t kRedBgr = 0x0000FF;
constexpr uint32_t kBlueBgr = 0xFF0000;

// Only the edges are compared, and touching edges count as inside. An empty inner rectangle gets
// no special treatment: one at 0, 0 is not inside an outer one that starts at 10, 10.
bool contains(const FrameRect& outer, const FrameRect& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

std::string str(const FrameRect& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// A 640 x 480 job with two back buffers whose buffers are known to hold plain background.
class RenderTest : public SimTest {
protected:
    // The defaults are restored first, since they would otherwise overwrite the font set here.
    // begin() comes last because it reads the background colour from the settings.
    void SetUp() override {
        start();
        runner::restore_defaults();
        runner::job_settings().default_font = 0;
        runner::job_settings().default_font_size = 24;
        runner::DocumentTables& t = runner::document_tables();
        t = runner::DocumentTables{};
        t.fonts = {{0, "Arial", 32, 0, 2}, {3, "Symbol", 16, runner::kSymbolCharset, 2}};
        // The place in the table is the index that \cf uses: 0 is black, 1 red and 2 blue.
        t.colors = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}};
        runner::force_job_state(runner::JOB_BUILD_ITEM);
        runner::render_state().hooks = runner::RenderHooks{};
        begin(32);
    }
    void TearDown() override {
        for (Frame& f : frames_) runner::release_frame_surface(f);
        runner::render_end();
        SimTest::TearDown();
    }

    // Tests call this again to start from a plain screen, at another depth or with another number
    // of back buffers. Reporting the buffers as cleared is what lets the first frame copy just its
    // own rectangle; without it the whole screen is copied. A failed ASSERT_TRUE here leaves this
    // function but not the calling test.
    void begin(int bpp, int back_buffers = 2) {
        ASSERT_TRUE(runner::render_begin(nullptr, 640, 480, bpp, back_buffers));
        runner::render_buffers_cleared(runner::job_settings().background_color);
    }

    Image& drawing() { return *runner::render_state().drawing; }

    // A frame record as the item parser leaves it.
    Frame& frame(const std::string& text, uint32_t flags = 0, int x = -1, int y = -1, int row = 1) {
        frames_.emplace_back();
        Frame& f = frames_.back();
        runner::frame_init(f);
        f.own_text = text;
        f.text_length = static_cast<int>(text.size());
        f.flags = flags;
        f.x = x;
        f.y = y;
        f.text_row = row;
        return f;
    }

    // A failure is recorded with the last diagnostic line, but the frame is returned and the test
    // goes on. Tests that expect a refusal call frame() and render_frame() themselves.
    Frame& render(const std::string& text, uint32_t flags = 0, int x = -1, int y = -1, int row = 1) {
        Frame& f = frame(text, flags, x, y, row);
        EXPECT_TRUE(runner::render_frame(f)) << last_line();
        return f;
    }

    // Bounding box of the pixels inside area that differ from the background colour.
    FrameRect ink(const Image& img, const FrameRect& area, uint32_t background_bgr = kWhite) {
        // The colour is converted to the image's own pixel form, so the same comparison works at
        // 8, 16, 24 and 32 bits.
        uint32_t bg = platform::image_pixel_of(img, runner::rgb_of_bgr(background_bgr));
        // The box starts inside out, so the first differing pixel sets all four sides.
        FrameRect box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (int y = std::max(0, area.top); y < std::min(img.height, area.bottom); ++y)
            for (int x = std::max(0, area.left); x < std::min(img.width, area.right); ++x)
                if (platform::image_get_pixel(img, x, y) != bg) {
                    box.left = std::min(box.left, x);
                    box.top = std::min(box.top, y);
                    // Right and bottom lie one past the last pixel, as in the other rectangles. A
                    // single pixel at 5, 5 gives (5,5,6,6).
                    box.right = std::max(box.right, x + 1);
                    box.bottom = std::max(box.bottom, y + 1);
                }
        // Left is unchanged when no pixel differed. The empty rectangle returned then is what
        // frame_rect_empty finds in the tests.
        if (box.left == INT32_MAX) return FrameRect{};
        return box;
    }
    FrameRect ink(const Image& img) { return ink(img, FrameRect{0, 0, img.width, img.height}); }

    // The frame's surface as it will be on the screen: its pixels at the frame's rectangle
    // over plain background.
    Image screen_of(const Frame& f) {
        Image s;
        platform::image_create(&s, 640, 480, drawing().bpp);
        // The palette must be in place before the fill, because the background's pixel value is
        // looked up for this image and must mean the same colour as in the drawing surface.
        s.palette = drawing().palette;
        platform::image_fill(s, platform::Rect{0, 0, 640, 480},
                             platform::image_pixel_of(s, runner::rgb_of_bgr(kWhite)));
        const Image* own = runner::frame_surface(f);
        // A frame without a surface copies nothing, so the result is plain background.
        if (own) platform::image_copy(s, f.screen.left, f.screen.top, *own, platform::Rect{0, 0, own->width, own->height});
        return s;
    }

    std::string last_line() {
        std::vector<std::string> l = runner::diag_lines();
        return l.empty() ? "" : l.back();
    }

    // A deque does not move its elements when one is added at the end, so references from frame()
    // and render() stay valid while a test adds more frames.
    std::deque<Frame> frames_;
};

TEST_F(RenderTest, CentredTextLiesInsideItsRectangle) {
    Frame& f = render("Hello");
    FrameRect box = ink(drawing());
    ASSERT_FALSE(runner::frame_rect_empty(box));
    // The first frame on a plain screen copies just its rectangle F (with the margin).
    EXPECT_TRUE(contains(f.screen, box)) << str(f.screen) << " " << str(box);
    // A width under 200 shows that the copy is neither the full 640 nor padded far beyond the
    // word.
    EXPECT_LT(f.screen.right - f.screen.left, 200);
    EXPECT_NEAR((box.left + box.right) / 2.0, 320.0, 3.0);
    // Row 1 starts at the vertical middle: the ink is below line 240, within one line.
    EXPECT_GE(box.top, 240);
    EXPECT_LT(box.bottom, 240 + 26);
    // The frame's own surface carries the ink.
    EXPECT_EQ(ink(screen_of(f)).left, box.left);
    EXPECT_EQ(ink(screen_of(f)).bottom, box.bottom);
    EXPECT_EQ(runner::render_state().rendered, 1);
}

// The expected rectangle is built again from the separate steps: parse the text, lay it out, place
// it, widen it by the margin and clamp it. The frame must give exactly the same numbers, so a
// change to the order of these steps in rendering shows up here.
TEST_F(RenderTest, TheCopyIsTheTextBlockWithItsMargin) {
    struct Case {
        runner::Oversize oversize;
        int x, y;
    } cases[] = {{{2, 1, 5, 5}, 100, 100}, {{10, 20, 30, 40}, 100, 100}, {{50, 0, 0, 0}, 5, 100}};
    for (const Case& c : cases) {
        // Each case starts from plain buffers. Otherwise the copy would also have to cover the
        // text of the case before and be larger than the block.
        begin(32);
        runner::job_settings().oversize = c.oversize;
        Frame& f = render("{\\b Margin} test", 0, c.x, c.y);
        std::vector<runner::TextSegment> segs;
        // The parser is given a writable buffer, so it works on a copy and the frame keeps its
        // text.
        std::string text = f.own_text;
        ASSERT_TRUE(runner::parse_segments(text.data(), text.size(), &segs));
        runner::TextBlock block;
        ASSERT_TRUE(runner::layout_segments(segs, runner::document_tables(), 480, {}, false, &block));
        runner::ProgressiveX none;
        FrameRect placed = runner::place_text(block, runner::TextPosition{c.x, c.y, 1, 0, 0}, 640, 480, 0, &none);
        // Clamping comes after widening, because the margin may reach over the edge of the screen
        // even where the text does not.
        FrameRect want = runner::frame_rect_clamp(runner::widen_by_oversize(placed, block, c.oversize), 640, 480);
        EXPECT_EQ(str(f.screen), str(want));
        EXPECT_TRUE(contains(want, ink(drawing())));
    }
}

TEST_F(RenderTest, JustificationMovesTheText) {
    struct Case {
        int justification;
        int x_lo, x_hi;  // where the ink's left and right must lie around X = 300
    } cases[] = {{0, 300, 420}, {1, 240, 360}, {2, 180, 301}};
    FrameRect boxes[3];
    for (int i = 0; i < 3; ++i) {
        runner::job_settings().xy_justification = cases[i].justification;
        // ink() looks at the whole drawing surface, so each case needs one without the text of the
        // last.
        begin(32);
        render("Justify", 0, 300, 200);
        boxes[i] = ink(drawing());
        EXPECT_GE(boxes[i].left, cases[i].x_lo) << cases[i].justification;
        EXPECT_LE(boxes[i].right, cases[i].x_hi) << cases[i].justification;
    }
    int width = boxes[0].right - boxes[0].left;
    // Centring moves the left edge back by half the ink's width. The tolerance of 3 allows for the
    // blank space that letters carry at their sides and for rounding.
    EXPECT_NEAR(boxes[1].left, boxes[0].left - width / 2, 3);
    EXPECT_NEAR(boxes[2].right, 300, 3);
    // Vertically: 0 hangs below Y, 1 centres on it, 2 stands on it.
    EXPECT_GE(boxes[0].top, 200);
    EXPECT_LT(boxes[1].top, 200);
    EXPECT_GT(boxes[1].bottom, 200);
    EXPECT_LE(boxes[2].bottom, 200);
}

TEST_F(RenderTest, BoldInkIsWider) {
    render("Wide words", 0, 50, 100);
    FrameRect plain = ink(drawing());
    begin(32);
    render("\\b Wide words", 0, 50, 100);
    FrameRect bold = ink(drawing());
    // Both texts start at the same X, so the difference in width comes from the bold letters
    // alone.
    EXPECT_GT(bold.right - bold.left, plain.right - plain.left);
}

TEST_F(RenderTest, UnderlineAndStrikeDrawLines) {
    render("xx", 0, 50, 100);
    FrameRect plain = ink(drawing());
    begin(32);
    render("\\ul xx", 0, 50, 100);
    FrameRect under = ink(drawing());
    // The letters have no descenders, so ink below their old bottom edge can come only from the
    // underline.
    EXPECT_GT(under.bottom, plain.bottom);
    begin(32);
    render("\\strike xx", 0, 50, 100);
    // Across the middle of the x-height a strike line is solid from edge to edge.
    int mid = (plain.top + plain.bottom) / 2;
    const Image& d = drawing();
    uint32_t bg = platform::image_pixel_of(d, runner::rgb_of_bgr(kWhite));
    bool solid_row = false;
    // The line's exact row depends on the font, so seven rows around the middle are tried. The gap
    // between the two letters breaks a row unless a line crosses it. One column is left out at
    // each end.
    for (int y = mid - 3; y <= mid + 3 && !solid_row; ++y) {
        bool all = true;
        for (int x = plain.left + 1; x < plain.right - 1; ++x) all = all && platform::image_get_pixel(d, x, y) != bg;
        solid_row = all;
    }
    EXPECT_TRUE(solid_row);
}

// Every pixel in the box round the ink must be either the background or the exact text colour. A
// single blended pixel at a letter's edge would fail the test, at any depth.
TEST_F(RenderTest, ColourIsExactInEveryDepth) {
    struct Case {
        const char* text;
        bool override_colour;
        uint32_t expected_bgr;
    } cases[] = {
        {"\\cf1 red", false, kRedBgr},
        {"\\cf2 blue", false, kBlueBgr},
        {"black", false, 0},
        {"\\cf1 green", true, 0x00FF00},  // the writing colour overrides the table
    };
    for (int bpp : {8, 16, 24, 32}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(bpp) + " bpp");
            begin(bpp);
            // The writing colour is set on the frame in every case below, but it may take effect
            // only with this flag. The red, blue and black cases show that it is ignored
            // otherwise.
            runner::job_settings().job_flags = c.override_colour ? runner::kFlagRtfColorOverride : 0;
            Frame& f = frame(c.text);
            f.writing_color = 0x00FF00;
            ASSERT_TRUE(runner::render_frame(f)) << last_line();
            const Image& d = drawing();
            uint32_t bg = platform::image_pixel_of(d, runner::rgb_of_bgr(kWhite));
            // The wanted colour goes through the same conversion as the background, so the loss of
            // precision at 16 bits affects both sides of the comparison alike.
            uint32_t want = platform::image_pixel_of(d, runner::rgb_of_bgr(c.expected_bgr));
            FrameRect box = ink(d);
            ASSERT_FALSE(runner::frame_rect_empty(box));
            int other = 0;
            for (int y = box.top; y < box.bottom; ++y)
                for (int x = box.left; x < box.right; ++x) {
                    uint32_t p = platform::image_get_pixel(d, x, y);
                    if (p != bg && p != want) ++other;
                }
            EXPECT_EQ(other, 0);
        }
    }
}

// The table holds the indices 0 to 2, so 3 is the first one above it and -1 the first below.
TEST_F(RenderTest, ColourOutsideTheTableIsRefused) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"\\cf3 x", "Color 3 not found in color table"},
        {"\\cf-1 x", "Color -1 not found in color table"},
    };
    for (const Case& c : cases) {
        // Old lines are removed so that the message compared below belongs to this case.
        runner::diag_clear();
        Frame& f = frame(c.text);
        EXPECT_FALSE(runner::render_frame(f));
        EXPECT_EQ(last_line(), c.message);
        // A refused frame must not be left with a surface that could be copied to the screen.
        EXPECT_EQ(f.surface, nullptr);
    }
    // Without any colour table, index 0 is black.
    runner::document_tables().colors.clear();
    begin(32);
    render("x");
    FrameRect box = ink(drawing());
    ASSERT_FALSE(runner::frame_rect_empty(box));
    uint32_t black = platform::image_pixel_of(drawing(), 0);
    int black_pixels = 0;
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x) black_pixels += platform::image_get_pixel(drawing(), x, y) == black;
    EXPECT_GT(black_pixels, 0);
}

TEST_F(RenderTest, TextOffTheScreenIsClipped) {
    struct Case {
        const char* name;
        // An X of -1 means not given, so the progressive value decides where the text starts. It
        // may be negative: -100 puts the start of the line off the left edge.
        int x, y, progressive;
        bool empty;
    } cases[] = {
        {"past the right edge", 620, 100, 0, false},
        {"past the left edge (progressive X)", -1, 100, -100, false},
        {"below the scan lines", 100, 1000, 0, true},
        {"far right", 5000, 100, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(32);
        Frame& f = frame("A rather long line of text", 0, c.x, c.y);
        f.progressive_x = c.progressive;
        ASSERT_TRUE(runner::render_frame(f)) << last_line();
        if (c.empty) {
            // Nothing of it is on the screen: no copy of its own.
            EXPECT_TRUE(f.flags & runner::kFrameComposed);
            EXPECT_EQ(f.surface, nullptr);
            continue;
        }
        EXPECT_FALSE(f.flags & runner::kFrameComposed);
        EXPECT_GE(f.screen.left, 0);
        EXPECT_LE(f.screen.right, 640);
        EXPECT_GT(f.screen.right, f.screen.left);
        ASSERT_NE(runner::frame_surface(f), nullptr);
        // The surface is as wide as the clipped rectangle, not as the whole line of text.
        EXPECT_EQ(runner::frame_surface(f)->width, f.screen.right - f.screen.left);
        EXPECT_TRUE(contains(f.screen, ink(drawing())));
    }
}

TEST_F(RenderTest, ProgressiveTextRunsOnAcrossFramesUntilTheNextItem) {
    Frame& a = frame("First", 0, -1, 100);
    a.progressive_x = 50;
    ASSERT_TRUE(runner::render_frame(a));
    FrameRect first = ink(drawing());
    EXPECT_NEAR(first.left, 50, 3);
    int running = runner::render_state().progressive.x;
    // With a start at 50, the running position becomes 50 plus the width of the text. The ink ends
    // a little before that because of the blank space after the last letter, hence the tolerance.
    EXPECT_GT(running, first.right - 3);  // moved on by the text's width (step 0)
    render("Second", 0, -1, 100);
    // The second frame has erased the first, so the leftmost ink belongs to "Second". It was given
    // no progressive X and must start where the first one ended.
    EXPECT_NEAR(ink(drawing()).left, running, 3);
    // CONTINUEPROGRESSIVEX keeps the position for the next item; otherwise text is centred again.
    runner::render_item_start(true);
    EXPECT_TRUE(runner::render_state().progressive.active);
    runner::render_item_start(false);
    render("Third", 0, -1, 100);
    FrameRect third = ink(drawing());
    EXPECT_NEAR((third.left + third.right) / 2.0, 320.0, 3.0);
}

TEST_F(RenderTest, NoEraseFramesAccumulate) {
    Frame& a = render("Left", 0, 50, 100);
    FrameRect first = a.screen;
    Frame& b = render("Right", runner::kFrameNoErase, 400, 300);
    // The search area leaves out the first text, which is already covered by its own rectangle, so
    // the union holds each text once.
    FrameRect both = runner::frame_rect_union(first, ink(drawing(), FrameRect{300, 250, 640, 400}));
    // The buffer this frame goes to has not received the first text, so the copy must bring it
    // along with the new one.
    EXPECT_TRUE(contains(b.screen, both)) << str(b.screen) << " " << str(both);
    // The second frame's copy shows both texts.
    Image shown = screen_of(b);
    EXPECT_FALSE(runner::frame_rect_empty(ink(shown, FrameRect{0, 0, 320, 240})));
    EXPECT_FALSE(runner::frame_rect_empty(ink(shown, FrameRect{320, 240, 640, 480})));
    // The next erasing frame takes both away.
    Frame& c = render("Centre", 0, 250, 200);
    EXPECT_TRUE(contains(c.screen, b.screen));
    EXPECT_TRUE(runner::frame_rect_empty(ink(drawing(), FrameRect{0, 0, 200, 150})));
    EXPECT_TRUE(runner::frame_rect_empty(ink(drawing(), FrameRect{380, 280, 640, 480})));
}

TEST_F(RenderTest, AnErasingFrameCoversWhatItErases) {
    Frame& a = render("Old", 0, 50, 100);
    // This must be measured before the next render, which removes the text.
    FrameRect old_ink = ink(drawing());
    Frame& b = render("New", 0, 400, 300);
    // Cleaning the drawing surface is not enough. The old text leaves the screen only if the copy
    // also covers its place.
    EXPECT_TRUE(contains(b.screen, a.screen)) << str(b.screen);
    // The old text is gone from the drawing surface and from the frame's copy.
    EXPECT_TRUE(runner::frame_rect_empty(ink(drawing(), old_ink)));
    EXPECT_TRUE(runner::frame_rect_empty(ink(screen_of(b), old_ink)));
}

TEST_F(RenderTest, ABackgroundChangeCopiesTheWholeScreen) {
    render("Before", 0, 50, 100);
    // The text and position are the same as before, so the changed background is the only reason
    // to copy more.
    Frame& f = frame("After", 0, 50, 100);
    f.background_color = kBlueBgr;
    ASSERT_TRUE(runner::render_frame(f));
    EXPECT_EQ(f.screen.left, 0);
    EXPECT_EQ(f.screen.top, 0);
    EXPECT_EQ(f.screen.right, 640);
    EXPECT_EQ(f.screen.bottom, 480);
    const Image& d = drawing();
    // The point is far from the text. The copy starts at 0, 0, so surface and screen coordinates
    // are the same here.
    EXPECT_EQ(platform::image_get_pixel(*runner::frame_surface(f), 600, 450),
              platform::image_pixel_of(d, runner::rgb_of_bgr(kBlueBgr)));
    EXPECT_EQ(runner::render_state().background, kBlueBgr);
}

TEST_F(RenderTest, ACopyCoversWhatItsBufferStillShows) {
    // Two back buffers: frames land in three surfaces in turn, so the fourth frame goes where
    // the first one is still shown.
    Frame& f1 = render("One", 0, 20, 20);
    render("Two", 0, 240, 200);
    Frame& f3 = render("Three", 0, 460, 20);
    Frame& f4 = render("Four", 0, 460, 400);
    // Frames 1, 2 and 3 go to three different surfaces and frame 4 returns to the one that holds
    // frame 1. Its copy must reach from frame 1's corner at 20, 20 down to its own text at 460,
    // 400. It must also cover frame 3, which it has just erased.
    EXPECT_TRUE(contains(f4.screen, f1.screen)) << str(f4.screen) << " " << str(f1.screen);
    EXPECT_TRUE(contains(f4.screen, f3.screen));
    // What it copies over the first frame's text is background.
    EXPECT_TRUE(runner::frame_rect_empty(ink(screen_of(f4), f1.screen)));
    EXPECT_EQ(runner::render_state().rendered, 4);
    // With one back buffer the fourth frame does not reach back to the first.
    begin(32, 1);
    Frame& g1 = render("One", 0, 20, 20);
    render("Two", 0, 240, 20);
    render("Three", 0, 460, 20);
    Frame& g4 = render("Four", 0, 460, 400);
    // There are two surfaces now, so the fourth frame lands where the second is shown. It has to
    // cover "Two" at X 240 and the erased "Three" at X 460, but not "One" at X 20.
    EXPECT_FALSE(contains(g4.screen, g1.screen)) << str(g4.screen);
}

TEST_F(RenderTest, UnknownBuffersAreCopiedWhole) {
    // This starts rendering over again after the one in SetUp and leaves out the report that the
    // buffers were cleared.
    ASSERT_TRUE(runner::render_begin(nullptr, 640, 480, 32, 2));  // no clear: buffers unknown
    for (int i = 0; i < 4; ++i) {
        Frame& f = render("Text", 0, 100, 100);
        bool whole = f.screen.left == 0 && f.screen.top == 0 && f.screen.right == 640 && f.screen.bottom == 480;
        // Frames 0, 1 and 2 each meet a surface for the first time and must fill all of it. Frame
        // 3 returns to the first surface, whose contents are known by then, so a smaller copy will
        // do.
        EXPECT_EQ(whole, i < 3) << "frame " << i;  // once for each of the three surfaces
    }
}

TEST_F(RenderTest, EraseAllClearsEveryBuffer) {
    // The counter is static so that the hook can use it without a capture. It is set to 0
    // separately because a static keeps its value if the test is repeated in the same process.
    static int clears;
    clears = 0;
    runner::render_state().hooks.clear_all_buffers = [] {
        ++clears;
        // The hook has to report the clearing itself, so that the render state knows what the
        // buffers hold.
        runner::render_buffers_cleared(runner::job_settings().background_color);
        return true;
    };
    render("Text", 0, 100, 100);
    // An ordinary erasing frame must not call the hook.
    EXPECT_EQ(clears, 0);
    Frame& f = render("Again", runner::kFrameEraseAll, 100, 100);
    EXPECT_EQ(clears, 1);
    // The copy covers the full 640 x 480, even though the hook has just reported plain buffers.
    EXPECT_EQ(f.screen.right - f.screen.left, 640);
    EXPECT_EQ(f.screen.bottom - f.screen.top, 480);
}

TEST_F(RenderTest, NothingToShowBecomesComposed) {
    Frame& f = render("");
    EXPECT_TRUE(f.flags & runner::kFrameComposed);
    EXPECT_EQ(f.surface, nullptr);
    EXPECT_TRUE(runner::render_state().plain);
    // A frame with nothing to show is turned into a composed one and does not count as rendered.
    // The drawing surface also still counts as plain.
    EXPECT_EQ(runner::render_state().rendered, 0);
}

TEST_F(RenderTest, SoundFramesAreSkipped) {
    // The frame's text is a file name here. It must not be drawn as if it were words to show.
    Frame& f = render("tone.wav", runner::kFrameSound);
    EXPECT_EQ(f.surface, nullptr);
    EXPECT_TRUE(runner::frame_rect_empty(ink(drawing())));
    EXPECT_EQ(runner::render_state().position, 0u);
}

TEST_F(RenderTest, ClearBehindClearsOnlyItsOwnArea) {
    Frame& a = render("Stays here", 0, 50, 100);
    FrameRect old_ink = ink(drawing());
    Frame& b = frame("Over", runner::kFrameNoErase | runner::kFrameOnlyClearBehind, 400, 300);
    b.background_color = kWhite;
    ASSERT_TRUE(runner::render_frame(b));
    EXPECT_FALSE(runner::frame_rect_empty(ink(drawing(), old_ink)));  // not erased
    // The first text was not erased, so it still belongs to the picture and the copy has to
    // include it.
    EXPECT_TRUE(contains(b.screen, a.screen));
    FrameRect cleared = runner::render_state().clear_behind;
    // The cleared area stays near the new text at X 400 and does not reach back to the old one at
    // X 50.
    EXPECT_GE(cleared.left, 350);
    EXPECT_TRUE(contains(cleared, ink(drawing(), FrameRect{320, 240, 640, 480})));
}

TEST_F(RenderTest, SymbolFieldDrawsTheSymbolFontsCharacter) {
    // 183 is B7 in hexadecimal, so both renders draw the same byte and only the font differs. Font
    // 3 is the Symbol entry of the table made in SetUp.
    render("{\\field{\\fldinst SYMBOL 183 \\\\f Symbol}{\\fldrslt \\f3 x}}", 0, 100, 100);
    FrameRect bullet = ink(drawing());
    begin(32);
    render("\\'b7", 0, 100, 100);  // the same byte in the Windows code page: a middle dot
    FrameRect dot = ink(drawing());
    ASSERT_FALSE(runner::frame_rect_empty(bullet));
    ASSERT_FALSE(runner::frame_rect_empty(dot));
    // The boxes' areas are compared: the Symbol font's bullet must be larger than the middle dot.
    // Had the field been drawn in the default font, the two would be equal.
    EXPECT_GT((bullet.right - bullet.left) * (bullet.bottom - bullet.top), (dot.right - dot.left) * (dot.bottom - dot.top));
}

TEST_F(RenderTest, FailuresStopTheListAfterOneReport) {
    Frame& a = frame("fine");
    Frame& b = frame("\\tab bad");
    Frame& c = frame("never");
    // The frames are chained by hand because render_frames follows the next pointers. The bad
    // frame is in the middle, which shows both that the one before it was finished and that the
    // one after it was not begun.
    a.next = &b;
    b.next = &c;
    static int pass_ends;
    pass_ends = 0;
    runner::render_state().hooks.pass_end = [] { ++pass_ends; };
    EXPECT_FALSE(runner::render_frames(&a));
    // The whole list is compared, so a second line about the same failure would also fail the
    // test.
    EXPECT_EQ(runner::diag_lines(), std::vector<std::string>{"RTF control word <\\tab> used, not supported"});
    EXPECT_NE(a.surface, nullptr);
    EXPECT_EQ(c.surface, nullptr);
    // The end of the pass is signalled once even though the list stopped early.
    EXPECT_EQ(pass_ends, 1);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
}

// The screen is 800 x 600 and -1 marks a side that is not given. In the clamped case 700 + 300 =
// 1000 is cut to 800 and 500 + 300 = 800 to 600. In the inverted case the right side, 200, is
// raised to the left side, 600, which gives a width of 0.
TEST(PlaceRectangle, FillsCentresJustifiesAndClamps) {
    struct Case {
        const char* name;
        FrameRect in;
        int w, h;
        float first, second;
        int justification;
        FrameRect out;
    } cases[] = {
        {"nothing given: centred", {-1, -1, -1, -1}, 100, 50, 0.0f, 1.0f, 0, {350, 275, 450, 325}},
        {"left and top, justification 1 centres on the point", {400, 300, -1, -1}, 100, 50, 0.0f, 1.0f, 1,
         {350, 275, 450, 325}},
        {"left and top, justification 2", {400, 300, -1, -1}, 100, 50, 0.0f, 1.0f, 2, {300, 250, 400, 300}},
        {"right alone is a width", {-1, 0, 300, -1}, 100, 50, 0.0f, 1.0f, 0, {250, 0, 550, 50}},
        {"first multiplier 0 borrows the second", {0, 0, -1, -1}, 100, 50, 0.0f, 2.0f, 0, {0, 0, 200, 100}},
        {"clamped to the screen", {700, 500, -1, -1}, 300, 300, 0.0f, 1.0f, 0, {700, 500, 800, 600}},
        {"inverted is empty, never negative", {600, 0, 200, 100}, 10, 10, 0.0f, 1.0f, 0, {600, 0, 600, 100}},
    };
    for (const Case& c : cases) {
        // place_rectangle changes its argument in place, so it is given a copy and the table keeps
        // its input.
        FrameRect r = c.in;
        runner::place_rectangle(&r, c.w, c.h, c.first, c.second, 800, 600, c.justification);
        EXPECT_EQ(str(r), str(c.out)) << c.name;
    }
}

}  // namespace
