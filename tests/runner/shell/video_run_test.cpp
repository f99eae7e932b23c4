// Digital video in whole dry runs: a real file decoded by FFmpeg (made by the ffmpeg program)
// or a synthetic stream, each frame on the page of the first blank at or after its time, the
// clock on at the flip that shows the DVCLOCKON frame, the play range and its messages.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/media_stream.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "runner/present/scheduler.h"
#include "runner/present/video_play.h"
#include "tests/runner/shell/shell_fixture.h"
#include "tests/support/video_files.h"

namespace {

using shell_test::read_lines;
using shell_test::Result;
using shell_test::run_stimora;
using shell_test::write_file;

using shell_test::Page;
using shell_test::pages_of;

// The video pages, by frame number (-1 where a page shows no video frame).
std::vector<std::pair<int, Page>> video_pages(const std::vector<Page>& pages) {
    std::vector<std::pair<int, Page>> out;
    for (const Page& p : pages) {
        int k = -1, n = 0;
        if (sscanf(p.name.c_str(), "video frame %d of %d", &k, &n) == 2) out.push_back({k, p});
    }
    return out;
}

bool has_line(const Result& r, const std::string& line) {
    return std::find(r.out.begin(), r.out.end(), line) != r.out.end();
}

// Synthetic streams for the runs that need a stream no file gives: "unknown.avi" tells no
// time per frame; any other name is 50 frames at 25 a second, with a tone when it says "tone".
std::unique_ptr<platform::MediaStream> synthetic(const std::string& path, const platform::MediaOpen& what,
                                                 std::string*) {
    platform::SyntheticVideo v;
    v.frames = path.find("unknown") != std::string::npos ? 30 : 50;
    if (path.find("unknown") != std::string::npos) v.time_per_frame = std::nullopt;
    if (path.find("tone") != std::string::npos) v.tone_hz = 440.0;
    return platform::synthetic_media_stream(v, what);
}

class VideoRun : public test_support::ProgramRunTest {
protected:
    void TearDown() override { runner::set_video_opener(nullptr); }
};

constexpr double kRefreshMs = 1000.0 / 60.0;

TEST_F(VideoRun, EachFrameIsShownAtTheFirstBlankAtOrAfterItsTime) {
    test_support::make_video("clip.avi", 50, "red", true);
    write_file("video.itm",
               "<ep> <azk> <vm 640,480,480,32,60> <fd 30> <eop>\n"
               "0 \"A\" / <dv> \"clip\" / \"B\" ;\n");
    Result r = run_stimora({"--simulate", "--frames-log", "video.log", "video.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Page> pages = pages_of("video.log");
    const auto video = video_pages(pages);
    ASSERT_EQ(video.size(), 50u);
    const double t0 = video[0].second.time_ms;
    for (size_t i = 0; i < video.size(); ++i) {
        ASSERT_EQ(video[i].first, int(i));
        // Frame k is due 40 k ms after the first; it is on the first page at or after that.
        const double due = t0 + 40.0 * double(i);
        const double expected = t0 + std::ceil((due - t0) / kRefreshMs - 1e-6) * kRefreshMs;
        EXPECT_NEAR(video[i].second.time_ms, expected, 0.01) << i;
    }
    // "A" for its 30 ticks, then the video; "B" after the last frame.
    EXPECT_EQ(video[0].second.tick - pages[0].tick, 30);
    EXPECT_EQ(pages.back().name, "B");
    EXPECT_GT(pages.back().tick, video.back().second.tick);
    EXPECT_TRUE(has_line(r, "clip.avi has 50 frames"));
    EXPECT_TRUE(has_line(r, "Played 50 frames of 50 in clip.avi"));
}

TEST_F(VideoRun, ClockOnFollowsTheFlipOfTheFirstFrameAtOrAfterDvClockOn) {
    test_support::make_video("clip.avi", 50, "blue");
    struct Case {
        const char* keys;
        int first, last, clock_on_frame;
        const char* report;
    };
    const Case cases[] = {
        {"<dv* 25>", 0, 49, 25, "Played 50 frames of 50 in clip.avi"},
        {"<dv* 25> <pdvf 10> <pdvt 40>", 10, 39, 25, "Played 30 frames of 30 in clip.avi"},
        {"<dv* 5> <pdvf 10>", 10, 49, 10, "Played 40 frames of 40 in clip.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        write_file("video.itm", std::string("<ep> <azk> <vm 640,480,480,32,60> <fd 6> <eop>\n"
                                            "1 \"A\" / <dv> ") +
                                    c.keys + " \"clip\" + / \"B\" ;\n");
        Result r = run_stimora({"--simulate", "--frames-log", "video.log", "video.itm"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto video = video_pages(pages_of("video.log"));
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video.front().first, c.first);
        EXPECT_EQ(video.back().first, c.last);
        EXPECT_EQ(int(video.size()), c.last - c.first + 1);
        const Page* clock_page = nullptr;
        for (const auto& v : video)
            if (v.first == c.clock_on_frame) clock_page = &v.second;
        ASSERT_NE(clock_page, nullptr);
        // The clock starts when that page becomes visible (the blank as the retrace thread
        // saw it, within a ms of its start).
        double clock_on = -1.0;
        const std::string head = "Clock on at video frame " + std::to_string(c.clock_on_frame) + " of clip.avi, ";
        for (const std::string& l : r.out)
            if (l.rfind(head, 0) == 0) clock_on = std::stod(l.substr(head.size()));
        EXPECT_GE(clock_on, clock_page->time_ms);
        EXPECT_LT(clock_on, clock_page->time_ms + 1.0);
        EXPECT_TRUE(has_line(r, c.report));
    }
}

TEST_F(VideoRun, PlayRangeChecksAndResets) {
    test_support::make_video("clip.avi", 50, "green");
    struct Case {
        const char* keys;
        bool runs;
        const char* line;
    };
    const Case cases[] = {
        {"<pdvf 10> <pdvt 5>", false, "From time (0.400000s) must be before To time (0.200000s)"},
        {"<pdvt 80>", true, "\"to\" frame 80 beyond end of clip.avi, resetting to 50"},
        {"<pdvt 20> <dv% 30>", true, "\"to\" frame 20 before expiration 30 in clip.avi, resetting to 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        write_file("video.itm", std::string("<ep> <azk> <vm 640,480,480,32,60> <fd 6> <eop>\n0 <dv> ") + c.keys +
                                    " \"clip\" / \"B\" ;\n");
        Result r = run_stimora({"--simulate", "video.itm"});
        EXPECT_EQ(r.status == 0, c.runs) << r.err;
        EXPECT_TRUE(has_line(r, c.line));
    }
}

// A file that is no video ends the run with the reason; a cut one plays what it holds.
TEST_F(VideoRun, ABadFileFailsWithItsReasonAndACutOnePlaysWhatItHolds) {
    write_file("noise.avi", std::string(4000, '\x5a') + "RIFF....AVI LIST");
    write_file("video.itm", "<ep> <azk> <vm 640,480,480,32,60> <fd 6> <eop>\n0 <dv> \"noise\" / \"B\" ;\n");
    Result r = run_stimora({"--simulate", "video.itm"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(std::any_of(r.out.begin(), r.out.end(), [](const std::string& l) {
        return l.rfind("Failed to OpenFile ", 0) == 0 && l.find("noise.avi") != std::string::npos;
    }));

    test_support::make_video("whole.avi", 50, "red");
    const std::string whole = test_support::read_file("whole.avi");
    write_file("cut.avi", whole.substr(0, whole.size() * 6 / 10));
    write_file("video.itm", "<ep> <azk> <vm 640,480,480,32,60> <fd 6> <eop>\n0 <dv> \"cut\" / \"B\" ;\n");
    r = run_stimora({"--simulate", "video.itm"});
    int shown = -1;
    for (const std::string& l : r.out) sscanf(l.c_str(), "Played %d frames", &shown);
    if (r.status == 0) {
        EXPECT_GT(shown, 0);
        EXPECT_LT(shown, 50);
    } else {
        EXPECT_TRUE(std::any_of(r.out.begin(), r.out.end(),
                                [](const std::string& l) { return l.rfind("Failed to ", 0) == 0; }));
    }
}

TEST_F(VideoRun, AStreamWithoutATimePerFramePlaysAtThirtyFramesASecond) {
    runner::set_video_opener(synthetic);
    write_file("unknown.avi", "not read: the stream is synthetic");
    write_file("video.itm", "<ep> <azk> <vm 640,480,480,32,60> <fd 6> <eop>\n0 <dv> \"unknown\" / \"B\" ;\n");
    Result r = run_stimora({"--simulate", "--frames-log", "video.log", "video.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto video = video_pages(pages_of("video.log"));
    ASSERT_EQ(video.size(), 30u);
    // A thirtieth of a second is two refreshes at 60 Hz.
    for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].second.tick - video[i - 1].second.tick, 2) << i;
    EXPECT_TRUE(has_line(r, "unknown.avi has 30 frames"));
    EXPECT_TRUE(has_line(r, "Played 30 frames of 30 in unknown.avi"));
}

// A streamed sound: without a duration its frame lasts as long as it plays, and the next item
// waits until it has ended (its end time, not the frame's).
TEST_F(VideoRun, AStreamedSoundLastsItsLengthAndHoldsTheNextItem) {
    long long a_tick[2] = {}, b_tick[2] = {};
    double c_ms[2] = {};
    const char* seconds[2] = {"0.41", "0.91"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(seconds[k]);
        ASSERT_EQ(test_support::run_program({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                             std::string("sine=frequency=440:sample_rate=22050:duration=") + seconds[k],
                                             "tone.wav"}),
                  0);
        write_file("sa.itm",
                   "<ep> <azk> <vm 640,480,480,32,60> <fd 6> <eop>\n0 \"A\" / <sa> \"tone\" / \"B\" ;\n"
                   "0 \"C\" / <sa> %0 \"tone\" / \"D\" ;\n0 \"E\" ;\n");
        Result r = run_stimora({"--simulate", "--frames-log", "sa.log", "sa.itm"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Page> pages = pages_of("sa.log");
        ASSERT_EQ(pages.size(), 5u);
        a_tick[k] = pages[0].tick;
        b_tick[k] = pages[1].tick;
        c_ms[k] = pages[4].time_ms - pages[3].time_ms;  // from D to E
    }
    // 410 ms and 910 ms: floor(ms / T + 1) ticks after A's 6.
    EXPECT_EQ(b_tick[0] - a_tick[0], 6 + 25);
    EXPECT_EQ(b_tick[1] - a_tick[1], 6 + 55);
    // D shows as the sound starts and lasts 6 ticks; E waits for the sound's end: half a
    // second later for the longer one.
    EXPECT_NEAR(c_ms[1] - c_ms[0], 500.0, 2 * kRefreshMs);
}

// ---- Escape while a video plays ----

std::atomic<int> g_video_pages{0};     // pages showing a video frame (not the background)
std::atomic<int> g_background_after{0};  // pages showing the background after a video page
bool g_escaped = false;

// Runs an item file (exp.itm) whose video `clip` is a synthetic stream, then takes the
// synthetic opener back.
void run_synthetic(const std::string& clip, const std::string& items) {
    runner::set_video_opener(synthetic);
    write_file(clip + ".avi", "not read: the stream is synthetic");
    write_file("exp.itm", items);
    runner::RunRequest r;
    r.file = "exp.itm";
    ASSERT_TRUE(runner::run_item_file(r));
    runner::set_video_opener(nullptr);
}

bool escape_after_ten_frames() {
    if (!g_escaped && g_video_pages.load() >= 10) {
        runner::job().escape_request.store(true);
        g_escaped = true;
    }
    return false;
}

TEST_F(ShellTest, EscapeStopsTheVideoAndClearsItsPicture) {
    sim::Config config;
    // The middle of the screen, where the 64 x 48 picture is centred.
    config.display.on_visible = [](const sim::VisiblePage&, const platform::Image& page) {
        const uint32_t c = platform::image_colour_of(page, platform::image_get_pixel(page, 320, 240));
        if (c != 0xFFFFFF) g_video_pages.fetch_add(1);
        else if (g_video_pages.load() > 0) g_background_after.fetch_add(1);
    };
    start_machine(config);
    sim::config().answers = {{"Abort?", platform::kYes}};
    g_video_pages.store(0);
    g_background_after.store(0);
    g_escaped = false;
    runner::shell_hooks().pump_message = escape_after_ten_frames;
    run_synthetic("clip", "<azk> <bc 255255255> <fd 2>\n0 <dv> \"clip\" / \"B\" ;\n");
    // Stopped at once: a frame or two after the tenth, then the background where it was.
    int shown = -1;
    for (const std::string& l : runner::diag_lines())
        if (l.find(" frames of 50 in clip.avi") != std::string::npos) sscanf(l.c_str(), "Played %d", &shown);
    EXPECT_GE(shown, 10);
    EXPECT_LE(shown, 12);
    EXPECT_LE(g_video_pages.load(), 12);
    EXPECT_GE(g_background_after.load(), 1);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Abort?: Abort the Job?"});
    EXPECT_EQ(runner::diag_lines().back(), "JOB ABORTED");
}

// A '*' on the video frame starts the clock when its first video frame shows, as on any frame
// (not a refresh later, when the tick callback first sees the flip the video step made); the
// video's sound starts the device's onset latency (the Onset setting) before that picture, so
// that it is heard with it (the video starts a refresh before its blank: latencies shorter than
// that).
std::atomic<int64_t> g_first_video_ns{-1};

TEST_F(ShellTest, AClockOnVideoFrameStartsTheClockWithItsFirstPicture) {
    struct Case {
        const char* onset;  // the Onset setting; nullptr: absent
        double onset_ms;
    };
    for (const Case& c : {Case{nullptr, 0.0}, Case{"8", 8.0}, Case{"12.5", 12.5}}) {
        SCOPED_TRACE(c.onset ? c.onset : "absent");
        if (sim::active()) sim::end();
        runner::restore_defaults();
        sim::Config config;
        config.display.on_visible = [](const sim::VisiblePage& v, const platform::Image& page) {
            const uint32_t colour = platform::image_colour_of(page, platform::image_get_pixel(page, 320, 240));
            int64_t none = -1;
            if (colour != 0xFFFFFF) g_first_video_ns.compare_exchange_strong(none, v.time_ns);
        };
        start_machine(config);
        if (c.onset) {
            ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyOnset, "Simulated sound device"), c.onset));
        }
        sim::config().answers = {{"Save?", platform::kNo}};
        runner::shell_hooks().pump_message = [] {
            if (runner::job_state.load() == runner::JOB_TERMINATE) runner::job().escape_request.store(true);
            return false;
        };
        g_first_video_ns.store(-1);
        run_synthetic("tone", "<azk> <cr> <t 500> <bc 255255255> <fd 2>\n1 \"A\" / <dv> * \"tone\" + / \"B\" ;\n");
        ASSERT_GE(g_first_video_ns.load(), 0);
        const double shown = core::timebase_ms_of(g_first_video_ns.load());
        EXPECT_GE(runner::scheduler_clock_on_ms(), shown);
        EXPECT_LT(runner::scheduler_clock_on_ms(), shown + 1.0);
        const std::vector<sim::SoundStart> starts = sim::sound_starts();
        ASSERT_EQ(starts.size(), 1u);
        const double started = core::timebase_ms_of(starts[0].time_ns);
        EXPECT_GE(started, shown - c.onset_ms - 0.001);
        EXPECT_LT(started, shown - c.onset_ms + 1.0);
        EXPECT_GE(starts[0].requested_ns, starts[0].called_ns);  // asked for while still ahead
    }
}

}  // namespace
