// The Digital Video Test panel on the simulated machine, with a scripted operator: the file
// box and Select, the checks of Do Test, and playbacks of the synthetic stream (and of a small
// clip made by ffmpeg) steered by keys typed on the full-screen window.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file_select.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/video_files.h"
#include "utility/batch.h"
#include "utility/shell.h"
#include "utility/video_modes.h"
#include "utility/video_panel.h"
#include "utility/video_test.h"

namespace {

using Key = platform::PanelKey;
using utility::video_panel_last_run;

const core::VideoMode kMode{640, 480, 480, 32, 60};

class VideoPanelTest : public SimTest {
protected:
    void SetUp() override {
        config = utility::simulated_machine(60.0);
        config.display.keep_pixels = true;
        utility::video_panel_file().clear();
        utility::set_video_opener([this](const std::string& path, const platform::MediaOpen& what,
                                         std::string* error) -> std::unique_ptr<platform::MediaStream> {
            opened.push_back(path);
            opened_what.push_back(what);
            if (path != "synthetic") {
                *error = "cannot open video file <" + path + ">: No such file or directory";
                return nullptr;
            }
            return platform::synthetic_media_stream(video, what);
        });
    }
    void TearDown() override {
        utility::set_video_opener({});
        SimTest::TearDown();
    }

    static int menu() { return utility::shell_state().menu; }
    static int fullscreen() { return utility::shell_state().fullscreen; }

    // Runs the program: the last video mode 640x480 at 32 bits, the panel opened, the
    // operator's steps, then Exit from the menu.
    void run(std::vector<std::function<void()>> steps) {
        start(config);
        sim::panel_script([] {
            utility::display_test_state().last_mode = kMode;
            sim::panel_menu(11860, menu());
        });
        for (auto& s : steps) sim::panel_script(s);
        sim::panel_script([] { sim::panel_menu(11846, menu()); });
        EXPECT_EQ(utility::tickwise_shell(""), 0);
        EXPECT_EQ(sim::panel_script_left(), 0u) << "the program ended before the operator was done";
    }
    // Do Test on the file, with the settings typed first.
    static std::function<void()> do_test(const std::string& file = "synthetic", std::function<void()> settings = {}) {
        return [file, settings] {
            sim::panel_type(utility::kVideoFile, file, menu());
            if (settings) settings();
            sim::panel_press(1, menu());
        };
    }
    // Keys typed on the full-screen window, one pass of the playback each; "x" is no key of
    // the test (a pass where nothing happens).
    static void keys(std::vector<std::function<void()>>* steps, const std::string& text) {
        for (char c : text) steps->push_back([c] { sim::panel_chars(std::string(1, c), fullscreen()); });
    }
    static void enter(std::vector<std::function<void()>>* steps) {
        steps->push_back([] { sim::panel_key(Key::Enter, false, fullscreen()); });
    }
    // A playback of n passes: the steps after it (the menu's) come when it is over, not
    // during it (where the menu is out of reach).
    static std::vector<std::function<void()>> playing(std::function<void()> start, int passes) {
        std::vector<std::function<void()>> steps = {std::move(start)};
        keys(&steps, std::string(size_t(passes), 'x'));
        enter(&steps);
        return steps;
    }

    static std::vector<std::string> boxes(const std::string& caption) {
        std::vector<std::string> out;
        for (const sim::MessageBox& b : sim::message_boxes())
            if (b.caption == caption) out.push_back(b.text);
        return out;
    }
    // The colour at the middle of every page that became visible since the mode was set.
    static std::vector<uint32_t> shown_colours() {
        std::vector<uint32_t> out;
        for (const sim::VisiblePage& p : sim::visible_pages())
            if (p.pixels && p.pixels->width == kMode.width)
                out.push_back(platform::image_colour_of(*p.pixels, platform::image_get_pixel(*p.pixels, 320, 240)));
        return out;
    }

