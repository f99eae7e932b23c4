// Media streams: the synthetic stream's frames and times, and video files decoded by FFmpeg
// (fixtures made by the ffmpeg program in a scratch folder) on the simulated platform, where the
// decoder thread is one more participant.
#include "platform/media_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/video_files.h"

namespace {

using platform::FrameResult;
using platform::Image;
using platform::MediaOpen;
using platform::MediaStream;

using test_support::make_video;

using test_support::near_colour;
using test_support::play;
using test_support::Played;

TEST(SyntheticStream, FramesTimesRangeAndUnknownRate) {
    struct Case {
        const char* name;
        std::optional<int64_t> tpf;
        int64_t position, stop;
        int first, count;
        int64_t spacing;
    };
    const Case cases[] = {
        {"whole stream", 400000, 0, INT64_MAX, 0, 30, 400000},
        {"from frame 5 to before 12", 400000, 5 * 400000, 12 * 400000, 5, 7, 400000},
        {"a position between frames starts at the next", 400000, 5 * 400000 + 1, INT64_MAX, 6, 24, 400000},
        {"no rate: spaced as 30 a second", std::nullopt, 0, INT64_MAX, 0, 30, 333333},
        {"a rate of 0 is no rate", 0, 0, INT64_MAX, 0, 30, 333333},
    };
    for (const Case& c : cases) {
        platform::SyntheticVideo v;
        v.time_per_frame = c.tpf;
        auto s = platform::synthetic_media_stream(v, MediaOpen{});
        EXPECT_EQ(s->time_per_frame().has_value(), c.tpf.has_value() && *c.tpf > 0) << c.name;
        ASSERT_TRUE(s->set_position(c.position)) << c.name;
        s->set_stop(c.stop);
        Played p = play(*s);
        ASSERT_EQ(int(p.times.size()), c.count) << c.name;
        EXPECT_EQ(p.end, FrameResult::EndOfStream) << c.name;
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(p.times[i], int64_t(c.first + i) * c.spacing) << c.name;
        EXPECT_EQ(p.last_colour, platform::synthetic_frame_colour(c.first + c.count - 1)) << c.name;
    }
}

TEST(SyntheticStream, ToneAtTheRequestedRate) {
    platform::SyntheticVideo v;
    v.tone_hz = 1000.0;
    MediaOpen what;
    what.audio = true;
    auto s = platform::synthetic_media_stream(v, what);
    ASSERT_TRUE(s->has_audio());
    ASSERT_TRUE(s->run());
    Image img;
    int64_t t = 0;
    ASSERT_EQ(s->next_video_frame(&img, &t), FrameResult::Ok);
    std::vector<int16_t> buf(2 * 48000);
    const int n = s->read_audio(buf.data(), 48000);
    EXPECT_EQ(n, 48000 * 4 / 100);  // the first frame's 40 ms
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[2 * 12], 16000);  // a quarter period of 1 kHz at 48 kHz
}

// The decoder thread is started through the platform: the tests run on the simulated one.
class MediaFileTest : public SimTest {
protected:
    void SetUp() override { start(); }
    test_support::ScratchFolder folder_;
};

TEST_F(MediaFileTest, DecodesEveryFrameInOrderWithItsTime) {
    const std::string file = make_video("red.mp4", 20, "red");
    std::string error;
    auto s = platform::open_media_file(file, MediaOpen{}, &error);
    ASSERT_TRUE(s) << error;
    int w = 0, h = 0;
    ASSERT_TRUE(s->frame_size(&w, &h));
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    ASSERT_TRUE(s->time_per_frame().has_value());
    EXPECT_EQ(*s->time_per_frame(), 400000);
    ASSERT_TRUE(s->duration().has_value());
    EXPECT_NEAR(double(*s->duration()), 8000000.0, 400000.0);
    Played p = play(*s);
    EXPECT_EQ(p.end, FrameResult::EndOfStream);
    ASSERT_EQ(p.times.size(), 20u);
    for (size_t i = 0; i < p.times.size(); ++i) EXPECT_EQ(p.times[i], int64_t(i) * 400000) << i;
    EXPECT_TRUE(near_colour(p.last_colour, 0xFF0000)) << std::hex << p.last_colour;
}

TEST_F(MediaFileTest, RangeStopAndResume) {
    const std::string file = make_video("blue.mp4", 20, "blue");
    std::string error;
    auto s = platform::open_media_file(file, MediaOpen{}, &error);
    ASSERT_TRUE(s) << error;
    // From frame 7 (between key frames) to before frame 12.
    ASSERT_TRUE(s->set_position(7 * 400000));
    s->set_stop(12 * 400000);
    Played p = play(*s);
    ASSERT_EQ(p.times.size(), 5u);
    EXPECT_EQ(p.times.front(), 7 * 400000);
    EXPECT_EQ(p.times.back(), 11 * 400000);
    EXPECT_TRUE(near_colour(p.last_colour, 0x0000FF)) << std::hex << p.last_colour;
    // Stopped after two frames, a run goes on with the third.
    auto r = platform::open_media_file(file, MediaOpen{}, &error);
    ASSERT_TRUE(r) << error;
    ASSERT_TRUE(r->run());
    Image img;
    int64_t t = 0;
    ASSERT_EQ(r->next_video_frame(&img, &t), FrameResult::Ok);
    ASSERT_EQ(r->next_video_frame(&img, &t), FrameResult::Ok);
    r->stop();
    ASSERT_TRUE(r->run());
    ASSERT_EQ(r->next_video_frame(&img, &t), FrameResult::Ok);
    EXPECT_EQ(t, 2 * 400000);
    r->stop();
}

