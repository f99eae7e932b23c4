// Digital video and streamed sound in a run (see video_play.h).
#include "runner/present/video_play.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "core/format.h"
#include "core/retrace.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/language/items.h"
#include "runner/language/job_record.h"
#include "runner/present/dispatch.h"
#include "runner/present/display_errors.h"
#include "runner/present/image_draw.h"
#include "runner/present/render.h"
#include "runner/present/scheduler.h"
#include "runner/present/sound_play.h"
#include "runner/present/video.h"

namespace runner {

namespace {

// The state word of a video.
constexpr int kToStart = 1;
constexpr int kPlaying = 2;
constexpr int kFinished = 4;

// A decoded frame waits this long for the decoder before the video fails.
constexpr int64_t kFrameWaitMs = 1000;
// Streamed sound counts its range in milliseconds: this many stream units each.
constexpr double kStreamUnit = 10000.0;

struct VideoMedia {
    std::string file;
    std::unique_ptr<platform::MediaStream> stream;
    bool streamed = false;        // a streamed sound: no pictures
    MediaKey key;                 // what was asked: rectangle, position, multipliers, range
    int32_t play_from = -1;
    int32_t play_to = -1;         // as reset by the playing time
    int width = 0;
    int height = 0;
    double frame_time = kVideoFallbackFrameTime;  // 100 ns units
    VideoRange range;
    int64_t frames = -1;          // the stream's duration over its time per frame (-1 unknown)
    FrameRect picture;            // on the screen
    int state = 0;
    bool reported = false;        // its report line is written (until it plays again)
    int64_t shown = 0;
    // While playing (main thread).
    double t0_ms = 0.0;           // the blank that showed the first frame
    bool has_frame = false;       // a decoded frame waits for its blank
    platform::Image frame;
    int64_t frame_pts = 0;
    int64_t shown_pts = -1;       // the time of the frame copied last
    // Sound through the mixer (0: none).
    platform::SoundBuffer audio = 0;
    SoundMedia* sound = nullptr;  // a streamed sound's record with the sound code
};

struct StepState {
    Frame* current = nullptr;        // the element being shown
    VideoMedia* clock_video = nullptr;
    int32_t clock_frame = 0;
    bool clock_pending = false;
    int64_t clock_frame_shown = 0;   // the frame that started it, and its file
    std::string clock_file;
};

std::vector<VideoMedia*> g_videos;  // every loaded video (main thread)
StepState g_step;
// Videos playing: written by the main thread, read by the tick callback (video_item).
std::atomic<int> g_playing{0};
// The page name of the video step's flip: written by the main thread around its flip, read by
// the dry run's flip recorder on whichever thread flips.
std::mutex g_flip_name_mutex;  // memory only
std::string g_flip_name;

void set_flip_name(const std::string& name) {
    std::lock_guard<std::mutex> g(g_flip_name_mutex);
    g_flip_name = name;
}

std::unique_ptr<platform::MediaStream> open_file(const std::string& path, const platform::MediaOpen& what,
                                                 std::string* error) {
    return platform::open_media_file(path, what, error);
}
VideoOpener g_opener = open_file;

VideoMedia* video_of(const MediaEntry& e) { return static_cast<VideoMedia*>(e.object); }
VideoMedia* video_of(const Frame& f) {
    if (!(f.flags & kFrameDigitalVideo) || !f.media_entry || f.media_entry->key.kind != MEDIA_VIDEO) return nullptr;
    return video_of(*f.media_entry);
}

double refresh_ms() {
    const double t = job().tuning.refresh_ms;
    return t > 0.0 ? t : refresh_interval_ms();
}

void in_flight_down() {
    int v = job_flags.items_in_flight.load();
    while (v > 0 && !job_flags.items_in_flight.compare_exchange_weak(v, v - 1)) {
    }
}

// The blank a flip issued now becomes visible at: the one after the last tick.
double next_blank_ms() {
    int32_t ticks = 0;
    double last_ms = 0.0;
    core::retrace_snapshot(&ticks, &last_ms);
    const double T = refresh_ms();
    double b = last_ms + T;
    const double now = core::timebase_ms();
    while (T > 0.0 && b <= now) b += T;  // the tick is not yet published
    return b;
}

// The picture rectangle: the requested rectangle (without one, the position) placed for the
// video's size and the multipliers.
void place_picture(VideoMedia& v) {
    FrameRect r = v.key.rect;
    const bool no_rect = r.left == -1 && r.top == -1 && r.right == -1 && r.bottom == -1;
    if (no_rect) {
        r.left = v.key.x;
        r.top = v.key.y;
    }
    const VideoMode& m = job_settings().video_mode;
    place_rectangle(&r, v.width, v.height, v.key.bmp_multipliers.first, v.key.bmp_multipliers.second, m.width,
                    m.shown_lines, job_settings().xy_justification);
    v.picture = r;
}

// The play range set into the stream (it must not run). False after a fatal report.
bool prepare(VideoMedia& v) {
    platform::MediaStream& s = *v.stream;
    v.frame_time = v.streamed ? kStreamUnit : video_frame_time(s.time_per_frame());
    const std::optional<int64_t> duration = s.duration();
    // Frames in the file (a container rounds its duration): for the report and the page names
    // also when the frame has a duration of its own.
    v.frames = duration ? std::llround(double(*duration) / v.frame_time) : -1;
    std::string message;
    if (!video_range(v.play_from, v.play_to, v.frame_time, duration.value_or(INT64_MAX), &v.range, &message)) {
        fatal_error("%s", message.c_str());
        return false;
    }
    if (!s.set_position(v.range.start)) {
        fatal_error("Failed to put_CurrentTime start time %s", s.error().c_str());
        return false;
    }
    s.set_stop(v.play_to >= 0 ? v.range.stop : INT64_MAX);
    v.has_frame = false;
    v.shown_pts = -1;
    if (v.sound) {
        const int64_t stop = v.play_to >= 0 ? v.range.stop : duration.value_or(-1);
        v.sound->length_ms = stop > v.range.start ? double(stop - v.range.start) / kStreamUnit : 0.0;
        v.sound->probe_ms = v.sound->length_ms;
    }
    return true;
}

void stop_stream(VideoMedia& v) {
    v.stream->stop();
    if (v.audio && platform::sound()) platform::sound()->stop(v.audio);
}

// A video stops playing: stopped, finished, one item less in flight.
void finish(VideoMedia& v) {
    stop_stream(v);
    if (v.state & kPlaying) {
        g_playing.fetch_sub(1);
        in_flight_down();
    }
    v.state = kFinished;
    v.has_frame = false;
}

// Starts a video: prepared again when it had played, running, its first frame due at the
// next blank, its sound heard from that blank: the device is heard its onset latency after a
// start, so the sound starts that much before the blank (as soon as it can when that time has
// passed: the video starts a refresh before its blank). False after a fatal report.
bool start(VideoMedia& v) {
    if ((v.state & kFinished) && !prepare(v)) return false;
    if (!v.stream->run()) {
        fatal_error("Failed to SetState STREAMSTATE_RUN %s", v.stream->error().c_str());
        return false;
    }
    v.shown = 0;
    v.reported = false;
    job_flags.items_in_flight.fetch_add(1);
    g_playing.fetch_add(1);
    v.state = kPlaying;
    v.t0_ms = next_blank_ms();
    if (v.audio && platform::sound() &&
        !platform::sound()->start_at(v.audio, core::timebase_counter_at(v.t0_ms - sound_onset_latency_ms())))
        diag_print("Error playing %ssound buffer %s", "", v.file.c_str());
    return true;
}

// The sound's pull: what the stream has decoded, and its end.
platform::SoundBuffer make_audio(VideoMedia* v, int64_t length_frames) {
    platform::Sound* d = platform::sound();
    if (!d || !v->stream->has_audio()) return 0;
    std::string error;
    platform::MediaStream* s = v->stream.get();
    const platform::SoundBuffer b = d->create_stream_buffer(
        [s](int16_t* out, int max_frames) {
            const int n = s->read_audio(out, max_frames);
            return n == 0 && s->audio_ended() ? -1 : n;
        },
        length_frames, &error);
    if (!b) diag_print("buffer create failed %s", error.c_str());
    return b;
}

// Whether the job can hear sound: a device is there (its stream is opened for the video).
bool sound_wanted() {
    if (job().syntax_check) return false;
    platform::Sound* d = platform::sound();
    return d && !d->devices().empty();
}

// The sound thread's start of a streamed sound.
bool start_streamed(SoundMedia& m, double start_ms) {
    auto* v = static_cast<VideoMedia*>(m.stream);
    if (!v->stream->run()) {
        diag_print("Failed to SetState STREAMSTATE_RUN %s", v->stream->error().c_str());
        return false;
    }
    if (v->audio && platform::sound() && !platform::sound()->start_at(v->audio, core::timebase_counter_at(start_ms))) {
        diag_print("Error playing %ssound buffer %s", "", v->file.c_str());
        return false;
    }
    return true;
}

// One band of the element's surface into back buffer 1. True when a band was copied.
bool copy_band(Frame& f) {
    const platform::Image* src = frame_surface(f);
    if (!src || src->width <= 0 || src->height <= 0) {
        f.blit_bands = 0;
        return true;  // nothing to copy: the page is flipped as it stands
    }
    const int64_t lines = job().tuning.max_blit_lines > 0 ? job().tuning.max_blit_lines : src->height;
    const int64_t top = int64_t(f.blit_bands) * lines;
    const int64_t bottom = std::min<int64_t>(top + lines, src->height);
    if (top >= src->height) return true;
    const platform::Rect band{0, int(top), src->width, int(bottom)};
    if (platform::display().blit(1, f.screen.left, int(f.screen.top + top), *src, band) != 0) return false;
    ++f.blit_bands;
    return true;
}

bool copied_whole(const Frame& f) {
    const platform::Image* src = frame_surface(f);
    if (!src || src->height <= 0) return true;
    const int64_t lines = job().tuning.max_blit_lines > 0 ? job().tuning.max_blit_lines : src->height;
    return int64_t(f.blit_bands) * lines >= src->height;
}

// The picture rectangle inside the element's surface.
FrameRect picture_in(const VideoMedia& v, const Frame& f) {
    return FrameRect{v.picture.left - f.screen.left, v.picture.top - f.screen.top, v.picture.right - f.screen.left,
                     v.picture.bottom - f.screen.top};
}

void clear_picture(const VideoMedia& v, Frame& f) {
    platform::Image* s = frame_surface(f);
    if (!s) return;
    const FrameRect r = frame_rect_clamp(picture_in(v, f), s->width, s->height);
    if (frame_rect_empty(r)) return;
    platform::image_fill(*s, platform::Rect{r.left, r.top, r.right, r.bottom},
                         platform::image_pixel_of(*s, rgb_of_bgr(job_settings().background_color)));
}

int64_t frame_number(const VideoMedia& v, int64_t pts) {
    return int64_t(std::floor((double(pts) + v.frame_time / 2.0) / v.frame_time));
}

// The next frame of a playing video that is due at the blank b: waiting frames that the blank
// has left behind (the next one is due by then too) are passed over. 1: a frame is ready to
// show, 0: none is due yet, -1: the video has ended (or failed: reported).
int due_frame(VideoMedia& v, double b) {
    const double frame_ms = v.frame_time / kStreamUnit;
    for (;;) {
        if (!v.has_frame) {
            const platform::FrameResult r = v.stream->next_video_frame(&v.frame, &v.frame_pts, kFrameWaitMs);
            if (r == platform::FrameResult::EndOfStream) return -1;
            if (r == platform::FrameResult::Error) {
                fatal_error("Failed to Update DV %s", v.stream->error().c_str());
                return -1;
            }
            v.has_frame = true;
        }
        const double due = v.t0_ms + double(v.frame_pts - v.range.start) / kStreamUnit;
        if (due > b + 1e-6) return 0;
        if (v.shown > 0 && due + frame_ms <= b + 1e-6) {
            v.has_frame = false;  // a later frame is due at this blank too
            continue;
        }
        return 1;
    }
}

void idle_sleep() {
    if (job().skip_display) return;
    if (job_flag(kFlagMinimumSleep)) platform::sleep_ms(0);
    else platform::sleep_for_ns(int64_t(refresh_ms() * 1e6 / 7.0));
}

bool in_queue(const Frame* f) {
    for (const Frame* g = frame_pool().queue_first; g; g = g->next)
        if (g == f) return true;
    return false;
}

}  // namespace

VideoOpener set_video_opener(VideoOpener opener) {
    VideoOpener before = g_opener;
    g_opener = opener ? opener : open_file;
    return before;
}

MediaLoadResult video_load(MediaEntry& e, const std::string& path) {
    const bool streamed = e.key.kind == MEDIA_STREAM;
    auto* v = new (std::nothrow) VideoMedia;
    if (!v) {
        fatal_error("Failed to create IID_IAMMultiMediaStream %s", "out of memory");
        return kMediaFailed;
    }
    v->file = path;
    v->streamed = streamed;
    v->key = e.key;
    v->play_from = e.key.play_from;
    v->play_to = e.key.play_to;
    platform::MediaOpen what;
    what.video = !streamed;
    bool hear = streamed || sound_wanted();
    what.audio = hear;
    if (platform::Sound* d = platform::sound(); d && d->rate() > 0) what.audio_rate = d->rate();
    const RenderState& rs = render_state();
    int bpp = rs.drawing ? rs.drawing->bpp : job_settings().video_mode.bits_per_pixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) bpp = 32;
    what.display_bpp = bpp;
    std::string error;
    v->stream = g_opener(path, what, &error);
    if (v->stream && !streamed && hear && v->stream->has_audio() && !sound_system_running()) {
        // A video's sound needs the sound system; a device that cannot open leaves the video
        // silent (said so), the pictures still play.
        platform::Sound* d = platform::sound();
        std::string why;
        if (!d->is_open() && d->open("", &why) != 0) {
            diag_print("*** Digital video <%s> plays without its sound: %s", path.c_str(), why.c_str());
            hear = false;
        } else if (!sound_system_start()) {
            delete v;
            return kMediaFailed;
        } else if (d->rate() > 0 && d->rate() != what.audio_rate) {
            what.audio_rate = d->rate();  // opened again at the device's rate
            v->stream = g_opener(path, what, &error);
        }
    }
    if (!v->stream) {
        fatal_error("Failed to OpenFile %s", error.c_str());
        delete v;
        return kMediaFailed;
    }
    if (!streamed) {
        if (!v->stream->frame_size(&v->width, &v->height)) {
            fatal_error("Failed to GetMediaStream %s", v->stream->error().c_str());
            delete v;
            return kMediaFailed;
        }
        place_picture(*v);
    } else if (!v->stream->has_audio()) {
        fatal_error("Failed to AddMediaStream MSPID_PrimaryAudio %s", "no sound in the file");
        delete v;
        return kMediaFailed;
    }
    if (streamed) {
        v->sound = sound_stream_media(path, 0, 0.0, start_streamed, v);
        if (!v->sound) {
            fatal_error("Failed to create IID_IAMMultiMediaStream %s", "out of memory");
            delete v;
            return kMediaFailed;
        }
    }
    if (!prepare(*v)) {
        if (v->sound) sound_release(v->sound);
        delete v;
        return kMediaFailed;
    }
    if (hear) {
        platform::Sound* d = platform::sound();
        const int rate = d ? d->rate() : 0;
        const int64_t stop = v->play_to >= 0 ? v->range.stop : v->stream->duration().value_or(-1);
        const int64_t length = stop > v->range.start && rate > 0 ? (stop - v->range.start) * rate / 10000000 : -1;
        v->audio = make_audio(v, length);
        if (v->sound) v->sound->buffer = v->audio;
    }
    g_videos.push_back(v);
    e.object = streamed ? static_cast<void*>(v->sound) : static_cast<void*>(v);
    if (streamed) e.probe_ms = v->sound->length_ms;
    return kMediaLoaded;
}