    sim::Config config;
    platform::SyntheticVideo video;  // 30 frames of 40 ms
    std::vector<std::string> opened;
    std::vector<platform::MediaOpen> opened_what;
};

TEST_F(VideoPanelTest, TheFileBoxStartsEmptyAndSelectRemembersTheChoiceForTheRun) {
    test_support::ScratchFolder folder;
    test_support::write_file("clip.avi", "not read");
    test_support::write_file("tone.wav", "not read");
    std::string first, title, again;
    std::vector<std::string> video_types, audio_types, video_list, audio_list;
    run({[&] {
             first = sim::panel_text(utility::kVideoFile, menu());
             sim::panel_press(utility::kVideoSelect, menu());
         },
         [&] {
             title = sim::panel_window()->title;
             video_types = sim::panel_items(core::kFileSelectType);
             video_list = sim::panel_items(core::kFileSelectList);
             sim::panel_type(core::kFileSelectName, "clip.avi");
             sim::panel_press(1);
         },
         [] { sim::panel_press(2, menu()); },
         [] { sim::panel_menu(11860, menu()); },
         [&] {
             again = sim::panel_text(utility::kVideoFile, menu());
             sim::panel_press(utility::kVideoAudioOnly, menu());
             sim::panel_press(utility::kVideoSelect, menu());
         },
         [&] {
             audio_types = sim::panel_items(core::kFileSelectType);
             audio_list = sim::panel_items(core::kFileSelectList);
             sim::panel_press(2);
         }});
    EXPECT_EQ(first, "");
    EXPECT_EQ(title, "Select Video File");
    ASSERT_EQ(video_types.size(), 3u);
    EXPECT_EQ(video_types[0], "Video files (*.mpg;*.mpeg;*.avi;*.mov;*.qt)");
    EXPECT_EQ(video_types[1], "Audio files (*.wav;*.mp3;*.au;*.ra;*.ssm)");
    EXPECT_EQ(video_types[2], "All files (*.*)");
    auto lists = [](const std::vector<std::string>& items, const std::string& name) {
        for (const std::string& i : items)
            if (i.find(name) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(lists(video_list, "clip.avi"));
    EXPECT_FALSE(lists(video_list, "tone.wav"));
    EXPECT_TRUE(lists(audio_list, "tone.wav"));
    EXPECT_FALSE(lists(audio_list, "clip.avi"));
    ASSERT_EQ(audio_types.size(), 3u);
    EXPECT_EQ(audio_types[0], video_types[1]);
    EXPECT_EQ(audio_types[1], video_types[0]);
    EXPECT_EQ(again, (folder.path() / "clip.avi").string()) << "the chosen file is kept while the program runs";
    EXPECT_EQ(utility::video_panel_file(), again) << "a cancelled Select keeps it";
}

TEST_F(VideoPanelTest, AFileThatDoesNotOpenIsReportedAndGivesNoResults) {
    run({do_test("missing.avi")});
    EXPECT_EQ(opened, (std::vector<std::string>{"missing.avi"}));
    const auto errors = boxes("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed to OpenFile cannot open video file <missing.avi>: No such file or directory");
    EXPECT_TRUE(boxes("Results").empty());
    EXPECT_FALSE(video_panel_last_run().ran);
}

// An empty file box is said at once, before the display is put in the test's mode: nothing is opened.
TEST_F(VideoPanelTest, AnEmptyFileBoxIsReportedBeforeTheDisplayChangesMode) {
    run({do_test(""), do_test("  ")});
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(boxes("Error").empty());
    EXPECT_EQ(boxes("Failure"),
              std::vector<std::string>(2, "No file to play: type the name of a video or sound file, or press Select"));
    EXPECT_FALSE(video_panel_last_run().ran);
}

// The stretched size must fit the mode; sound only has no picture and skips the check.
TEST_F(VideoPanelTest, StretchSizeBeyondTheModeIsRefusedExceptForSoundOnly) {
    struct Case {
        bool audio_only;
        std::string width, height;
        std::string refusal;  // "" when it plays
    } cases[] = {
        {false, "641", "480", "Invalid Window Width 641 (limit 640)"},
        {false, "640", "481", "Invalid Window Height 481 (limit 480)"},
        {false, "0", "480", "Invalid Window Width 0 (limit 640)"},
        {false, "640", "480", ""},
        {true, "641", "481", ""},
    };
    video.tone_hz = 1000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width + "x" + c.height + (c.audio_only ? " audio only" : ""));
        opened.clear();
        opened_what.clear();
        run(playing(do_test("synthetic",
                             [c] {
                                 sim::panel_press(utility::kVideoStretch, menu());
                                 if (c.audio_only) sim::panel_press(utility::kVideoAudioOnly, menu());
                                 sim::panel_type(utility::kVideoWidth, c.width, menu());
                                 sim::panel_type(utility::kVideoHeight, c.height, menu());
                             }),
                    2));
        if (!c.refusal.empty()) {
            EXPECT_EQ(boxes("Failure"), (std::vector<std::string>{c.refusal}));
            EXPECT_TRUE(opened.empty()) << "nothing is played";
            EXPECT_TRUE(sim::display_calls().empty()) << "the screen is not taken";
        } else {
            EXPECT_TRUE(boxes("Failure").empty());
            EXPECT_EQ(boxes("Results").size(), 1u);
            ASSERT_EQ(opened_what.size(), 1u);
            EXPECT_EQ(opened_what[0].video, !c.audio_only);
            // The picture is scaled to the stretched size; sound only asks for none.
            EXPECT_EQ(opened_what[0].out_width, c.audio_only ? 0 : 640);
        }
        sim::end();
    }
}

// Sound only: frames count milliseconds, so Play Region 0 to 30 plays 30 ms of the file.
TEST_F(VideoPanelTest, SoundOnlyWithPlayRegionPlaysThirtyMilliseconds) {
    video.tone_hz = 1000.0;
    std::string line;
    auto steps = playing(do_test("synthetic",
                                 [] {
                                     sim::panel_press(utility::kVideoAudioOnly, menu());
                                     sim::panel_press(utility::kVideoPlayRegion, menu());
                                 }),
                         60);
    steps.push_back([&] { line = sim::panel_text(utility::kVideoSource, menu()); });
    run(steps);
    const utility::VideoRun& r = video_panel_last_run();
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.played_ms, 30.0);
    EXPECT_LT(r.played_ms, 31.5);
    EXPECT_TRUE(r.frame_times.empty()) << "no picture is shown";
    EXPECT_EQ(sim::sound_starts().size(), 1u) << "the stream's sound is played once";
    const auto results = boxes("Results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rfind("Stream has Clock YES, supports seeking YES\nCan get current position\n"
                               "Stream duration 1200.00ms (1200 frames), 1.00ms per video frame\n",
                               0),
              0u)
        << results[0];
    EXPECT_NE(results[0].find("Samples displayed 0, av. 0.00ms per sample\n"), std::string::npos);
    EXPECT_NE(results[0].find("display: simulated vertical blank (virtual time), measured; sound: simulated"), std::string::npos)
        << results[0];
    EXPECT_EQ(line.rfind("sound played for 3", 0), 0u) << line;
    EXPECT_NE(line.find("display: simulated"), std::string::npos) << line;
}

