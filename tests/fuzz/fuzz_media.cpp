// libFuzzer harness: the media stream's open path over arbitrary bytes (a damaged or hostile
// video or sound file). Opening either fails with a reason or gives a stream whose frames and
// sound can be read to their end; never a crash or a hang. The decoder thread is a real one
// (the Linux backend's), as in a run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media_stream.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = platform::use_linux();
    if (!ready) abort();
    // The first byte chooses what is asked for (pictures, sound, both); the rest is the file.
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    static const std::string path = "/tmp/fuzz_media_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) abort();
    std::fclose(f);

    platform::MediaOpen what;
    what.video = (choice & 1) == 0;
    what.audio = (choice & 2) != 0 || !what.video;
    what.display_bpp = (choice & 4) ? 16 : 32;
    std::string error;
    auto s = platform::open_media_file(path, what, &error);
    if (!s) {
        if (error.empty()) abort();  // a failure always says why
        return 0;
    }
    int w = 0, h = 0;
    if (s->frame_size(&w, &h) && (w <= 0 || h <= 0)) abort();
    if (const auto tpf = s->time_per_frame(); tpf && *tpf <= 0) abort();
    if (!s->run()) return 0;
    platform::Image img;
    int64_t t = 0;
    std::vector<int16_t> sound(2 * 4800);
    for (int i = 0; i < 200; ++i) {
        if (what.video) {
            const platform::FrameResult r = s->next_video_frame(&img, &t, 2000);
            if (r != platform::FrameResult::Ok) break;
            if (img.width <= 0 || img.height <= 0) abort();
        }
        if (what.audio && s->read_audio(sound.data(), 4800) < 0) abort();
        if (!what.video && s->audio_ended()) break;
    }
    s->stop();
    return 0;
}
