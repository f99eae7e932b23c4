// Video files decoded on the real backend: the decoder is a real thread.
#include <gtest/gtest.h>

#include "platform/media_stream.h"
#include "platform/platform.h"
#include "tests/support/files.h"
#include "tests/support/video_files.h"

namespace {

class LinuxMediaStream : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::g_services;
        ASSERT_TRUE(platform::use_linux());
    }
    void TearDown() override { platform::install(saved_); }

    platform::Services saved_;
    test_support::ScratchFolder folder_;
};

// Frames in order to the end, a second pass from a position, and a stream destroyed while
// its decoder runs ahead.
TEST_F(LinuxMediaStream, DecoderThreadHandsOutFramesInOrder) {
    const std::string file = test_support::make_video("red.mp4", 40, "red");
    std::string error;
    auto s = platform::open_media_file(file, platform::MediaOpen{}, &error);
    ASSERT_TRUE(s) << error;
    test_support::Played p = test_support::play(*s);
    ASSERT_EQ(p.times.size(), 40u);
    for (size_t i = 1; i < p.times.size(); ++i) EXPECT_GT(p.times[i], p.times[i - 1]);
    EXPECT_EQ(p.end, platform::FrameResult::EndOfStream);

    auto again = platform::open_media_file(file, platform::MediaOpen{}, &error);
    ASSERT_TRUE(again) << error;
    ASSERT_TRUE(again->set_position(30 * 400000));
    p = test_support::play(*again);
    EXPECT_EQ(p.times.size(), 10u);

    auto abandoned = platform::open_media_file(file, platform::MediaOpen{}, &error);
    ASSERT_TRUE(abandoned) << error;
    ASSERT_TRUE(abandoned->run());
    abandoned.reset();  // joins the decoder
}

}  // namespace
