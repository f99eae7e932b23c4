// The image steps of rendering as a run installs them: an image frame at its placement, with
// its colour key, blended with the pass's alpha source, and the union of an animated item.
#include <deque>

#include "platform/image.h"
#include "runner/base/diag.h"
#include "runner/base/frame.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/language/job_record.h"
#include "runner/present/media_parts.h"
#include "runner/present/render.h"
#include "runner/prep/document_tables.h"
#include "tests/support/sim_fixture.h"

namespace {

using platform::Image;
using runner::Frame;
using runner::FrameRect;

constexpr uint32_t kWhiteBgr = 0xFFFFFF;

class MediaParts : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::diag_clear();
        runner::reset_job_settings();
        runner::job_settings().background_color = kWhiteBgr;
        runner::document_tables() = runner::DocumentTables{};
        runner::force_job_state(runner::JOB_BUILD_ITEM);
        runner::render_state().hooks = runner::RenderHooks{};
        runner::install_media_parts();
        ASSERT_TRUE(runner::render_begin(nullptr, 640, 480, 32, 2));
        runner::render_buffers_cleared(kWhiteBgr);
    }
    void TearDown() override {
        for (Frame& f : frames_) runner::release_frame_surface(f);
        for (Image& i : images_) platform::image_free(&i);
        runner::render_end();
        runner::render_state().hooks = runner::RenderHooks{};
        SimTest::TearDown();
    }
    // A w x h image of one colour (0x00RRGGBB) with another top-left pixel.
    Image* image(int w, int h, uint32_t rgb, uint32_t corner) {
        images_.emplace_back();
        Image& i = images_.back();
        platform::image_create(&i, w, h, 32);
        platform::image_fill(i, platform::Rect{0, 0, w, h}, platform::image_pixel_of(i, rgb));
        platform::image_set_pixel(i, 0, 0, platform::image_pixel_of(i, corner));
        return &i;
    }
    Frame& picture(Image* img, int x, int y, uint32_t flags = 0) {
        frames_.emplace_back();
        Frame& f = frames_.back();
        runner::frame_init(f);
        f.own_text = "pic";
        f.text_length = 3;
        f.flags = runner::kFrameGraphic | flags;
        f.media_object = img;
        f.x = x;
        f.y = y;
        return f;
    }
    Frame& blank() {
        frames_.emplace_back();
        Frame& f = frames_.back();
        runner::frame_init(f);
        return f;
    }
    // The colour on the screen at (x, y) once f's surface is copied there.
    uint32_t seen(const Frame& f, int x, int y) {
        const Image* s = runner::frame_surface(f);
        if (!s || x < f.screen.left || y < f.screen.top || x >= f.screen.right || y >= f.screen.bottom) return 0xDEAD;
        return platform::image_colour_of(*s, platform::image_get_pixel(*s, x - f.screen.left, y - f.screen.top));
    }
    bool list(std::initializer_list<Frame*> fs) {
        Frame* prev = nullptr;
        for (Frame* f : fs) {
            if (prev) prev->next = f;
            prev = f;
        }
        prev->next = nullptr;
        return runner::render_frames(*fs.begin());
    }
    std::deque<Frame> frames_;
    std::deque<Image> images_;
};

TEST_F(MediaParts, ColourKeyLeavesTheCornersColourTransparent) {
    Frame& plain = picture(image(20, 10, 0xFF0000, 0x00FF00), 100, 50);
    Frame& keyed = picture(image(20, 10, 0x00FF00, 0xFF0000), 300, 50, runner::kFrameColorKey | runner::kFrameNoErase);
    ASSERT_TRUE(list({&plain, &keyed})) << runner::diag_lines().back();
    EXPECT_EQ(seen(plain, 100, 50), 0x00FF00u);
    EXPECT_EQ(seen(plain, 110, 55), 0xFF0000u);
    EXPECT_EQ(seen(keyed, 300, 50), 0xFFFFFFu);  // the key colour: the background shows
    EXPECT_EQ(seen(keyed, 310, 55), 0x00FF00u);
}

TEST_F(MediaParts, AlphaBlendReachesTheSourcesAreaAfterAnEmptyFrame) {
    // The source at the top left, an empty frame that leaves the surface plain, then a half
    // blend far from the source: the blend's area takes in the source's rectangle.
    Frame& source = picture(image(100, 100, 0xFF0000, 0xFF0000), 0, 0, runner::kFrameAlphaSource);
    Frame& empty = blank();
    Frame& blend = picture(image(50, 50, 0x0000FF, 0x0000FF), 400, 300);
    blend.alpha_blend = 0.5f;
    ASSERT_TRUE(list({&source, &empty, &blend})) << runner::diag_lines().back();
    // Over the source's area the drawing surface is white: half of red and white, rounded
    // toward the frame's white.
    EXPECT_EQ(seen(blend, 50, 50), 0xFF8080u);
    // Over its own area the source was white: half of blue and white (toward the frame).
    EXPECT_EQ(seen(blend, 420, 320), 0x7F7FFFu);
}

TEST_F(MediaParts, AlphaWithoutASourceIsFatalAndNamesTheItem) {
    Frame& blend = picture(image(10, 10, 0x0000FF, 0x0000FF), 10, 10);
    blend.alpha_blend = 1.0f;
    EXPECT_FALSE(list({&blend}));
    const auto lines = runner::diag_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("with no previous Alpha Source specified"), std::string::npos) << lines.back();
}

TEST_F(MediaParts, AnimatedFramesShareOneRectangle) {
    Frame& a = picture(image(10, 10, 0xFF0000, 0xFF0000), 10, 10);
    a.animation_count = 2;
    Frame& b = picture(image(10, 10, 0x0000FF, 0x0000FF), 200, 100);
    ASSERT_TRUE(list({&a, &b}));
    EXPECT_EQ(a.screen.left, b.screen.left);
    EXPECT_EQ(a.screen.top, b.screen.top);
    EXPECT_EQ(a.screen.right, b.screen.right);
    EXPECT_EQ(a.screen.bottom, b.screen.bottom);
    EXPECT_LE(a.screen.left, 10);
    EXPECT_GE(a.screen.right, 210);
    EXPECT_EQ(seen(a, 15, 15), 0xFF0000u);
    EXPECT_EQ(seen(b, 205, 105), 0x0000FFu);
    EXPECT_EQ(seen(b, 15, 15), 0xFFFFFFu);  // b erased a's area
}

TEST_F(MediaParts, APicturePartlyOffTheScreenKeepsItsSize) {
    Frame& f = picture(image(40, 20, 0xFF0000, 0xFF0000), 620, 10);
    for (int x = 0; x < 40; ++x) platform::image_set_pixel(images_.back(), x, 5, platform::image_pixel_of(images_.back(), x < 20 ? 0x00FF00 : 0x0000FF));
    ASSERT_TRUE(list({&f}));
    EXPECT_EQ(f.screen.right, 640);
    EXPECT_EQ(seen(f, 625, 15), 0x00FF00u);  // column 5 of 40: not squeezed
    EXPECT_EQ(seen(f, 639, 15), 0x00FF00u);  // column 19
}

}  // namespace