TEST_F(MediaFileTest, DecodingTakesNoVirtualTimeAndConvertsTo16Bits) {
    const std::string file = make_video("green.mp4", 12, "green");
    std::string error;
    MediaOpen what;
    what.display_bpp = 16;
    auto s = platform::open_media_file(file, what, &error);
    ASSERT_TRUE(s) << error;
    const int64_t before = sim::now_ns();
    Played p = play(*s);
    EXPECT_EQ(p.times.size(), 12u);
    EXPECT_EQ(p.end, FrameResult::EndOfStream);
    EXPECT_TRUE(near_colour(p.last_colour, 0x008000, 16)) << std::hex << p.last_colour;
    // Decoding takes no virtual time: the frames were ready without a time-out.
    EXPECT_LT(sim::now_ns() - before, int64_t(1000) * 1000000);
}

TEST_F(MediaFileTest, SoundIsResampledToTheMixersRate) {
    const std::string file = make_video("tone.mkv", 25, "white", true);
    std::string error;
    MediaOpen what;
    what.audio = true;
    auto s = platform::open_media_file(file, what, &error);
    ASSERT_TRUE(s) << error;
    ASSERT_TRUE(s->has_audio());
    Played p = play(*s);
    ASSERT_EQ(p.times.size(), 25u);
    // stop() drops what was not read; read while running instead.
    auto r = platform::open_media_file(file, what, &error);
    ASSERT_TRUE(r) << error;
    ASSERT_TRUE(r->run());
    Image img;
    int64_t t = 0;
    while (r->next_video_frame(&img, &t) == FrameResult::Ok) {
    }
    std::vector<int16_t> buf(2 * 96000);
    const int n = r->read_audio(buf.data(), 96000);
    EXPECT_NEAR(n, 48000, 2400);  // one second of sound at 48 kHz
    int16_t peak = 0;
    for (int i = 0; i < 2 * n; ++i) peak = std::max<int16_t>(peak, buf[i]);
    EXPECT_GT(peak, 1000);
    r->stop();
}

// Sound alone (a streamed sound): all of it comes, paced by its reader, from the position to the
// stop time (a seek lands on an earlier packet: what lies before the position is not heard),
// and its end is told once it has all been read.
TEST_F(MediaFileTest, SoundAloneFromItsPositionToItsStop) {
    // Two seconds of pictures; the muxer ends the sound with the last picture, at 1.95 s.
    const std::string file = make_video("tone.mkv", 50, "white", true);
    struct Case {
        int64_t position, stop;
        int frames;  // at 48 kHz
    };
    const int whole = int(86016LL * 48000 / 44100);
    const Case cases[] = {
        {0, INT64_MAX, whole},
        {5000000, INT64_MAX, whole - 24000},  // from 0.5 s
        {5000000, 15000000, 48000},           // 0.5 s to 1.5 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        MediaOpen what;
        what.video = false;
        what.audio = true;
        std::string error;
        auto s = platform::open_media_file(file, what, &error);
        ASSERT_TRUE(s) << error;
        ASSERT_TRUE(s->set_position(c.position));
        s->set_stop(c.stop);
        ASSERT_TRUE(s->run());
        std::vector<int16_t> buf(2 * 4800);
        int total = 0;
        for (int guard = 0; guard < 10000 && !s->audio_ended(); ++guard) {
            const int n = s->read_audio(buf.data(), 4800);
            total += n;
            if (n == 0) platform::sleep_ms(10);  // the decoder is ahead by two seconds at most
        }
        EXPECT_TRUE(s->audio_ended());
        EXPECT_NEAR(total, c.frames, 1200);  // within 25 ms
        s->stop();
    }
}

TEST_F(MediaFileTest, BadFilesAreRefusedWithAMessage) {
    test_support::write_file("notes.mp4", "this is not a video\n");
    const std::string good = make_video("ok.mp4", 20, "red");
    std::string bytes = test_support::read_file(good);
    test_support::write_file("cut.mp4", bytes.substr(0, bytes.size() / 3));
    test_support::write_file("empty.mp4", "");
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"missing.mp4", "cannot open video file <missing.mp4>"},
        {"notes.mp4", "<notes.mp4>"},
        {"empty.mp4", "<empty.mp4>"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto s = platform::open_media_file(c.file, MediaOpen{}, &error);
        EXPECT_FALSE(s) << c.file;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.file << ": " << error;
    }
    // A cut file: opened or refused, never a crash or a hang; what plays ends.
    std::string error;
    if (auto s = platform::open_media_file("cut.mp4", MediaOpen{}, &error)) {
        Played p = play(*s);
        EXPECT_NE(p.end, FrameResult::Ok);
        EXPECT_LT(p.times.size(), 20u);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
