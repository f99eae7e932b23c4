// Picture placement: rectangle values, where an image frame lands scaled and at its own size,
// and the common rectangle of an animated item.
#include "runner/language/job_record.h"
#include "runner/present/placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/image.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/present/render.h"
#include "runner/base/diag.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::FrameRect;
using runner::ImagePlacement;

std::string str(const FrameRect& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

TEST(ReadRectangle, PixelsFractionsAndTheWholeScreen) {
    const int L = runner::kPositionLimit;
    struct Case {
        const char* text;
        FrameRect want;
    } cases[] = {
        {"0.25,0.25,0.75,0.75", {200, 150, 600, 450}},
        {" 0.25 , 0.25 , 0.75 , 0.75 ", {200, 150, 600, 450}},
        {"0,0,0,0", {0, 0, 800, 600}},
        {"0, 0, 0", {0, 0, 0, -1}},  // three zeros are a point, not the screen
        {"10,20,30,40", {10, 20, 30, 40}},
        {"100, 50", {100, 50, -1, -1}},
        {"0.5", {400, -1, -1, -1}},
        {"1.9,2.5,-1.5,-0.5", {1, 2, -1, -300}},  // pixels truncate; -0.5 is a fraction
        {"1e9,-1e9", {L, -L, -1, -1}},
        {"0.25;0.5", {200, -1, -1, -1}},
        {"", {-1, -1, -1, -1}},
        {"abc", {-1, -1, -1, -1}},
        {"10,,20", {10, -1, -1, -1}},
    };
    // The text is printed on a failure because the table has no name column.
    for (const Case& c : cases) EXPECT_EQ(str(runner::read_rectangle(c.text, 800, 600)), str(c.want)) << c.text;
}

// The image is 100 x 50 on an 800 x 600 screen. Centred, it starts at (800 - 100) / 2 = 350 and
// (600 - 50) / 2 = 275. The clamped case doubles it to 200 x 100 at 750, 580, which would end at
// 950, 680 and is cut to 800, 600.
TEST(ImageFrameRect, ScaledAndOwnSizePlacement) {
    struct Case {
        const char* name;
        const char* rect;  // nullptr: no rectangle value
        int x, y;
        // A first multiplier of 0 takes the value of the second, so 0, 2 doubles both sides, while
        // 2, 1 doubles the width alone.
        float first, second;
        int justification;
        FrameRect want;
    } cases[] = {
        {"nothing given: centred", nullptr, -1, -1, 0.0f, 1.0f, 0, {350, 275, 450, 325}},
        {"multipliers 1, 1 are no scaling", nullptr, -1, -1, 1.0f, 1.0f, 0, {350, 275, 450, 325}},
        {"X and Y", nullptr, 10, 20, 0.0f, 1.0f, 0, {10, 20, 110, 70}},
        {"X and Y centred on the point", nullptr, 400, 300, 0.0f, 1.0f, 1, {350, 275, 450, 325}},
        {"X and Y as the bottom right", nullptr, 400, 300, 0.0f, 1.0f, 2, {300, 250, 400, 300}},
        {"a rectangle of fractions stretches", "0.25,0.25,0.75,0.75", -1, -1, 0.0f, 1.0f, 0, {200, 150, 600, 450}},
        {"the whole screen", "0,0,0,0", -1, -1, 0.0f, 1.0f, 0, {0, 0, 800, 600}},
        {"left and top only, centred on the point", "400,300", -1, -1, 0.0f, 1.0f, 1, {350, 275, 450, 325}},
        {"left unset, right 300: a centred box 300 wide", "-1,0,300", -1, -1, 0.0f, 1.0f, 0, {250, 0, 550, 50}},
        {"multipliers 0, 2 double both sides", nullptr, -1, -1, 0.0f, 2.0f, 0, {300, 250, 500, 350}},
        {"multipliers 2, 1 double the width", nullptr, -1, -1, 2.0f, 1.0f, 0, {300, 275, 500, 325}},
        {"scaled from X and Y", nullptr, 100, 100, 0.0f, 2.0f, 1, {0, 50, 200, 150}},
        {"clamped at the edges", nullptr, 750, 580, 0.0f, 2.0f, 0, {750, 580, 800, 600}},
        {"an empty rectangle value is no rectangle", "", 10, 20, 0.0f, 1.0f, 0, {10, 20, 110, 70}},
    };
    for (const Case& c : cases) {
        ImagePlacement p;
        // The flag is set even for the empty text, whose sides are all -1. That case still expects
        // placement by X and Y, so the flag alone must not be enough to choose the rectangle.
        if (c.rect) {
            p.rect = runner::read_rectangle(c.rect, 800, 600);
            p.has_rect = true;
        }
        p.position.x = c.x;
        p.position.y = c.y;
        p.multipliers = {c.first, c.second};
        runner::ProgressiveX running;
        EXPECT_EQ(str(runner::image_frame_rect(p, 100, 50, 800, 600, c.justification, &running)), str(c.want)) << c.name;
        // No case gives a progressive X, so placing the image must not start a running position.
        EXPECT_FALSE(running.active) << c.name;
    }
}

// The running position is handed from one image to the next. The first starts at 100, is 40 wide
// and leaves 140. The second has no start of its own and goes from 140 to 180. Vertically both are
// centred: (600 - 30) / 2 = 285.
TEST(ImageFrameRect, OwnSizeFollowsTheProgressivePosition) {
    ImagePlacement p;
    p.position.progressive_x = 100;
    runner::ProgressiveX running;
    EXPECT_EQ(str(runner::image_frame_rect(p, 40, 30, 800, 600, 0, &running)), "(100,285,140,315)");
    EXPECT_TRUE(running.active);
    EXPECT_EQ(running.x, 140);
    // Zero means no new start, so the position left in running by the first call decides.
    p.position.progressive_x = 0;
    EXPECT_EQ(str(runner::image_frame_rect(p, 40, 30, 800, 600, 0, &running)), "(140,285,180,315)");
    EXPECT_EQ(running.x, 180);
}

// The numbers all differ, so a field copied to the wrong place shows. The step is the second
// argument, 9, and does not come from the frame.
TEST(ImageFrameRect, ThePlacementOfAFrame) {
    runner::Frame f;
    f.media_rect = FrameRect{1, 2, 3, 4};
    f.has_media_rect = true;
    f.x = 5;
    f.y = 6;
    f.progressive_x = 7;
    f.bmp_multipliers = {0.5f, 2.0f};
    const ImagePlacement p = runner::image_placement_of(f, 9);
    EXPECT_EQ(str(p.rect), "(1,2,3,4)");
    EXPECT_TRUE(p.has_rect);
    EXPECT_EQ(p.position.x, 5);
    EXPECT_EQ(p.position.y, 6);
    EXPECT_EQ(p.position.progressive_x, 7);
    EXPECT_EQ(p.position.progressive_step, 9);
    EXPECT_EQ(p.multipliers.first, 0.5f);
    EXPECT_TRUE(runner::image_placement_scaled(p));
}

// ---- The animation union ----

class AnimationUnion : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::restore_defaults();
        runner::render_state().hooks = runner::RenderHooks{};
        ASSERT_TRUE(runner::render_begin(nullptr, 64, 48, 32, 2));
    }
    // The surfaces made in element() are owned through the frames, so each is released here.
    void TearDown() override {
        for (runner::Frame& f : frames_) runner::release_frame_surface(f);
        runner::render_end();
        SimTest::TearDown();
    }
    // An element rendered with a surface of one colour over screen.
    runner::Frame& element(const FrameRect& screen, uint32_t colour, uint32_t flags = 0) {
        runner::Frame& f = frames_.emplace_back();
        runner::frame_init(f);
        f.flags = flags;
        f.screen = screen;
        // Green has the same value in either byte order, which lets the tests compare it with raw
        // 32 bit pixels.
        f.background_color = 0x00FF00;  // 0x00BBGGRR: green
        auto* img = new platform::Image;
        platform::image_create(img, screen.right - screen.left, screen.bottom - screen.top, 32);
        platform::image_fill(*img, platform::Rect{0, 0, img->width, img->height}, colour);
        f.surface = img;
        return f;
    }
    // Call this after the last element() call: it joins the frames present at that moment and
    // leaves the last one's next as it was.
    void link() {
        for (size_t i = 0; i + 1 < frames_.size(); ++i) frames_[i].next = &frames_[i + 1];
    }
    // Both the references from element() and the next pointers point into this vector. The reserve
    // keeps them valid for up to eight elements; a ninth would move the storage and leave them
    // dangling.
    std::vector<runner::Frame> frames_ = [] {
        std::vector<runner::Frame> v;
        v.reserve(8);
        return v;
    }();
};