// Stepping through the keys, after three frames shown and "P": the "T" text tells where the
// steps went. 30 frames of 40 ms, the last at 1160 ms; the cue quantum starts at 2 frames.
TEST_F(VideoPanelTest, SteppingByKeys) {
    struct Case {
        std::string keys;
        bool unknown_duration;
        std::string time;  // the "T" text
    } cases[] = {
        {",,t", false, "Current time code 0ms, Frame 0\nCurrent cueing quantum 80ms (2 frames)"},
        {".t", false, "Current time code 160ms, Frame 4\nCurrent cueing quantum 80ms (2 frames)"},
        {"3.t", false, "Current time code 200ms, Frame 5\nCurrent cueing quantum 120ms (3 frames)"},
        {"9.0.t", false, "Current time code 1160ms, Frame 29\nCurrent cueing quantum 3600ms (90 frames)"},
        {"00.t", false, "Current time code 160ms, Frame 4\nCurrent cueing quantum 80ms (2 frames)"},
        // An unknown length sets no upper bound.
        {"0..t", true, "Current time code 1680ms, Frame 42\nCurrent cueing quantum 800ms (20 frames)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        video.unknown_duration = c.unknown_duration;
        std::vector<std::function<void()>> steps = {do_test()};
        keys(&steps, "xxx");
        keys(&steps, "p" + c.keys);
        enter(&steps);
        run(steps);
        const utility::VideoRun& r = video_panel_last_run();
        ASSERT_TRUE(r.ran);
        ASSERT_EQ(r.time_texts.size(), 1u);
        EXPECT_EQ(r.time_texts[0], c.time);
        EXPECT_EQ(boxes("Time"), (std::vector<std::string>{c.time}));
        EXPECT_EQ(r.frame_times.front(), 0);
        sim::end();
    }
}

// Stopped by "P", the last frame stays on the screen: it is shown again on every pass.
TEST_F(VideoPanelTest, StoppedByPTheLastFrameIsShownOnEveryPass) {
    std::vector<std::function<void()>> steps = {do_test()};
    keys(&steps, "xxxp");
    keys(&steps, "xxxxx");
    enter(&steps);
    run(steps);
    const utility::VideoRun& r = video_panel_last_run();
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.frame_times, (std::vector<int64_t>{0, 400000, 800000}));
    EXPECT_EQ(r.stopped_blits, 6) << "the pass of P and the five after it";
    // Three frames, then the third again at each pass (the last flip may still be on its way
    // when Enter gives the screen back).
    std::vector<uint32_t> colours = shown_colours();
    ASSERT_GE(colours.size(), 8u);
    colours.resize(8);
    const uint32_t third = platform::synthetic_frame_colour(2);
    EXPECT_EQ(colours, (std::vector<uint32_t>{platform::synthetic_frame_colour(0), platform::synthetic_frame_colour(1),
                                              third, third, third, third, third, third}));
    const auto results = boxes("Results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("Samples displayed 2, av. 40."), std::string::npos) << results[0];
}

// A stream that tells no time per frame (or 0): 30 frames a second are assumed, said once,
// and the results and the time code count frames by it.
TEST_F(VideoPanelTest, AnUnreadableTimePerFrameIsReportedAndThirtyASecondUsed) {
    for (const std::optional<int64_t> tpf : {std::optional<int64_t>(), std::optional<int64_t>(0)}) {
        SCOPED_TRACE(tpf ? "0" : "none");
        video.time_per_frame = tpf;
        std::vector<std::function<void()>> steps = {do_test()};
        keys(&steps, "xxxt.t");
        enter(&steps);
        run(steps);
        EXPECT_EQ(boxes("Error"),
                  (std::vector<std::string>{
                      "Failed to GetTimePerFrame (the stream tells no frame rate: 30 frames a second are assumed)"}));
        const utility::VideoRun& r = video_panel_last_run();
        ASSERT_TRUE(r.ran);
        EXPECT_DOUBLE_EQ(r.stats.tpf, utility::kDefaultTpf);
        ASSERT_EQ(r.time_texts.size(), 2u);
        EXPECT_EQ(r.time_texts[0], "Current time code 66ms, Frame 2\nCurrent cueing quantum 66ms (2 frames)");
        EXPECT_EQ(r.time_texts[1].rfind("Current time code 166ms, Frame 5\n", 0), 0u) << r.time_texts[1];
        const auto results = boxes("Results");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0].find("Stream duration 1000.00ms (30 frames), 33.33ms per video frame\n"),
                  std::string::npos)
            << results[0];
        sim::end();
    }
}