void video_release(MediaEntry& e) {
    VideoMedia* v = nullptr;
    if (e.key.kind == MEDIA_STREAM) {
        auto* m = static_cast<SoundMedia*>(e.object);
        if (m) v = static_cast<VideoMedia*>(m->stream);
    } else {
        v = video_of(e);
    }
    e.object = nullptr;
    if (!v) return;
    if (v->state & kPlaying) {
        // Still playing when the job ends: cut, and said so.
        finish(*v);
        v->reported = true;
        diag_note("%s", video_report_line(v->shown, video_total_frames(v->frames, v->play_from, v->play_to), v->file).c_str());
    }
    if (g_step.clock_video == v) g_step.clock_video = nullptr;
    g_videos.erase(std::remove(g_videos.begin(), g_videos.end(), v), g_videos.end());
    // The sound goes first, so the mixer pulls no more from the stream.
    if (v->sound) sound_release(v->sound);  // releases the buffer too
    else if (v->audio && platform::sound()) platform::sound()->release(v->audio);
    v->stream.reset();
    delete v;
    if (g_videos.empty()) g_step = StepState{};  // the job's last video: its elements go too
}

void video_rewind(MediaEntry& e) {
    VideoMedia* v = e.key.kind == MEDIA_STREAM ? (e.object ? static_cast<VideoMedia*>(static_cast<SoundMedia*>(e.object)->stream) : nullptr)
                                               : video_of(e);
    if (!v) return;
    if (v->state & kPlaying) finish(*v);
    else stop_stream(*v);
    if (!v->streamed) {
        v->stream->frame_size(&v->width, &v->height);
        place_picture(*v);
    }
    v->play_to = v->key.play_to;
    v->state = 0;
    if (prepare(*v) && v->sound) e.probe_ms = v->sound->length_ms;
}