// The coordinates count from the surface's corner, not the screen's. The two agree in the test
// below because the union starts at 0, 0.
uint32_t pixel(const runner::Frame& f, int x, int y) {
    return platform::image_get_pixel(*runner::frame_surface(f), x, y);
}

// Two elements take part, one at the top left and one at 20, 20, with a sound and a composed
// element between them that must be passed over. After the union is applied, both surfaces have
// its size, and the later one also holds the earlier one's picture.
TEST_F(AnimationUnion, EveryElementCarriesTheAccumulatedPictureOverOneRectangle) {
    runner::Frame& a = element({0, 0, 10, 10}, 0xFF0000);
    runner::Frame& sound = element({40, 40, 60, 48}, 0x0000FF, runner::kFrameSound);
    runner::Frame& composed = element({0, 30, 5, 40}, 0x0000FF, runner::kFrameComposed);
    runner::Frame& b = element({20, 20, 30, 30}, 0x0000FF);
    link();
    // The two pictures reach 30, 30 and the extra rectangle lowers the bottom to 32. Counting the
    // sound would push the right side to 60, and the composed element would push the bottom to 40.
    const FrameRect U = runner::animation_union(&a, FrameRect{20, 20, 30, 32});
    EXPECT_EQ(str(U), "(0,0,30,32)");  // neither the sound nor the composed element widens it

    ASSERT_TRUE(runner::animation_apply_union(&a, U));
    for (const runner::Frame* f : {&a, &b}) {
        EXPECT_EQ(str(f->screen), str(U));
        ASSERT_NE(runner::frame_surface(*f), nullptr);
        EXPECT_EQ(runner::frame_surface(*f)->width, 30);
        EXPECT_EQ(runner::frame_surface(*f)->height, 32);
    }
    // The first element shows itself over the first element's background; the second shows
    // both.
    EXPECT_EQ(pixel(a, 5, 5), 0xFF0000u);
    EXPECT_EQ(pixel(a, 25, 25), 0x00FF00u);
    EXPECT_EQ(pixel(b, 5, 5), 0xFF0000u);
    EXPECT_EQ(pixel(b, 25, 25), 0x0000FFu);
    // This point lies in neither picture, so the background must show.
    EXPECT_EQ(pixel(b, 15, 31), 0x00FF00u);
    // The other elements are left alone.
    EXPECT_EQ(str(sound.screen), "(40,40,60,48)");
    EXPECT_EQ(str(composed.screen), "(0,30,5,40)");
    const runner::RenderState& s = runner::render_state();
    // The render state must take the union as the area last drawn, in every buffer, and no buffer
    // may still count as plain.
    EXPECT_EQ(str(s.previous), str(U));
    for (const runner::BufferRecord& r : s.buffers) {
        EXPECT_EQ(str(r.last), str(U));
        EXPECT_FALSE(r.plain);
    }
    EXPECT_TRUE(runner::diag_lines().empty());
}

}  // namespace
