// The digital video test.
#include "utility/video_test.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/report.h"
#include "core/retrace.h"
#include "core/test_sounds.h"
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
    // A size of 0 or less would show nothing: refused as a width beyond the limit is.
    if (width > mode.width || width < 1) {
        *message = format_text("Invalid Window Width %d (limit %d)", width, mode.width);
        return false;
    }
    if (height > mode.scan_lines || height < 1) {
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

// Whole frames in a time. Stream times are whole 100 ns units, so a frame's time can fall a
// fraction of a unit short of its multiple of a fractional time per frame (666666 is frame 2
// at 333333.333333): a thousandth of a frame short still counts as the frame.
namespace {
int frames_in(double t, double tpf) { return tpf > 0 ? int(std::floor(t / tpf + 0.001)) : 0; }
}  // namespace

std::string video_time_text(int64_t current, const VideoStepping& s, double tpf) {
    return format_text("Current time code %dms, Frame %d\nCurrent cueing quantum %dms (%d frames)",
                       int(current / 10000), frames_in(double(current), tpf), int(s.quantum * s.factor / 10000.0),
                       frames_in(s.quantum * s.factor, tpf));
}

std::string video_results_text(const VideoStats& s) {
    const double duration = s.duration ? double(*s.duration) : 0.0;
    return format_text(
        "Stream has Clock %s, supports seeking %s\nCan%s get current position\nStream duration %.2fms (%d frames), "
        "%.2fms per video frame\nRun Transition time %.2fms\nSamples displayed %d, av. %.2fms per sample\n%s",
        s.has_clock ? "YES" : "NO", s.seekable ? "YES" : "NO", s.can_get_position ? "" : "not", duration * 0.0001,
        frames_in(duration, s.tpf), s.tpf * 0.0001, s.run_transition_ms, s.samples,
        s.samples > 0 ? s.total_ms / s.samples : 0.0, s.retrace_text.c_str());
}

namespace {

VideoOpener& opener() {
    static VideoOpener o;
    return o;
}

// The sound of the stream through the sound output, while the stream runs.
struct StreamSound {
    platform::Sound* device = nullptr;
    platform::SoundBuffer buffer = 0;
    bool opened_here = false;  // the output was opened for this run ("Initialize Sound")
};

void sound_release(StreamSound* s) {
    if (s->device && s->buffer) {
        s->device->stop(s->buffer);
        s->device->release(s->buffer);
    }
    s->buffer = 0;
    if (s->device && s->opened_here) {
        s->device->close();
        core::test_sounds().stream_open = false;
    }
    s->opened_here = false;
}

// The playback in the display test: everything it makes is released on every path.
void playback(platform::MediaStream* given, const std::string& path, const VideoRunOptions& o, VideoRun* run) {
    platform::Display& d = platform::display();
    const platform::Window owner = o.owner;
    VideoStats& st = run->stats;
    bool retrace_started = false;
    core::RetraceCounters counters;
    StreamSound sound;
    std::unique_ptr<platform::MediaStream> opened;
    platform::MediaStream* stream = given;
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        if (stream) stream->stop();
        sound_release(&sound);
        opened.reset();
        if (retrace_started) {
            core::retrace_stop();
            st.retrace_text = format_text("Multiply timedout retraces %d, Certain Errors %d\n",
                                          int(counters.repeated_timeouts.load()), int(counters.multiple_misses.load()));
        }
    }};

    if (o.track_retrace) {
        core::Tuning tuning;  // zero: the per-mode key is read
        const platform::ThreadPriority priority =
            o.time_critical ? platform::ThreadPriority::TimeCritical : platform::ThreadPriority::Highest;
        // A retrace thread that does not start has said why; the playback goes on without it.
        retrace_started =
            core::retrace_start(owner, priority, nullptr, o.display, o.driver, o.mode, false, &tuning, &counters);
    }
    sound.device = platform::sound();
    if (o.init_sound && sound.device) {
        const bool was_open = sound.device->is_open();
        if (core::test_sounds_open_stream(owner) && !was_open) sound.opened_here = true;
    } else if (o.init_sound) {
        core::test_sounds_open_stream(owner);  // reports that there is no sound output
    }

    if (!stream) {
        platform::MediaOpen what;
        what.video = !o.audio_only;
        what.audio = true;
        what.display_bpp = o.mode.bpp;
        if (o.stretch && !o.audio_only) {
            what.out_width = o.width;
            what.out_height = o.height;
        }
        std::string error;
        opened = opener() ? opener()(path, what, &error) : platform::open_media_file(path, what, &error);
        if (opened && o.audio_only && !opened->has_audio()) {
            error = "no sound stream in <" + path + ">";
            opened.reset();
        }
        if (!opened) {
            core::report(owner, core::kError, "Failed to OpenFile %s", error.c_str());
            return;
        }
        stream = opened.get();
    }

    const std::optional<int64_t> tpf = stream->time_per_frame();
    if (!o.audio_only && !tpf)
        core::report(owner, core::kError, "Failed to GetTimePerFrame %s",
                     "(the stream tells no frame rate: 30 frames a second are assumed)");
    st.tpf = video_tpf(tpf, o.audio_only);
    st.has_clock = stream->has_clock();
    st.seekable = stream->seekable();
    st.can_get_position = true;
    st.duration = stream->duration();
    if (!st.duration) core::report(owner, core::kError, "Failed to GetDuration %s", "(the stream's length is unknown)");
    int fw = 0, fh = 0;
    if (!o.audio_only) stream->frame_size(&fw, &fh);
    const VideoRect dest = video_dest_rect(o.mode, o.stretch, o.width, o.height, fw, fh);
    VideoStepping stepping = video_stepping(st.tpf);

    // The stream's sound goes to the sound output when one is open (the shell's device, or
    // the one "Initialize Sound" opened); otherwise the pictures play in silence.
    if (stream->has_audio()) {
        if (!sound.device || !sound.device->is_open()) {
            run->sound_note = "no sound output open: played without sound";
        } else {
            std::string error;
            sound.buffer = sound.device->create_stream_buffer(
                [stream](int16_t* out, int max_frames) {
                    const int n = stream->read_audio(out, max_frames);
                    return n == 0 && stream->audio_ended() ? -1 : n;
                },
                -1, &error);
            if (!sound.buffer) run->sound_note = "the sound could not be played: " + error;
        }
    }

    platform::sleep_ms(250);
    const double settled = core::timebase_ms();
    const int start_frame = o.play_region ? o.start_frame : 0;
    if (o.play_region) {
        if (!stream->set_position(int64_t(double(o.start_frame) * st.tpf))) {
            core::report(owner, core::kError, "Failed to put_CurrentTime start time %s", stream->error().c_str());
            return;
        }
        stream->set_stop(int64_t(double(o.end_frame) * st.tpf));
    }
    if (!stream->run()) {
        core::report(owner, core::kError, "Failed to SetState STREAMSTATE_RUN %s", stream->error().c_str());
        return;
    }
    const double run_ms = core::timebase_ms();
    if (sound.buffer && !sound.device->play_once(sound.buffer)) {
        run->sound_note = "the sound could not be started";
        sound.device->release(sound.buffer);
        sound.buffer = 0;
    }
    if (sound.buffer) run->sound_source = sound.device->time_source();
    // Sound only: the end of the playback is the stop time (frames are milliseconds there);
    // without one, the end of the file's sound.
    std::optional<double> end_ms;
    if (o.audio_only) {
        int64_t stop = stream->get_stop();
        if (stop == INT64_MAX && st.duration) stop = *st.duration;
        if (stop != INT64_MAX) end_ms = run_ms + double(stop) / 10000.0 - start_frame;
    }
    run->ran = true;

    // The operator: the panel's, or the keys after so many frames and a time limit.
    size_t next_key = 0;
    const double limit_ms = settled + o.seconds * 1000.0;
    const VideoOperator op = o.op ? o.op : VideoOperator([&](char* key) {
        if (next_key < o.keys.size() && o.keys[next_key].first <= st.samples) *key = o.keys[next_key++].second;
        return core::timebase_ms() >= limit_ms;
    });

    bool running = true, first = true, have_frame = false;
    double last_shown_ms = -1.0;  // when the last frame of the running stream was shown (-1: none since the run)
    bool paced = false;  // the clock is set by the first frame, and again after a pause or step
    double clock_ms = 0.0;
    int64_t clock_t = 0;
    int64_t held = 0;  // the current time read while stopped (when have_held)
    bool have_held = false;
    platform::Image frame;
    auto show = [&]() -> long {
        long code = 0;
        do code = d.blit(1, dest.left, dest.top, frame, {0, 0, frame.width, frame.height});
        while (code == platform::kDisplayErrWasStillDrawing);
        if (code == 0) code = flip_wait();
        return code;
    };
    // Sound only has no frames to tell the time by: it is the time of the last run's start
    // plus the time it has run.
    int64_t sound_base = int64_t(double(start_frame) * st.tpf);
    double sound_run_ms = run_ms;
    auto stream_time = [&]() -> int64_t {
        if (!o.audio_only) return stream->current_time();
        return running ? sound_base + int64_t((core::timebase_ms() - sound_run_ms) * 10000.0) : sound_base;
    };
    auto stop_stream = [&] {
        last_shown_ms = -1.0;
        if (o.audio_only) sound_base = stream_time();
        stream->stop();
        running = false;
    };
    auto run_stream = [&] {
        if (!stream->run()) {
            core::report(owner, core::kError, "Failed to SetState STREAMSTATE_RUN %s", stream->error().c_str());
            return false;
        }
        running = true;
        paced = false;
        sound_run_ms = core::timebase_ms();
        return true;
    };
    auto current = [&] {
        if (!have_held) held = stream_time();
        have_held = true;
        return held;
    };

    auto handle_key = [&](char key) {
        if (video_step_key(&stepping, key, st.tpf)) return;
        if (key == 'p' || key == 'P') {
            if (running) stop_stream();
            else run_stream();
        } else if (key == 't' || key == 'T') {
            const bool was_running = running;
            if (running) stop_stream();
            const std::string text = video_time_text(current(), stepping, st.tpf);
            run->time_texts.push_back(text);
            if (o.op) core::report(owner, "Time", "%s", text.c_str());
            if (was_running) run_stream();
        } else if (key == ',' || key == '<' || key == '.' || key == '>') {
            const int dir = (key == ',' || key == '<') ? -1 : 1;
            if (running) stop_stream();
            held = video_step_target(current(), dir, stepping, st.duration, st.tpf);
            if (o.audio_only) sound_base = held;
            if (!stream->set_position(held)) {
                core::report(owner, core::kError, "Failed to put_CurrentTime %s", stream->error().c_str());
            } else if (run_stream()) {
                int64_t t = 0;
                const platform::FrameResult r =
                    o.audio_only ? platform::FrameResult::EndOfStream : stream->next_video_frame(&frame, &t);
                if (r == platform::FrameResult::Ok) {
                    have_frame = true;
                    run->frame_times.push_back(t);
                } else if (r == platform::FrameResult::Error) {
                    core::report(owner, core::kError, "Failed to Update %s", stream->error().c_str());
                }
                stop_stream();
            }
        }
    };

    for (;;) {
        // The panel's operator gives one event a pass; without one, every key due at this
        // count of frames is taken at once.
        bool done = false;
        for (;;) {
            char key = 0;
            done = op(&key);
            if (key) handle_key(key);
            if (done || !key || o.op) break;
        }
        if (done) break;
        if (!running) {
            if (o.audio_only || !have_frame) {
                platform::sleep_ms(10);
                continue;
            }
            // The last frame stays on the screen: shown again on every pass.
            if (const long code = show(); code != 0) {
                core::report(owner, core::kError, "Failed to Blt %s", core::display_error_text(code).c_str());
                break;
            }
            run->stopped_blits++;
            continue;
        }
        have_held = false;
        if (o.audio_only) {
            if (end_ms ? core::timebase_ms() >= *end_ms : stream->audio_ended()) break;
            platform::sleep_ms(1);
            continue;
        }
        // A frame's time runs from the one shown before it while the stream runs on (so the
        // events taken between them count), else from the start of its pass.
        const double t0 = last_shown_ms >= 0.0 ? last_shown_ms : core::timebase_ms();
        int64_t t = 0;
        const platform::FrameResult r = stream->next_video_frame(&frame, &t);
        if (r == platform::FrameResult::EndOfStream) break;
        if (r == platform::FrameResult::Error) {
            core::report(owner, core::kError, "Failed to Update %s", stream->error().c_str());
            break;
        }
        have_frame = true;
        // Paced by the stream's clock: a frame is shown at its time after the first one's.
        if (!paced) {
            paced = true;
            clock_ms = core::timebase_ms();
            clock_t = t;
        }
        const double due = clock_ms + double(t - clock_t) / 10000.0;
        if (const double wait = due - core::timebase_ms(); wait > 0.0) platform::sleep_for_ns(int64_t(wait * 1e6));
        if (const long code = show(); code != 0) {
            core::report(owner, core::kError, "Failed to Blt %s", core::display_error_text(code).c_str());
            break;
        }
        run->frame_times.push_back(t);
        const double now = core::timebase_ms();
        last_shown_ms = now;
        if (first) {
            st.run_transition_ms = now - settled;
            first = false;
        } else {
            st.total_ms += now - t0;
            st.samples++;
        }
    }
    run->played_ms = core::timebase_ms() - run_ms;
}

bool play(platform::MediaStream* stream, const std::string& path, const VideoRunOptions& o, VideoRun* run) {
    *run = VideoRun{};
    if (!core::timebase_init(o.owner)) return false;
    run_display_test(o.display, o.mode, [&](DisplayCtx&) { playback(stream, path, o, run); });
    if (run->ran) run->results = video_results_text(run->stats);
    return run->ran;
}

}  // namespace

VideoOpener set_video_opener(VideoOpener o) {
    VideoOpener before = std::move(opener());
    opener() = std::move(o);
    return before;
}

bool run_video_file(const std::string& path, const VideoRunOptions& o, VideoRun* run) {
    return play(nullptr, path, o, run);
}

bool run_video_test(platform::MediaStream* stream, const VideoRunOptions& o, VideoRun* run) {
    return play(stream, "", o, run);
}

}  // namespace utility