double video_entry_duration_ms(const MediaEntry& e, int32_t expiry) {
    VideoMedia* v = video_of(e);
    if (!v) return 0.0;
    const std::optional<int64_t> d = v->stream->duration();
    if (!v->stream->time_per_frame()) diag_note("Failed to GetTimePerFrame for %s %s", v->file.c_str(), "(30 frames a second)");
    if (!d) diag_note("Failed to GetDuration for %s %s", v->file.c_str(), "(unknown)");
    const int64_t frames = v->frames;
    std::vector<std::string> lines;
    const VideoPlayTime t =
        video_play_time(frames, v->play_from, v->play_to, expiry > 0 ? expiry : -1, v->frame_time, refresh_ms(), v->file, &lines);
    for (const std::string& l : lines) diag_note("%s", l.c_str());
    v->play_to = t.play_to;
    return t.ms;
}

bool video_frame_rect(const Frame& f, FrameRect* out) {
    const VideoMedia* v = video_of(f);
    if (!v) return false;
    *out = v->picture;
    return true;
}

bool video_item() {
    if (g_playing.load() > 0) return true;
    QueueLockGuard g;
    for (const Frame* f = frame_pool().queue_first; f; f = f->next)
        if ((f->flags & kFrameDigitalVideo) && !(f->flags & kFrameDone)) return true;
    return false;
}

