// The digital video test.
#include "utility/video_test.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "utility/video_modes.h"

namespace utility {

using core::format_text;

double video_tpf(std::optional<int64_t> tpf, bool audio_only) {
    if (audio_only) return kAudioOnlyTpf;
    if (!tpf || *tpf <= 0) return kDefaultTpf;
    return double(*tpf);
}

VideoRect video_dest_rect(const core::VideoMode& mode, bool stretch, int width, int height, int fw, int fh) {
    const int w = stretch ? width : fw, h = stretch ? height : fh;
    return {(mode.width - w) / 2, (mode.scan_lines - h) / 2, w, h};
}

bool validate_video_size(bool stretch, bool audio_only, int width, int height, const core::VideoMode& mode,
                         std::string* message) {
    if (audio_only || !stretch) return true;
    if (width > mode.width) {
        *message = format_text("Invalid Window Width %d (limit %d)", width, mode.width);
        return false;
    }
    if (height > mode.scan_lines) {
        *message = format_text("Invalid Window Height %d (limit %d)", height, mode.scan_lines);
        return false;
    }
    return true;
}

VideoStepping video_stepping(double tpf) { return {2.0 * tpf, 1}; }

bool video_step_key(VideoStepping* s, char key, double tpf) {
    if (key == '0') {
        s->factor = s->factor == 1 ? 10 : 1;
        return true;
    }
    if (key >= '1' && key <= '9') {
        s->quantum = double(key - '0') * tpf;
        return true;
    }
    return false;
}

int64_t video_step_target(int64_t current, int direction, const VideoStepping& s, std::optional<int64_t> duration,
                          double tpf) {
    double t = double(direction) * s.quantum * s.factor + double(current);
    if (duration) t = std::min(t, std::max(0.0, double(*duration) - tpf));
    return int64_t(std::max(0.0, t));
}

std::string video_time_text(int64_t current, const VideoStepping& s, double tpf) {
    return format_text("Current time code %dms, Frame %d\nCurrent cueing quantum %dms (%d frames)",
                       int(current / 10000), int(double(current) / tpf), int(s.quantum * s.factor / 10000.0),
                       int(s.quantum * s.factor / tpf));
}

std::string video_results_text(const VideoStats& s) {
    const double duration = s.duration ? double(*s.duration) : 0.0;
    return format_text(
        "Stream has Clock %s, supports seeking %s\nCan%s get current position\nStream duration %.2fms (%d frames), "
        "%.2fms per video frame\nRun Transition time %.2fms\nSamples displayed %d, av. %.2fms per sample\n%s",
        s.has_clock ? "YES" : "NO", s.seekable ? "YES" : "NO", s.can_get_position ? "" : "not", duration * 0.0001,
        s.tpf > 0 ? int(duration / s.tpf) : 0, s.tpf * 0.0001, s.run_transition_ms, s.samples,
        s.samples > 0 ? s.total_ms / s.samples : 0.0, s.retrace_text.c_str());
}

bool run_video_test(platform::MediaStream* stream, const VideoRunOptions& o, VideoRun* run) {
    *run = VideoRun{};
    VideoStats& st = run->stats;
    st.tpf = video_tpf(stream->time_per_frame(), false);
    st.duration = stream->duration();
    int fw = 0, fh = 0;
    stream->frame_size(&fw, &fh);
    const VideoRect dest = video_dest_rect(o.mode, o.stretch, o.width, o.height, fw, fh);
    VideoStepping stepping = video_stepping(st.tpf);
    if (o.play_region) {
        if (!stream->set_position(int64_t(o.start_frame * st.tpf))) {
            core::report(nullptr, core::kError, "Failed to put_CurrentTime start time %s", stream->error().c_str());
            return false;
        }
        stream->set_stop(int64_t(o.end_frame * st.tpf));
    }
    if (!core::timebase_init(nullptr)) return false;
    run_display_test(o.display, o.mode, [&](DisplayCtx&) {
        platform::Display& d = platform::display();
        platform::sleep_ms(250);
        const double settled = core::timebase_ms();
        if (!stream->run()) {
            core::report(nullptr, core::kError, "Failed to SetState STREAMSTATE_RUN %s", stream->error().c_str());
            return;
        }
        run->ran = true;
        bool running = true, first = true;
        bool paced = false;  // the clock is set by the first frame, and again after a pause or step
        double clock_ms = 0.0;
        int64_t clock_t = 0;
        size_t next_key = 0;
        platform::Image frame;
        const double end_ms = settled + o.seconds * 1000.0;
        while (core::timebase_ms() < end_ms) {
            while (next_key < o.keys.size() && o.keys[next_key].first <= st.samples) {
                const char k = o.keys[next_key++].second;
                if (video_step_key(&stepping, k, st.tpf)) continue;
                paced = false;
                if (k == 'p' || k == 'P') {
                    running = !running;
                    if (running) stream->run();
                    else stream->stop();
                } else if (k == 't' || k == 'T') {
                    run->time_texts.push_back(video_time_text(stream->current_time(), stepping, st.tpf));
                } else if (k == ',' || k == '<' || k == '.' || k == '>') {
                    const int dir = (k == ',' || k == '<') ? -1 : 1;
                    stream->stop();
                    const int64_t to = video_step_target(stream->current_time(), dir, stepping, st.duration, st.tpf);
                    if (!stream->set_position(to))
                        core::report(nullptr, core::kError, "Failed to put_CurrentTime %s", stream->error().c_str());
                    stream->run();
                    int64_t t = 0;
                    if (stream->next_video_frame(&frame, &t) == platform::FrameResult::Ok) run->frame_times.push_back(t);
                    stream->stop();
                    running = false;
                }
            }
            if (!running) {
                platform::sleep_ms(10);
                continue;
            }
            const double t0 = core::timebase_ms();
            int64_t t = 0;
            const platform::FrameResult r = stream->next_video_frame(&frame, &t);
            if (r == platform::FrameResult::EndOfStream) break;
            if (r == platform::FrameResult::Error) {
                core::report(nullptr, core::kError, "Failed to Update %s", stream->error().c_str());
                break;
            }
            // Paced by the stream's clock: a frame is shown at its time after the first one's.
            if (!paced) {
                paced = true;
                clock_ms = core::timebase_ms();
                clock_t = t;
            }
            const double due = clock_ms + double(t - clock_t) / 10000.0;
            if (const double wait = due - core::timebase_ms(); wait > 0.0) platform::sleep_for_ns(int64_t(wait * 1e6));
            long code = 0;
            do code = d.blit(1, dest.left, dest.top, frame, {0, 0, frame.width, frame.height});
            while (code == platform::kDisplayErrWasStillDrawing);
            if (code == 0) code = flip_wait();
            if (code != 0) {
                core::report(nullptr, core::kError, "Failed to Blt %s", core::display_error_text(code).c_str());
                break;
            }
            run->frame_times.push_back(t);
            const double now = core::timebase_ms();
            if (first) {
                st.run_transition_ms = now - settled;
                first = false;
            } else {
                st.total_ms += now - t0;
                st.samples++;
            }
        }
        stream->stop();
    });
    if (run->ran) run->results = video_results_text(st);
    return run->ran;
}

}  // namespace utility
