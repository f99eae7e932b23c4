// Pictures and sounds in whole dry runs (stimora --simulate): a picture is on the page of its
// tick where its placement puts it, and a sound's visual probe point is heard at its frame's
// display time.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/sim/sim.h"
#include "runner/shell/shell.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using namespace media_test;
using shell_test::read_lines;
using shell_test::Result;
using shell_test::run_stimora;
using shell_test::write_file;

using shell_test::Page;
using shell_test::pages_of;

struct SoundLine {
    double first_ms = 0.0;
    double probe_ms = 0.0;
    std::string file;
    int item = 0;
    long long tick = 0;
    double onset_ms = 0.0;
};

std::vector<SoundLine> sounds_of(const std::string& log) {
    std::vector<SoundLine> out;
    for (const std::string& l : read_lines(log)) {
        SoundLine s;
        char file[256] = {};
        if (sscanf(l.c_str(), "%lf %lf \"%255[^\"]\" %d %lld %lf", &s.first_ms, &s.probe_ms, file, &s.item, &s.tick,
                   &s.onset_ms) == 6) {
            s.file = file;
            out.push_back(s);
        }
    }
    return out;
}

struct Rgb {
    std::vector<uint8_t> bytes;
    unsigned width = 0, height = 0;
    uint32_t at(unsigned x, unsigned y) const {
        const uint8_t* p = bytes.data() + (size_t(y) * width + x) * 3;
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

Rgb read_page(const std::string& path) {
    Rgb out;
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return out;
    png.format = PNG_FORMAT_RGB;
    out.bytes.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.bytes.data(), 0, nullptr)) out.bytes.clear();
    out.width = png.width;
    out.height = png.height;
    return out;
}

// A 40 x 20 picture: red on the left half, blue on the right, a white top-left corner pixel.
uint32_t two_halves(int x, int y) {
    if (x == 0 && y == 0) return 0xFFFFFF;
    return x < 20 ? 0xFF0000 : 0x0000FF;
}

// A mono 16-bit sound of `frames` frames at rate with the cue "Probe" at probe_frame.
std::string probe_wav(uint32_t rate, uint32_t frames, uint32_t probe_frame) {
    return riff(chunk("fmt ", fmt_body(1, 1, rate, 16)) + chunk("data", pcm16(frames, 1)) +
                chunk("cue ", cue_body({{7, probe_frame}})) + chunk("LIST", adtl_body({{7, "Probe"}})));
}

class MediaRun : public test_support::ProgramRunTest {};

