// Video fixtures for the tests: files made by the ffmpeg program (run with its arguments, no
// shell), and a stream played to its end.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/media_stream.h"
#include "tests/support/process.h"

namespace test_support {

// A video of `frames` frames at 25 a second, 160 x 120, of one colour (an ffmpeg colour name),
// with a 1 kHz tone when sound is asked for.
inline std::string make_video(const std::string& name, int frames, const std::string& colour, bool sound = false) {
    const std::string seconds = std::to_string(frames / 25.0);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "color=c=" + colour + ":size=160x120:rate=25:duration=" + seconds};
    if (sound) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=" + seconds});
        args.insert(args.end(), {"-c:a", "pcm_s16le"});
    }
    args.insert(args.end(), {"-c:v", "mpeg4", "-g", "5", "-frames:v", std::to_string(frames), name});
    EXPECT_EQ(run_program(args), 0) << "ffmpeg could not make " << name;
    return name;
}

// Every frame until the end: their times, and the colour of the middle pixel of the last one.
struct Played {
    std::vector<int64_t> times;
    uint32_t last_colour = 0;
    platform::FrameResult end = platform::FrameResult::Ok;
};
inline Played play(platform::MediaStream& s) {
    Played p;
    platform::Image img;
    int64_t t = 0;
    EXPECT_TRUE(s.run()) << s.error();
    for (int guard = 0; guard < 10000; ++guard) {
        p.end = s.next_video_frame(&img, &t);
        if (p.end != platform::FrameResult::Ok) break;
        p.times.push_back(t);
        p.last_colour = platform::image_colour_of(img, platform::image_get_pixel(img, img.width / 2, img.height / 2));
    }
    s.stop();
    return p;
}

inline bool near_colour(uint32_t a, uint32_t b, int tolerance = 12) {
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

}  // namespace test_support