void video_step() {
    StepState& st = g_step;
    Frame* candidate = nullptr;
    int32_t ticks = 0;
    {
        QueueLockGuard g;
        ticks = core::retrace_ticks();
        if (job_flags.items_in_flight.load() == 0) {
            st.current = nullptr;
            st.clock_video = nullptr;
            st.clock_pending = false;
        }
        if (st.current && !in_queue(st.current)) st.current = nullptr;  // reclaimed
        for (Frame* f = frame_pool().queue_first; f; f = f->next) {
            if (!(f->flags & kFrameDigitalVideo) || f->dv_clock_on_frame < 0 || (f->flags & kFrameDone)) continue;
            if (VideoMedia* v = video_of(*f)) {
                st.clock_video = v;
                st.clock_frame = f->dv_clock_on_frame;
            }
            f->dv_clock_on_frame = -1;
        }
        candidate = copy_candidate();
    }
    bool redraw = true;
    if (candidate && int64_t(ticks) >= int64_t(candidate->start_tick) - 1) {
        st.current = candidate;
        redraw = false;
        if (VideoMedia* v = video_of(*candidate); v && !(v->state & kPlaying)) v->state |= kToStart;
    }
    Frame* el = st.current;
    if (!el) {
        idle_sleep();
        return;
    }
    // Until the last flip is visible the back buffer is the page on the screen.
    if (el->blit_bands == 0 && platform::display().flip_pending()) {
        idle_sleep();
        return;
    }
    bool changed = false;
    const bool stop_all = job().escape_request.load();
    if (el->blit_bands == 0) {
        for (VideoMedia* v : g_videos) {
            if (!(v->state & kToStart) || v->streamed) continue;
            if (stop_all) {
                v->state &= ~kToStart;
                continue;
            }
            if (!start(*v)) return;
        }
        const double b = next_blank_ms();
        for (VideoMedia* v : g_videos) {
            if (!(v->state & kPlaying) || v->streamed) continue;
            int got = -1;
            if (!stop_all) got = due_frame(*v, b);
            if (got < 0) {
                finish(*v);
                if (redraw) {
                    clear_picture(*v, *el);
                    if (stop_all) changed = true;  // Escape: the cleared picture is shown
                }
                continue;
            }
            if (got == 0) continue;
            platform::Image* surface = frame_surface(*el);
            if (surface) {
                const FrameRect to = picture_in(*v, *el);
                draw_image(*surface, to, v->frame, false, FrameRect{0, 0, surface->width, surface->height});
            }
            v->has_frame = false;
            v->shown_pts = v->frame_pts;
            ++v->shown;
            changed = true;
        }
        if (st.clock_video && st.clock_video->shown_pts >= 0 &&
            !(int64_t(st.clock_frame) > frame_number(*st.clock_video, st.clock_video->shown_pts))) {
            st.clock_pending = true;
            st.clock_frame_shown = frame_number(*st.clock_video, st.clock_video->shown_pts);
            st.clock_file = st.clock_video->file;
            st.clock_video = nullptr;
        }
    }
    if (redraw && !changed && el->blit_bands == 0) {
        idle_sleep();
        return;
    }
    if (!copy_band(*el)) return;  // refused: tried again at the next pass
    if (!copied_whole(*el)) return;
    // The name of the page for the dry run's frames log: the video frame it shows.
    // (a page of another frame that a video plays over keeps that frame's name).
    std::string name;
    const VideoMedia* own = video_of(*el);
    for (const VideoMedia* v : g_videos) {
        if (v != own || v->shown_pts < 0 || !(v->state & kPlaying)) continue;
        name = core::format_text("video frame %lld of %lld", static_cast<long long>(frame_number(*v, v->shown_pts)),
                                 static_cast<long long>(v->frames));
        break;
    }
    set_flip_name(name);
    {
        QueueLockGuard g;
        el->flags |= kFrameReady;
        el->blit_bands = 0;
        flip_now(*el);
        if (st.clock_pending) {
            st.clock_pending = false;
            int32_t t = 0;
            double last_ms = 0.0;
            core::retrace_snapshot(&t, &last_ms);
            const double at = last_ms + refresh_ms();
            schedule_clock_on(at);
            diag_print("Clock on at video frame %lld of %s, %.3f ms", static_cast<long long>(st.clock_frame_shown),
                       st.clock_file.c_str(), at);
        }
    }
    set_flip_name("");
}

void video_report() {
    for (VideoMedia* v : g_videos) {
        if (v->streamed || !(v->state & kFinished) || v->reported) continue;
        v->reported = true;
        const int64_t total = video_total_frames(v->frames, v->play_from, v->play_to);
        diag_note("%s", video_report_line(v->shown, total, v->file).c_str());
    }
}

std::string video_flip_name() {
    std::lock_guard<std::mutex> g(g_flip_name_mutex);
    return g_flip_name;
}

void video_stop_all() {
    for (VideoMedia* v : g_videos)
        if (v->state & kPlaying) finish(*v);
    g_step = StepState{};
}

void install_video_parts() {
    scheduler_hooks().video_item = video_item;
    display_error_set_video_report(video_report);
}

}  // namespace runner