TEST_F(MediaRun, PictureIsOnThePageOfItsTickWhereItIsPlaced) {
    BmpSpec bmp;
    bmp.width = 40;
    bmp.height = 20;
    bmp.value = [](int x, int y) {
        const uint32_t c = two_halves(x, y);
        return ((c >> 16) & 0xFF) << 16 | ((c >> 8) & 0xFF) << 8 | (c & 0xFF);
    };
    write_file("halves.bmp", make_bmp(bmp));
    write_file("halves.jpg", make_jpeg(40, 20, 3, two_halves));
    write_file("halves.png", make_png(40, 20, [] {
        std::vector<uint32_t> v;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) v.push_back(0xFF000000u | two_halves(x, y));
        return v;
    }()));
    // Each picture at its own size with its top-left corner at (100, 50); the BMP also doubled
    // into the rectangle 0.5, 0.5, 0.75, 0.75 with its white corner keyed out.
    write_file("pictures.itm",
               "<ep> <azk> <vm 640,480,480,32,0> <fd 10> <bc 255255255> <eop>\n"
               "0 \"first\" / <gr> <x 100> <y 50> \"halves\" / <jpg> <x 100> <y 50> \"halves\" / <gr> <x 100> <y 50> "
               "\"halves.png\" / <gr 0.5,0.5,0.75,0.75> <ck> \"halves\" / \"last\" ;\n");
    Result r = run_stimora({"--simulate", "--frames-log", "pictures.log", "--frames-dir", "pages", "pictures.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Page> pages = pages_of("pictures.log");
    ASSERT_GE(pages.size(), 6u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(pages[i].tick - pages[i - 1].tick, 10) << i;

    const char* kinds[] = {"BMP", "JPEG", "PNG"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(kinds[k]);
        char path[32];
        snprintf(path, sizeof path, "pages/%05d.png", k + 2);
        const Rgb page = read_page(path);
        ASSERT_EQ(page.width, 640u);
        auto near = [](uint32_t a, uint32_t b) {  // JPEG colours are close, not exact
            for (int s = 0; s <= 16; s += 8)
                if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 40) return false;
            return true;
        };
        EXPECT_TRUE(near(page.at(105, 60), 0xFF0000)) << std::hex << page.at(105, 60);
        EXPECT_TRUE(near(page.at(135, 60), 0x0000FF)) << std::hex << page.at(135, 60);
        EXPECT_EQ(page.at(99, 60), 0xFFFFFFu);   // the background just outside
        EXPECT_EQ(page.at(140, 60), 0xFFFFFFu);
        EXPECT_EQ(page.at(105, 70), 0xFFFFFFu);  // below its 20 rows
        EXPECT_EQ(page.at(300, 300), 0xFFFFFFu);
    }
    // Stretched into 320..480 x 240..360, the keyed corner shows the background.
    const Rgb scaled = read_page("pages/00005.png");
    ASSERT_EQ(scaled.width, 640u);
    EXPECT_EQ(scaled.at(330, 300), 0xFF0000u);
    EXPECT_EQ(scaled.at(470, 300), 0x0000FFu);
    EXPECT_EQ(scaled.at(320, 240), 0xFFFFFFu);
    EXPECT_EQ(scaled.at(319, 300), 0xFFFFFFu);
    EXPECT_EQ(scaled.at(400, 361), 0xFFFFFFu);
    EXPECT_EQ(read_page("pages/00003.png").at(100, 50) & 0xF0F0F0, 0xF0F0F0u);  // JPEG: near white
}

TEST_F(MediaRun, SoundProbeIsHeardAtItsFramesDisplayTime) {
    for (uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        // The probe 0.25 s into a half-second sound; the sound frame has no duration of its own,
        // so the frame after it shows at the same tick, and the sound starts 250 ms before it.
        write_file("beep.wav", probe_wav(rate, rate / 2, rate / 4));
        write_file("sound.itm",
                   "<ep> <azk> <vm 640,480,480,32,0> <fd 30> <eop>\n"
                   "0 \"A\" / <wav> <svp probe> %0 \"beep\" / \"B\" / \"C\" ;\n");
        Result r = run_stimora({"--simulate", "--frames-log", "sound.log", "--sound-log", "sounds.log", "sound.itm"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(std::find(r.out.begin(), r.out.end(), "sound: simulated"), r.out.end());
        const std::vector<Page> pages = pages_of("sound.log");
        const std::vector<SoundLine> sounds = sounds_of("sounds.log");
        ASSERT_EQ(sounds.size(), 1u);
        const Page* b = nullptr;
        for (const Page& p : pages)
            if (p.name == "B") b = &p;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(sounds[0].tick, b->tick);
        EXPECT_EQ(sounds[0].item, 0);
        EXPECT_NE(sounds[0].file.find("beep.wav"), std::string::npos);
        // The probe within one sample of the 48 kHz stream of the frame's display time as the
        // scheduler has it (when its clock on would run; the log keeps 3 decimals of a ms),
        // which is the page's blank as the retrace thread saw it, less than a ms after it began.
        const double sample_ms = 1000.0 / 48000.0;
        EXPECT_NEAR(sounds[0].probe_ms, sounds[0].onset_ms, sample_ms + 0.0011);
        EXPECT_NEAR(sounds[0].onset_ms - sounds[0].first_ms, 250.0, sample_ms + 0.0011);
        EXPECT_GE(sounds[0].onset_ms, b->time_ms);
        EXPECT_LT(sounds[0].onset_ms, b->time_ms + 1.0);
    }
}

TEST_F(MediaRun, OverlappingPlaysOfOneSoundUseADuplicate) {
    // A 400 ms sound played at ticks 0 and 6 (100 ms apart): the second start finds the first
    // still playing and plays from a duplicate, which starts at its own first sample.
    write_file("long.wav", probe_wav(48000, 19200, 0));
    write_file("twice.itm",
               "<ep> <azk> <vm 640,480,480,32,0> <fd 6> <eop>\n"
               "0 \"A\" / <wav> <svp start> %6 \"long\" / <wav> <svp start> %6 \"long\" / \"B\" / \"C\" ;\n");
    Result r = run_stimora({"--simulate", "--sound-log", "sounds.log", "twice.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SoundLine> sounds = sounds_of("sounds.log");
    ASSERT_EQ(sounds.size(), 2u);
    EXPECT_NEAR(sounds[1].first_ms - sounds[0].first_ms, 100.0, 0.05);
    EXPECT_EQ(sounds[1].tick - sounds[0].tick, 6);
    const std::vector<sim::SoundStart> starts = sim::sound_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1].buffer, starts[0].buffer);
    EXPECT_EQ(starts[1].source, starts[0].buffer);
    const std::vector<std::string> calls = sim::sound_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "duplicate " + std::to_string(starts[1].buffer) + " of " + std::to_string(starts[0].buffer)),
              calls.end());
}

}  // namespace

namespace {

TEST_F(MediaRun, PictureExampleRunsWithEveryPictureAndSound) {
    const std::filesystem::path dir = shell_test::source_path("examples/pictures");
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() != ".py") std::filesystem::copy_file(e.path(), e.path().filename());
    Result r = run_stimora({"--simulate", "--frames-log", "f.log", "--sound-log", "s.log", "-run",
                            "picture_decision.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out[r.out.size() - 2], "JOB STOPPED");
    EXPECT_EQ(r.out.back().rfind("timing: 18 frames, 0 late, 0 blanks missed", 0), 0u) << r.out.back();
    const std::vector<SoundLine> sounds = sounds_of("s.log");
    ASSERT_EQ(sounds.size(), 4u);
    const std::vector<Page> pages = pages_of("f.log");
    const char* pictures[] = {"house", "tree", "lamp", "flower.png"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(pictures[i]);
        auto page = std::find_if(pages.begin(), pages.end(), [&](const Page& p) { return p.name == pictures[i]; });
        ASSERT_NE(page, pages.end());
        EXPECT_EQ(sounds[i].tick, page->tick);
        EXPECT_NEAR(sounds[i].probe_ms, sounds[i].onset_ms, 1000.0 / 48000.0 + 0.0011);
    }
}

}  // namespace