// The decoder's cost shows in the time to the first frame, and in the mean time per frame once
// it is more than the frame time; a frame that cannot be decoded ends the playback, which
// still gives its results.
TEST_F(VideoPanelTest, DecodingCostAndADecodingFailure) {
    struct Case {
        int64_t decode_ms;
        int fail_at;
        double first_ms, mean_ms;  // at least; the first frame's at most 2 ms more
        int samples;
    } cases[] = {
        {0, -1, 0.0, 40.0, 29},
        {25, -1, 25.0, 40.0, 29},
        {60, -1, 60.0, 60.0, 29},
        {0, 10, 0.0, 40.0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.decode_ms) + " ms, failing at " + std::to_string(c.fail_at));
        video.decode_ns = c.decode_ms * 1000000;
        video.fail_at_frame = c.fail_at;
        run(playing(do_test(), 32));
        const utility::VideoRun& r = video_panel_last_run();
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.stats.samples, c.samples);
        EXPECT_GE(r.stats.run_transition_ms, c.first_ms);
        EXPECT_LT(r.stats.run_transition_ms, c.first_ms + 2.0);
        EXPECT_NEAR(r.stats.total_ms / r.stats.samples, c.mean_ms, 0.5);
        const auto errors = boxes("Error");
        if (c.fail_at >= 0)
            EXPECT_EQ(errors, (std::vector<std::string>{"Failed to Update the synthetic stream cannot decode frame 10"}));
        else
            EXPECT_TRUE(errors.empty());
        EXPECT_EQ(boxes("Results").size(), 1u);
        sim::end();
    }
}

