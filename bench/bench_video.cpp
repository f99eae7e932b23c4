// Video decoding at 1920 x 1080: frames a second that the media stream's decoder thread
// decodes and converts to the display's format (32 and 16 bits), against the stream's own
// rate, for an H.264 and an MPEG-4 part 2 file made by the ffmpeg program (testsrc2, a moving
// pattern with fine detail). The caller takes each frame as soon as it is ready, so the figure
// is the decoder's throughput; the share is how much of each frame period it uses.
//   bench_video [frames]     (default 150, at 30 frames a second)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media_stream.h"
#include "platform/platform.h"
#include "tests/support/video_files.h"

namespace {

bool make_file(const std::string& name, const std::string& codec, int frames) {
    const std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                           "testsrc2=size=1920x1080:rate=30", "-frames:v", std::to_string(frames),
                                           "-c:v", codec, "-pix_fmt", "yuv420p", "-g", "30", name};
    return test_support::run_program(args) == 0;
}

void measure(const std::string& file, const char* label, int bpp) {
    platform::MediaOpen what;
    what.display_bpp = bpp;
    std::string error;
    auto s = platform::open_media_file(file, what, &error);
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        return;
    }
    const double period_ms = double(s->time_per_frame().value_or(333333)) / 10000.0;
    if (!s->run()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), s->error().c_str());
        return;
    }
    platform::Image img;
    int64_t t = 0;
    int n = 0;
    const int64_t start = platform::counter();
    while (s->next_video_frame(&img, &t, 10000) == platform::FrameResult::Ok) ++n;
    const double seconds = double(platform::counter() - start) / 1e9;
    s->stop();
    const double fps = n / seconds;
    std::printf("| %s | %d bpp | %d | %.1f | %.2f ms | %.1f ms | %.0f %% |\n", label, bpp, n, fps, 1000.0 / fps,
                period_ms, 100.0 * (1000.0 / fps) / period_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    if (!platform::use_linux()) return 1;
    const std::string h264 = "/tmp/bench_video_h264.mp4", mpeg4 = "/tmp/bench_video_mpeg4.avi";
    if (!make_file(h264, "libx264", frames) || !make_file(mpeg4, "mpeg4", frames)) {
        std::fprintf(stderr, "ffmpeg could not make the files\n");
        return 1;
    }
    std::printf("| file | display | frames | frames/s | per frame | frame period | share |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int bpp : {32, 16}) {
        measure(h264, "H.264 1920x1080", bpp);
        measure(mpeg4, "MPEG-4 1920x1080", bpp);
    }
    std::remove(h264.c_str());
    std::remove(mpeg4.c_str());
    return 0;
}