// "Initialize Sound" on a machine without a sound device says so once; the pictures play in
// silence, and the results say that no sound was heard.
TEST_F(VideoPanelTest, InitializeSoundWithoutASoundDevicePlaysInSilence) {
    config.sound.present = false;
    video.tone_hz = 1000.0;
    run(playing(do_test("synthetic", [] { sim::panel_press(utility::kVideoInitSound, menu()); }), 32));
    // The first is the shell's, at the start.
    EXPECT_EQ(boxes("Error"), (std::vector<std::string>{"No DirectX Sound Drivers!",
                                                         "primary buffer create failed (no sound device)"}));
    const auto results = boxes("Results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("Samples displayed 29, av. 40."), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("; sound: no sound output open: played without sound"), std::string::npos)
        << results[0];
    EXPECT_TRUE(sim::sound_starts().empty());
}

// With Track Retrace the retrace thread runs on the mode's stored values meanwhile, and its
// counters end the results.
TEST_F(VideoPanelTest, TrackRetraceAddsTheRetraceCounters) {
    auto steps = playing(do_test("synthetic", [] { sim::panel_press(utility::kVideoTrackRetrace, menu()); }), 32);
    steps.insert(steps.begin(), [] {
        ASSERT_TRUE(core::registry_write(
            nullptr, core::key_name(core::kKeyVideoMode, utility::shell_state().video_driver, kMode),
            "13 17.000 480 16.667"));
    });
    run(steps);
    const auto results = boxes("Results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("Samples displayed 29, av. 40."), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("\nMultiply timedout retraces 0, Certain Errors 0\ndisplay: "), std::string::npos)
        << results[0];
}

// A real clip decoded by FFmpeg on the simulated display, chosen with Select and stretched to
// 320 x 240: centred in the mode, scaled, with its sound stream as the clock.
TEST_F(VideoPanelTest, AClipMadeByFfmpegPlaysStretchedAndCentred) {
    test_support::ScratchFolder folder;
    test_support::make_video("clip.avi", 10, "red", true);
    utility::set_video_opener({});
    auto steps = playing(
        [] {
            sim::panel_press(utility::kVideoStretch, menu());
            sim::panel_type(utility::kVideoWidth, "320", menu());
            sim::panel_type(utility::kVideoHeight, "240", menu());
            sim::panel_press(1, menu());
        },
        12);
    steps.insert(steps.begin(), {[] { sim::panel_press(utility::kVideoSelect, menu()); },
                                 [] {
                                     sim::panel_type(core::kFileSelectName, "clip.avi");
                                     sim::panel_press(1);
                                 }});
    run(steps);
    const auto results = boxes("Results");
    ASSERT_EQ(results.size(), 1u) << (sim::message_boxes().empty() ? "" : sim::message_boxes()[0].text);
    EXPECT_EQ(results[0].rfind("Stream has Clock YES, supports seeking YES\nCan get current position\n"
                               "Stream duration 400.00ms (10 frames), 40.00ms per video frame\n",
                               0),
              0u)
        << results[0];
    EXPECT_NE(results[0].find("Samples displayed 9, av. 40."), std::string::npos) << results[0];
    // The last frame shown: red inside 160..480 x 120..360, black outside.
    const std::vector<sim::VisiblePage> pages = sim::visible_pages();  // a copy: keep it while `last` points in
    const sim::VisiblePage* last = nullptr;
    for (const sim::VisiblePage& p : pages)
        if (p.pixels && p.pixels->width == kMode.width) last = &p;
    ASSERT_NE(last, nullptr);
    auto colour = [&](int x, int y) {
        return platform::image_colour_of(*last->pixels, platform::image_get_pixel(*last->pixels, x, y));
    };
    EXPECT_TRUE(test_support::near_colour(colour(162, 122), 0xFF0000, 40)) << std::hex << colour(162, 122);
    EXPECT_TRUE(test_support::near_colour(colour(477, 357), 0xFF0000, 40)) << std::hex << colour(477, 357);
    EXPECT_EQ(colour(158, 240), 0u);
    EXPECT_EQ(colour(320, 118), 0u);
}

// Sound alone paused and run again goes on where it stood (its time is that of the sound read,
// as there are no frames to tell it): as much sound read in all as straight through, not the
// first half second twice.
TEST(VideoSoundOnly, PausedAndRunAgainGoesOnWhereItStood) {
    test_support::ScratchFolder folder;
    sim::begin();
    test_support::make_video("tone.avi", 100, "red", true);
    platform::MediaOpen what;
    what.video = false;
    what.audio = true;
    std::string error;
    auto s = platform::open_media_file("tone.avi", what, &error);
    ASSERT_TRUE(s) << error;
    std::vector<int16_t> buf(2 * 4800);
    int64_t read = 0;
    auto read_until = [&](int64_t frames) {
        for (int guard = 0; guard < 10000 && read < frames && !s->audio_ended(); ++guard) {
            const int n = s->read_audio(buf.data(), int(std::min<int64_t>(4800, frames - read)));
            read += n;
            if (n == 0) platform::sleep_ms(5);
        }
    };
    ASSERT_TRUE(s->run()) << s->error();
    read_until(INT64_MAX);
    const int64_t whole = read;  // the file's sound, read straight through
    ASSERT_GT(whole, what.audio_rate * 3);
    s->stop();
    s->set_position(0);
    read = 0;
    ASSERT_TRUE(s->run()) << s->error();
    read_until(what.audio_rate / 2);
    EXPECT_EQ(read, what.audio_rate / 2);
    s->stop();
    ASSERT_TRUE(s->run()) << s->error();
    read_until(INT64_MAX);
    s->stop();
    EXPECT_TRUE(s->audio_ended());
    EXPECT_NEAR(double(read - whole) / what.audio_rate, 0.0, 0.005);
    s.reset();
    sim::end();
}

}  // namespace
