// Items and frames: frame records, switches, messages, the media cache and branches through
// items. Each case runs the job's own item loop (start_job, step_job) over an item file in a
// scratch folder; the built frames are caught where job control hands them on for showing.
#include "runner/language/items.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runner/language/counters.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/language/media_cache.h"
#include "runner/language/response_state.h"
#include "runner/base/frame.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using namespace runner;
using Lines = std::vector<std::string>;
using shell_test::write_file;

// What a test compares of a frame record.
struct Rec {
    // Start tick with the item's delay already included: under <d 5> the first frame stands at 5,
    // and one that follows a 30-tick frame stands at 35.
    int32_t start;
    // The whole flag word is compared, so a flag the builder sets by mistake fails a case just as
    // a missing one does.
    uint32_t flags;
    // An owned string filled while the frame is still in the pool, so comparing it after the run
    // does not depend on the pool's text storage.
    std::string text;
    bool operator==(const Rec& o) const { return start == o.start && flags == o.flags && text == o.text; }
};

// gtest finds this operator through the type's namespace and uses it when a comparison fails. The
// flags are printed in hex because they are bits; "0x", eight digits and the terminator take 11 of
// the 16 bytes.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
    char flags[16];
    snprintf(flags, sizeof flags, "0x%X", r.flags);
    return os << "{" << r.start << ", " << flags << ", \"" << r.text << "\"}";
}

// What one call of capture() saw: a whole item, or one part of a response-contingent item. The
// short records serve the table comparisons, and the full copies serve tests that look at fields a
// record leaves out.
struct Built {
    std::vector<Rec> recs;
    std::vector<Frame> frames;  // copies (next links are stale)
};

// One entry for each capture() call, in build order. SetUp empties it but run() does not, so a
// test that runs several files and indexes from the front has to clear it between runs.
std::vector<Built> g_built;
// scripted_response() takes one time from the front for each waited response. A time above 0
// stands for a correct answer, any other for a wrong one.
std::deque<double> g_rts;  // scripted reaction times of the items that expect a response

// Stands in for the showing of an item. It copies the frames out of the pool and then picks the
// next job state itself, because no display runs here that could move the job on.
bool capture(bool last_of_job) {
    Built b;
    bool clock_on = false;
    // The live next links are followed here and nowhere else. The copies also keep item_last
    // pointers into the pool, which tests may compare with each other but should not follow.
    for (Frame* f = frame_pool().item_first; f; f = f->next) {
        b.recs.push_back(Rec{f->start_tick, f->flags, frame_text(*f)});
        b.frames.push_back(*f);
        if (f->flags & kFrameClockOn) clock_on = true;
    }
    g_built.push_back(b);
    // The end-of-job mark is handed back to job control before either state change below lets the
    // job step on.
    if (last_of_job) job().last_item.store(true);
    // This has to be asked before the response wait is considered: a part with more parts behind
    // it goes straight back to building, so it uses up no scripted time even though its frame
    // carries the clock-on flag.
    if (item_continues()) {  // as the feedback step does for a response-contingent item
        set_job_state(JOB_BUILD_ITEM);
        return true;
    }
    // The wait is entered only when a frame started the clock and a time is left, because
    // scripted_response() reads the front of the queue without checking it. With an empty queue,
    // clock-on items simply pass to the next item, which the frame tests rely on.
    set_job_state(clock_on && !g_rts.empty() ? JOB_RESPONSE_WAIT : JOB_NEXT_ITEM);
    return true;
}

// Takes the place of the real response step. It needs a non-empty g_rts, which capture() ensures.
// A time of 500 becomes last_rt and raises correct_count; -500 raises wrong_count, and so would 0.
// The branch keywords then decide on these figures.
void scripted_response(int) {
    ResponseState& rs = response_state();
    rs.last_rt = g_rts.front();
    g_rts.pop_front();
    if (rs.last_rt > 0) ++rs.correct_count;
    else ++rs.wrong_count;
    force_job_state(JOB_NEXT_ITEM);
}

// The built-in services with a digital output board.
class OutputBoard : public JobServices {
public:
    // Button lookup, key mapping and message boxes go through to the default services, so a test
    // with the board differs from one without it only in the output board and in the calls that do
    // nothing here.
    JobServices& d = default_job_services();
    bool setup_input_device(const std::string& t) override { return d.setup_input_device(t); }
    int input_device_count() override { return d.input_device_count(); }
    ButtonId find_button(const std::string& n) override { return d.find_button(n); }
    // Without a board an item using O is refused with "Output specified with no <InputDevice
    // PIO12> parameter", so tests of output codes install this class before they run a file.
    bool has_digital_output() override { return true; }
    void write_output(uint32_t) override {}
    void release_input() override { d.release_input(); }
    bool map_button(ButtonList l, const std::string& n) override { return d.map_button(l, n); }
    void unmap_list(ButtonList l) override { d.unmap_list(l); }
    void unmap_button(ButtonList l, const std::string& n) override { d.unmap_button(l, n); }
    std::vector<ButtonId> list_buttons(ButtonList l) override { return d.list_buttons(l); }
    bool add_looking_time(int c, const std::string& n) override { return d.add_looking_time(c, n); }
    bool allocate_zillion_table(int c) override { return d.allocate_zillion_table(c); }
    bool voice_key_timeout_changed(int t) override { return d.voice_key_timeout_changed(t); }
    void print_test_mode_results() override {}
    void clear_test_mode_stats() override {}
    void sleep_ms(int) override {}
    int message_box(const std::string& t, const std::string& c) override { return d.message_box(t, c); }
};

// Counts loads and gives sounds a probe time.
class FakeLoader : public MediaLoader {
public:
    // Length in milliseconds given to each entry that is loaded. It has to be set before run(),
    // since load() copies it into the entry and the frame times are worked out from there.
    double probe_ms = 0.0;
    std::vector<std::string> loaded;  // paths, in load order
    int released = 0;
    // Accepts any file that was found without opening it, so tests can write a few dummy bytes as
    // a picture or a sound. Each call adds a path, which lets a test tell a new load from a cache
    // hit by the size of the list.
    MediaLoadResult load(MediaEntry& e, const std::string& path) override {
        loaded.push_back(path);
        e.object = &loaded;  // any non-null handle
        e.probe_ms = probe_ms;
        return kMediaLoaded;
    }
    // Counted so that a test can match releases against loads: a lower count means an entry was
    // kept too long, a higher one that it was freed twice.
    void release(MediaEntry& e) override {
        ++released;
        e.object = nullptr;
    }
    // Succeeds without adding to the loaded list, so sounds that share a file but differ in pan or
    // volume still count as a single load.
    bool duplicate_sound(MediaEntry&, const MediaEntry&, std::string*) override { return true; }
    void release_duplicate(MediaEntry&) override {}
    bool set_pan(MediaEntry&, int, std::string*) override { return true; }
    bool set_volume(MediaEntry&, int, std::string*) override { return true; }
    void rewind(MediaEntry&) override {}
    // Deliberately no multiple of the 10 ms tick, so the number of ticks shows which way the
    // length is rounded.
    double video_duration_ms(const MediaEntry&, int32_t) override { return 95.0; }
    bool sound_fails = false;  // the sound system cannot start: it says so once and refuses
    // The loader gives the message itself and then returns false. A caller that added its own
    // message on false would produce a second box.
    bool start_sound_system() override {
        if (sound_fails) fatal_error("Sound Used in item file but no DirectSound device present!");
        return !sound_fails;
    }
    bool create_vox_beep(const std::string&) override { return true; }
};

// Fixture for tests that run a whole item file. SetUp puts capture() and scripted_response() into
// the job control hooks, run() drives the job step by step, and the helpers below read back boxes,
// diagnostic lines and echoes. run() leaves the job as it ended, so a test that runs another file
// calls end_job_cleanup() first if the job is still marked as started.
class Items : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        set_media_loader(nullptr);  // media files are only looked for: their contents are fakes
        // Both are globals that outlive a test, so leftovers of the test before have to go.
        g_built.clear();
        g_rts.clear();
        presenter().queue_item = capture;
        responder().response_step = scripted_response;
    }
    // Tests install boards and loaders that live on their own stack and are gone once the test
    // body returns. Both pointers are therefore reset before the base class tears down, which
    // might otherwise reach them.
    void TearDown() override {
        set_job_services(nullptr);
        set_media_loader(nullptr);
        ShellTest::TearDown();
    }
    // Runs the item file text (parameter line first) until the job waits at its end or stops.
    // diagnostic: no requests and no branches; syntax: a syntax check.
    void run(const std::string& text, bool diagnostic = true, bool syntax = false, double refresh_ms = 10.0) {
        // The same file name is written anew for each call, which lets a table of cases run one
        // after the other in one scratch folder.
        write_file("items.itm", text);
        const std::string path = (folder_.path() / "items.itm").string();
        // A failed ASSERT leaves run() only, not the test that called it. This is why callers
        // check the size of g_built before they index into it.
        ASSERT_TRUE(start_job("items.itm", diagnostic, "S1", path, syntax));
        // The folder and the refresh interval are put into the job after start_job() and before
        // the first step, so all items are built with them. At the default of 10 ms a tick,
        // durations are easy to work out by hand: 250 ms are 25 ticks.
        job().chosen_folder = folder_.path().string();
        job().tuning.refresh_ms = refresh_ms;
        job_flags.request.store(true);
        // The step count is bounded so that a job that never reaches an end makes the checks fail
        // instead of hanging the test program.
        for (int k = 0; k < 10000; ++k) {
            const int s = job_state.load();
            // JOB_TERMINATE alone is not the end: the job is stepped on in that state until the
            // finished flag is set as well.
            if (s == JOB_STOPPED || (s == JOB_TERMINATE && job_flags.finished.load())) break;
            step_job();
        }
    }
    // The lines after "EXPERIMENT READY".
    static Lines lines() { return shell_test::lines_from("EXPERIMENT READY"); }
    std::vector<std::string> boxes() const { return box_texts(); }
    // The echo lines of the items that ran (item texts start with a mark or a digit).
    static Lines echoes() {
        // Echoes are picked out by their first character, so lines that begin with a letter, such
        // as "JOB ABORTED", drop out.
        Lines out;
        for (const std::string& l : lines()) {
            // The empty test matters: std::strchr also finds the terminating zero of its list, so
            // an empty line, whose l[0] is '\0', would otherwise be taken for an echo.
            if (!l.empty() && (std::strchr("+-^=~", l[0]) || (l[0] >= '0' && l[0] <= '9'))) out.push_back(l);
        }
        return out;
    }
};

constexpr uint32_t kEnd = kFrameLastOfItem | kFrameLastOfJob;  // last frame of the file's last item

// ---- Frame records ----

TEST_F(Items, FrameRecords) {
    // Each case is one item text and the records it must give. With the common header a first
    // frame starts at 5 and the next ones follow at 35, 65 and so on, unless a duration or D
    // changes that.
    struct Case {
        const char* name;
        const char* items;  // after "<azk> <d 5> <fd 30>"
        std::vector<Rec> frames;
    };
    // Worked example, the ms% row at T = 10: 100 ms give floor(110 / 10) = 11 ticks, so "B" starts
    // at 5 + 11 = 16; 0 ms still give 1 tick, so "C" starts at 17; 5 ms give floor(15 / 10) = 1,
    // so "D" starts at 18. In the D row the offset is replaced, not increased: "B" stands at 100
    // and "C" at 130.
    const Case cases[] = {
        {"two frames, the default duration", "+101 \"A\" / * \"B\" ;",
         {{5, 0, "A"}, {35, kFrameClockOn | kEnd, "B"}}},
        {"a comma frame has no duration; the next does not erase", "+101 \"A\" , * \"B\" ;",
         {{5, kFrameComposed, "A"}, {5, kFrameNoErase | kFrameClockOn | kEnd, "B"}}},
        {"D restarts the offset", "+1 \"A\" / D 100 * \"B\" / \"C\" ;",
         {{5, 0, "A"}, {100, kFrameClockOn, "B"}, {130, kEnd, "C"}}},
        {"% in ticks; %0 has no duration", "+1 %10 \"A\" / %0 \"B\" / * \"C\" ;",
         {{5, 0, "A"}, {15, kFrameComposed, "B"}, {15, kFrameClockOn | kEnd, "C"}}},
        {"ms% at T = 10: floor((d + T) / T)", "+1 <ms% 100> \"A\" / <ms% 0> \"B\" / <msfd 5> * \"C\" / \"D\" ;",
         {{5, 0, "A"}, {16, 0, "B"}, {17, kFrameClockOn, "C"}, {18, kEnd, "D"}}},
        {"fd keyword", "+1 <fd 7> \"A\" / * \"B\" ;", {{5, 0, "A"}, {12, kFrameClockOn | kEnd, "B"}}},
        {"switch flags", "+1 !\"A\" / |\"B\" / #\"C\" / B\"D\" / c e\"E\" / <ck> <as> <ocb> \"F\" / * \"G\" ;",
         {{5, kFrameNoErase, "A"},
          {35, kFrameNoErase, "B"},
          {65, kFrameTimeCritical, "C"},
          {95, kFrameBell, "D"},
          {125, kFrameContinue | kFrameEraseAll, "E"},
          {155, kFrameColorKey | kFrameAlphaSource | kFrameOnlyClearBehind | kFrameNoErase, "F"},
          {185, kFrameClockOn | kEnd, "G"}}},
        {"keyword flags", "+1 <ne> <tcf> <bell> <continue> <ea> \"A\" / <co> \"B\" ;",
         {{5, kFrameNoErase | kFrameTimeCritical | kFrameBell | kFrameContinue | kFrameEraseAll, "A"},
          {35, kFrameClockOn | kEnd, "B"}}},
        {"a no-erase frame without text is composed", "+1 \"A\" / ! / * \"B\" ;",
         {{5, 0, "A"}, {35, kFrameNoErase | kFrameComposed, ""}, {65, kFrameClockOn | kEnd, "B"}}},
        {"a time-critical frame of duration 0 hands it on", "+1 # %0 \"A\" / \"B\" / * \"C\" ;",
         {{5, kFrameTimeCritical | kFrameComposed, "A"}, {5, kFrameTimeCritical, "B"}, {35, kFrameClockOn | kEnd, "C"}}},
        {"L marks the job's end on the item's last frame", "+1 L \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;",
         {{5, kFrameLastOfJob, "A"}, {35, kFrameClockOn | kEnd, "B"}}},
        {"the last item of the file ends the job without L", "+1 \"A\" / * \"B\" ;\n",
         {{5, 0, "A"}, {35, kFrameClockOn | kEnd, "B"}}},
        {"a comment item is not built", "!1 this is a comment ;\n<rem>2 also ;\n3 \"C\" ;",
         {{5, kEnd, "C"}}},
        {"dvoxbeepspec: duration 0", "1 <dvoxbeepspec> \"beep\" / \"B\" ;",
         {{5, kFrameDvoxBeepSpec | kFrameComposed, "beep"}, {5, kEnd, "B"}}},
        {"markers: cr keywords", "1 <crp> \"A\" / * \"B\" ;", {{5, 0, "A"}, {35, kFrameClockOn | kEnd, "B"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_built.clear();
        diag_clear();
        sim::clear_message_boxes();
        // The <dvoxbeepspec> row names "beep". With no loader installed the file only has to
        // exist, so four bytes will do.
        write_file("beep.wav", "RIFF");
        run(std::string("<azk> <d 5> <fd 30>\n") + c.items + "\n");
        EXPECT_EQ(boxes(), Lines{});
        ASSERT_FALSE(g_built.empty());
        // Only the first item built is compared. That is item 1 in most rows, but item 3 in the
        // comment row, where the two items before it are skipped.
        EXPECT_EQ(g_built.front().recs, c.frames);
        // The job may already have ended by itself; only one still marked as started is cleaned
        // up, so that the next case begins afresh.
        if (job().started) end_job_cleanup();
    }
}

TEST_F(Items, FrameFieldsFromSwitchesAndKeywords) {
    // The board has to be in place before the run, as the O and <ox> codes below would otherwise
    // be refused and no frame would be built.
    OutputBoard board;
    set_job_services(&board);
    run("<azk> <d 0> <fd 10> <vm 800 600 600 16 0>\n"
        "+1 @3 X12 Y34 O5 A2,4 W255000000 \"A\" / <xy 0.5, 0.25> <tr 7> <ox ff> <an 3> <bgc 255> <fm 2> <ab 0.5> \"B\" /"
        " <x 0.25> <y 40> P20,5 R30 \"C\" / * \"D\" ;\n");
    // A refused item builds nothing, so the boxes and diagnostic lines are printed with the
    // failure to show the reason.
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes()) << ::testing::PrintToString(lines());
    const std::vector<Frame>& f = g_built[0].frames;
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].text_row, 3);
    EXPECT_EQ(f[0].x, 12);
    EXPECT_EQ(f[0].y, 34);
    EXPECT_EQ(f[0].flags & kFrameOutput, kFrameOutput);
    EXPECT_EQ(f[0].output_code, 5u);
    EXPECT_EQ(f[0].animation_count, 2);
    EXPECT_EQ(f[0].animation_duration, 4);
    // W takes three decimal digits each for red, green and blue, and the colour is stored with red
    // in the low byte: 255000000 is pure red, 0x0000FF. The <bgc 255> below reads as 000000255,
    // pure blue, and gives 0xFF0000.
    EXPECT_EQ(f[0].writing_color, 0x0000FFu);
    EXPECT_TRUE(job_flag(kFlagRtfColorOverride));
    // The screen is 800 by 600 from <vm>, so <xy 0.5, 0.25> gives 400 and 150. A value such as <y
    // 40> in the next frame is taken as pixels.
    EXPECT_EQ(f[1].x, 400);  // fractions of the screen
    EXPECT_EQ(f[1].y, 150);
    EXPECT_EQ(f[1].text_row, 7);
    // <ox> reads its code as hexadecimal, while the O switch of the first frame reads decimal.
    EXPECT_EQ(f[1].output_code, 0xFFu);
    EXPECT_EQ(f[1].animation_count, 3);
    EXPECT_EQ(f[1].animation_duration, 10);  // the default frame duration
    EXPECT_EQ(f[1].background_color, 0xFF0000u);  // RRRGGGBBB as 0x00BBGGRR
    EXPECT_EQ(f[1].font_multipliers.second, 2.0f);
    EXPECT_EQ(f[1].alpha_blend, 0.5f);
    EXPECT_EQ(f[2].x, 200);
    EXPECT_EQ(f[2].y, 40);
    // P20,5 is split: the position 20 belongs to the frame, but the step 5 goes into the item
    // state, where a later P in the same item replaces it.
    EXPECT_EQ(f[2].progressive_x, 20);
    EXPECT_EQ(item_state().progressive_step, 5);
    EXPECT_EQ(item_state().rt_correction_job, 30);
    EXPECT_EQ(f[3].x, -1);  // not set
    EXPECT_NE(f[0].item_last, nullptr);  // every frame links its item's last frame
    EXPECT_EQ(f[0].item_last, f[3].item_last);
}

TEST_F(Items, ItemKeywordsChangeTheJob) {
    run("<azk> <d 0> <fd 10>\n"
        "+1 <t 1500> <mod 200> <cfb \"Fine\"> FW/Oops -d60/ <nfb> \"A\" / <dfd 20> * \"B\" ;\n"
        "+2 \"C\" / * \"D\" ;\n");
    ASSERT_EQ(g_built.size(), 2u) << ::testing::PrintToString(boxes()) << ::testing::PrintToString(lines());
    // Keywords inside an item write to the settings of the job, so their effect remains for the
    // items that follow and can be read here after the run.
    const JobSettings& s = job_settings();
    EXPECT_EQ(s.default_frame_duration, 20);
    EXPECT_EQ(s.timeout_ms, 1500);
    EXPECT_EQ(s.correct_feedback, "Fine");
    // The option -d60 is cut out of the feedback text and sets the duration. The blank in front of
    // it stays, hence the space at the end of "Oops ".
    EXPECT_EQ(s.wrong_feedback, "Oops ");
    EXPECT_EQ(s.feedback_duration, 60);
    EXPECT_EQ(s.job_flags, kFlagNoFeedbackTime | kFlagNoFeedback);  // octal 200, then NOFEEDBACK
    // The frame before <dfd 20> had the old default; the next item's frames the new one.
    EXPECT_EQ(g_built[0].recs[1].start, 2 + 10);  // DELAY 0 is a delay of 2
    EXPECT_EQ(g_built[1].recs[1].start, 2 + 20);
}

// ---- Messages ----

TEST_F(Items, MessagesOneAtATimeInOrder) {
    struct Case {
        const char* name;
        // A std::string and not a plain pointer, because one row holds a zero byte in the middle,
        // which would cut a C string short, and others are put together with long runs of a
        // character.
        std::string items;  // after "<azk>"
        const char* box;    // "" none
    };
    const Case cases[] = {
        {"correct item", "+1 \"A\" / * \"B\" ;", ""},
        {"x reads position 0", "+1 \"A\" x / * \"B\" ;", ""},
        {"clock-on without indicator", "101 * \"B\" ;", "Missing Correct Response indicator in item with Clockon"},
        {"indicator without clock-on", "+101 \"B\" ;", "Missing Clockon in item"},
        {"blank after the mark", "+ 101 \"B\" ;", "Missing Item Number <+ 101 \"B\" ;>"},
        {"keyword at the start", "<bu 5>101 \"B\" ;", "Missplaced keyword <BRANCH> at beginning of item"},
        {"unrecognised switch", "+101 \"A\" h / * \"B\" ;", "UNRECOGNIZED SWITCH CHARACTER 'H' (h / * \"B\" ;)"},
        {"only the first error of an item", "+1 h \"A\" I ;", "UNRECOGNIZED SWITCH CHARACTER 'H' (h \"A\" I ;)"},
        {"braces", "+1 {\\b x} ;", "{} VM commands found, missmatched quotes maybe?"},
        {"I", "+1 i ;", "I switch not supported in Stimora"},
        {"Q", "+1 q ;", "Q switch not supported in Stimora"},
        {"V", "+1 v ;", "V switch not supported in Stimora"},
        {"VV", "+1 vv ;", "VV switch not supported in Stimora"},
        {"output without a board", "+1 O5 \"A\" / * \"B\" ;", "Output specified with no <InputDevice PIO12> parameter"},
        {"XY with one number", "+1 <xy 5> \"A\" / * \"B\" ;", "Invalid <XY> contents <5>"},
        {"parameter-only keyword", "+1 <vm 640 480 480 8 0> ;", "Missplaced parameter keyword <VIDEOMODE> in item"},
        {"scrambling keyword", "+1 <ss 5> ;", "Missplaced parameter keyword <SCRAMBLESEED> in item"},
        {"comma ends a sound frame", "+1 <sound> \"x\" , * \"B\" ;",
         "Comma Frame Separator cannot be used with Sound Frames"},
        {"sound after a comma", "+1 \"A\" , <sound> \"x\" / * \"B\" ;",
         "Comma Frame Separator cannot be used with Sound Frames"},
        {"sound in a no-erase frame", "+1 ! <sa> \"x\" / * \"B\" ;",
         "Comma Frame Separator cannot be used with Sound Frames"},
        {"counter duration below 1", "+1 <set 1, 0> <ctr% 1> \"A\" / * \"B\" ;",
         "Counter 1 value 0 <= 0, cannot use as frame duration"},
        {"counter duration of a missing counter", "+1 <ctr% 4> \"A\" / * \"B\" ;",
         "Use of uninitialized counter 4, <set> must be used first"},
        {"append of a missing counter", "+1 \"A\" <apc 9> / * \"B\" ;",
         "Use of uninitialized counter 9, <set> must be used first"},
        {"missing image", "+1 <gr> \"nosuch\" / * \"B\" ;", "Lost Graphic/Sound Data File \"nosuch.bmp\""},
        {"missing jpeg keeps its extension", "+1 <jpg> \"a.gif\" / * \"B\" ;", "Lost Graphic/Sound Data File \"a.gif\""},
        {"A on the last frame", "+1 \"A\" / * \"B\" A3 ;", "LAST FRAME CANNOT USE 'A' SWITCH (it should be a blank frame)"},
        {"two media kinds", "+1 <gr> <sound> \"x\" ;",
         "Cannot have Multiple media types per frame, possible missing frame delimeter"},
        {"unclosed quote", "+1 \"A / * B ;", "Missing \" in item"},
        {"two texts in a frame", "+1 \"A\" \"B\" / * \"C\" ;",
         "Frame has multiple text segments, possible missing frame delimeter"},
        {"media without a name", "+1 <gr> / * \"B\" ;", "No media File Name"},
        {"a zero byte in the item", std::string("+1 \"A\" ") + '\0' + " / * \"B\" ;", "INCOMPLETE ITEM"},
        {"two branches", "+1 \"A\" / * \"B\" <bu 2> <bic 3> ;",
         "Multiple branches per item not allowed, use <mwb> instead"},
        {"bad branch values", "+1 \"A\" / * \"B\" <bicgt 1, 2> ;",
         "Invalid counter number and/or value and/or destination in <bicGT 1, 2> in item"},
        {"return without call is ignored in a syntax check only", "+1 \"A\" / * \"B\" <ret> ;", "Return without Call"},
        {"feedback type", "+1 FX/a/ \"A\" / * \"B\" ;", "INVALID FEEDBACK TYPE"},
        {"feedback option", "+1 FC/a -q/ \"A\" / * \"B\" ;", "INVALID FEEDBACK PARAMETER"},
        {"feedback length", "+1 FC/" + std::string(150, 'a') + "/ \"A\" / * \"B\" ;", "Feedback too long, limit 150"},
        {"a long text is cut in the message", "+1 <xy " + std::string(240, '9') + "> ;",
         ""},  // filled in below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag_clear();
        sim::clear_message_boxes();
        // A real run and not a diagnostic one, because keywords such as <ret> take effect only
        // when branches are followed.
        run("<azk>\n" + c.items + "\n", false);
        Lines expected;
        // The box text carries the prefix "Error: ", which the table leaves out.
        if (*c.box) expected.push_back(std::string("Error: ") + c.box);
        // This row is recognised by its name. If the name is changed in the table but not here,
        // the row falls into the plain comparison and wrongly expects no box at all.
        if (std::string(c.name) == "a long text is cut in the message") {
            // One box; the text of the item is quoted at most 200 characters.
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes()[0], "Error: Invalid <XY> contents <" + std::string(200, '9') + ">");
        } else {
            EXPECT_EQ(boxes(), expected);
        }
        if (job().started) end_job_cleanup();
        // The state is put back whatever the case ended in, so no case depends on the outcome of
        // the one before it.
        set_job_state(JOB_STOPPED);
    }
}

// Items that would hang a run, or never act as written, are refused by the check and by a run
// alike; the files next to them show what is accepted.
TEST_F(Items, RefusedInTheCheckAndTheRun) {
    // Unlike the tables above, a case holds the whole file with its parameter line. An empty box
    // together with an empty line marks a file that must be accepted.
    struct Case {
        const char* name;
        std::string file;
        const char* box;   // "" none
        const char* line;  // a diagnostic line that must be there ("" none)
    };
    // Gives the multiway rows an item 200 to branch to, so that the destination exists and only
    // the button is in question.
    const std::string end = "\n+200 \"x\" / * \"y\" ;\n";
    // Most refusals show a box, but the last two rows give only a diagnostic line and are refused
    // all the same. Accepted files stand beside refused ones that differ in little, for instance a
    // clock-on in the last part against none.
    const Case cases[] = {
        {"rc: the last part has no clock-on", "<azk> <rc>\n+1 \"A\" / \"B\" / \"C\" ;\n0 \"end\" ;\n",
         "Missing Clockon (*) in the last part of response contingent item 1", ""},
        {"rc: a comma before the last frame", "<azk> <rc>\n+3 \"A\" / \"B\" , \"C\" ;\n0 \"end\" ;\n",
         "Missing Clockon (*) in the last part of response contingent item 3", ""},
        {"rc: an item of one part", "<azk> <rc>\n+4 \"A\" ;\n", "Missing Clockon (*) in the last part of response contingent item 4",
         ""},
        {"rc: a clock-on in the last part", "<azk> <rc>\n+1 \"A\" / \"B\" / * \"C\" ;\n0 \"end\" ;\n", "", ""},
        {"rc: a timed frame with the clock-on, then the wait",
         "<azk> <rc>\n+1 \"A\" / %5 * \"B\" / \"C\" ;\n0 \"end\" ;\n", "", ""},
        {"a video clock-on", "<azk>\n+1 \"A\" <dvco 3> ;\n+2 \"A\" / * \"B\" ;\n",
         "<DVCLOCKON> not supported in Stimora yet (no digital video), use * to start the clock", ""},
        {"multiway: a key on no response list", "<azk>\n+1 \"A\" / * \"B\" <mwb \"+Q\" 200> ;" + end,
         "Error in multiwaybranch, button \"+Q\" not found on mapped responses", ""},
        {"multiway: the request key", "<azk>\n+1 \"A\" / * \"B\" <mwb +Space 200> ;" + end,
         "Error in multiwaybranch, button \"+Space\" not found on mapped responses", ""},
        {"multiway: a key mapped after the defaults", "<azk> <id keyboard> <mpr +P>\n+1 \"A\" / * \"B\" <mwb +p 200> ;" + end,
         "", ""},
        {"multiway: both response keys", "<azk>\n+1 \"A\" / * \"B\" <mwb \"+Left Shift\" 200, \"+right shift\" 200> ;" + end,
         "", ""},
        {"multiway zillion: every key while none is made valid", "<zil>\n+1 \"A\" / * \"B\" <mwb +Q 200> ;" + end, "", ""},
        {"multiway zillion: a valid key", "<zil> <id keyboard> <vzk +A>\n+1 \"A\" / * \"B\" <mwb +a 200> ;" + end, "", ""},
        {"multiway zillion: not a valid key", "<zil> <id keyboard> <vzk +A>\n+1 \"A\" / * \"B\" <mwb +B 200> ;" + end,
         "Error in multiwaybranch, button \"+B\" not found on mapped responses", ""},
        {"<g> is grouping, not a picture", "<azk>\n+1 <g> \"pic\" / * \"B\" ;\n",
         "Missplaced parameter keyword <GROUPING> in item, use <gr> or <bmp> for a picture", ""},
        {"a looking time counter exists from the start",
         "<azk> <id KEYBOARD> <lt 3, +A>\n+1 \"A\" / * \"B\" <emit 3> ;\n", "", ""},
        {"a negative feedback duration in F", "<azk>\n+1 FC/ok -d-5/ \"A\" / * \"B\" ;\n",
         "Invalid value -5 for <FEEDBACKDURATION>, must be 0 or more", ""},
        {"a negative default frame duration", "<azk>\n+1 <dfd -5> \"A\" / * \"B\" ;\n", "",
         "Invalid value -5 for <DEFAULTFRAMEDURATION>, must be 0 or more"},
        {"a time-out without a value", "<azk>\n+1 <t> \"A\" / * \"B\" ;\n", "",
         "Missing value for <TIMEOUT>, give the time-out in milliseconds"},
    };
    // The whole table is run twice, first as a syntax check and then as a real run, since both
    // have to refuse and accept the same files.
    for (const bool syntax : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (syntax ? " (check)" : " (run)"));
            diag_clear();
            sim::clear_message_boxes();
            g_built.clear();
            // Without this a key mapped by one row, such as +P through <mpr>, could still be
            // mapped in the next and change whether its button is found.
            default_job_services().release_input();  // as the shell does after each job
            run(c.file, syntax, syntax);
            EXPECT_EQ(boxes(), *c.box ? Lines{std::string("Error: ") + c.box} : Lines{});
            if (*c.line) {
                // Exactly one: the line has to be there and must not be repeated.
                EXPECT_EQ(shell_test::count_line(c.line), 1) << ::testing::PrintToString(lines());
            }
            if (*c.box || *c.line) {
                // The check does not pass the file; the run ends there instead of waiting.
                if (syntax) EXPECT_FALSE(job().end_reached);
                else EXPECT_EQ(shell_test::count_line("JOB ABORTED"), 1);
            } else if (!syntax) {
                EXPECT_EQ(shell_test::count_line("JOB ABORTED"), 0);
            }
            if (job().started) end_job_cleanup();
            set_job_state(JOB_STOPPED);
        }
    }
}

// <ms% d>: the stored interval has three decimals; a whole number of refreshes at the true rate
// still counts all of them.
TEST_F(Items, MsFrameDurationAtTheStoredInterval) {
    struct Case {
        double refresh_ms;  // as the settings store it
        const char* ms;
        int ticks;
    };
    // Worked example: at 16.667 ms, 100 / 16.667 is 5.9999, so a plain floor after adding one
    // would give 6 instead of 7, although 100 ms are six full refreshes at 60 Hz. The allowance
    // for this has to stay small: 116.6 ms are 6.996 intervals and must still give 7, not 8.
    const Case cases[] = {
        {16.667, "100", 7}, {16.667, "50", 4},  {16.667, "0", 1},    {16.667, "99", 6},  {16.667, "116.6", 7},
        {11.765, "200", 18}, {11.765, "100", 9}, {11.765, "199", 17}, {11.765, "0", 1},
        {6.944, "125", 19},  {6.944, "250", 37}, {6.944, "124", 18},  {6.944, "0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.refresh_ms) + " ms, <ms% " + c.ms + ">");
        g_built.clear();
        run(std::string("<azk> <d 0>\n1 <ms% ") + c.ms + "> \"A\" / \"B\" ;\n", true, false, c.refresh_ms);
        ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
        ASSERT_EQ(g_built[0].recs.size(), 2u);
        // The difference of the two starts is the duration of "A" alone; the delay at the head of
        // the item cancels out.
        EXPECT_EQ(g_built[0].recs[1].start - g_built[0].recs[0].start, c.ticks);
        if (job().started) end_job_cleanup();
    }
}

// Positions far off any screen are clamped where they are read, so the renderer's sums of
// position and size stay in range.
TEST_F(Items, ExtremePositionsAreClamped) {
    write_file("pic.bmp", "b");
    // The values go past the range of int32 both as integers, 99999999999, and as doubles, 1e300,
    // and also sit exactly on its two ends. Each way of giving a position is covered: the switches
    // X, Y, P and @ and the keywords.
    run("<azk> <d 0>\n"
        "1 <xy -1e300, 1e300> \"A\" / X99999999999 Y-99999999999 \"B\" / <x 2147483647> <y -2147483648> \"C\" /"
        " P2147483647,-2147483648 \"D\" / <px 1e300, 1e300> \"E\" / @2147483647 \"F\" / <tr -2147483648> \"G\" /"
        " <gr 1e300, -1e300, 1e300, 1e300> \"pic\" ;\n");
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
    const std::vector<Frame>& f = g_built[0].frames;
    ASSERT_EQ(f.size(), 8u);
    // The limit is the same in both directions, so even the lowest int32 value comes out as -L.
    const int L = kPositionLimit;
    EXPECT_EQ(f[0].x, -L);
    EXPECT_EQ(f[0].y, L);
    EXPECT_EQ(f[1].x, L);
    EXPECT_EQ(f[1].y, -L);
    EXPECT_EQ(f[2].x, L);
    EXPECT_EQ(f[2].y, -L);
    EXPECT_EQ(f[3].progressive_x, L);
    EXPECT_EQ(f[4].progressive_x, L);
    // The step is kept per item, so this is the value of <px>, written after the one from P in the
    // frame before.
    EXPECT_EQ(item_state().progressive_step, L);
    EXPECT_EQ(f[5].text_row, kTextRowLimit);
    EXPECT_EQ(f[6].text_row, -kTextRowLimit);
    EXPECT_EQ(f[7].media_rect.left, L);
    EXPECT_EQ(f[7].media_rect.top, -L);
    EXPECT_EQ(f[7].media_rect.bottom, L);
}

TEST_F(Items, OutputCodesWithABoard) {
    OutputBoard board;
    set_job_services(&board);
    // <io> inverts all 32 bits of a code, not only its low byte. Item 2 has a code that is not
    // hexadecimal; it is refused, so only item 1 is built.
    run("<azk> <io>\n+1 <op 5> \"A\" / <ox 0x10> * \"B\" ;\n+2 <ox zz> \"C\" ;\n");
    ASSERT_EQ(g_built.size(), 1u);
    EXPECT_EQ(g_built[0].frames[0].output_code, ~5u);  // INVERTOUTPUT
    EXPECT_EQ(g_built[0].frames[1].output_code, ~0x10u);
    EXPECT_EQ(boxes(), Lines{"Error: Invalid hex output code <ox zz> in item"});
}

TEST_F(Items, ResponseContingentPartsInASyntaxCheck) {
    run("<azk> <rc> <d 0> <fd 10>\n+1 \"A\" / \"B\" / * \"C\" ;\n0 \"end\" ;\n", true, true);
    EXPECT_EQ(boxes(), Lines{});
    EXPECT_TRUE(job().end_reached);
    // Three parts of item 1 were built (each a build step), then item 0.
    diag_clear();
    sim::clear_message_boxes();
    end_job_cleanup();
    // The same kind of file without a + or other mark on the item number: a response-contingent
    // item has to say which response is correct, and the check refuses it.
    run("<azk> <rc>\n1 \"A\" / \"B\" ;\n", true, true);
    EXPECT_EQ(boxes(), Lines{"Error: Response Contingent frame without Correct Response indicator"});
}

TEST_F(Items, ResponseContingentPartsAreBuiltOneByOne) {
    run("<azk> <rc> <d 0> <fd 10>\n+1 \"A\" / %5 \"B\" / * \"C\" ;\n");
    // Two entries for one item, because each part passes through capture() on its own. Only the
    // last part carries the end-of-job flag.
    ASSERT_EQ(g_built.size(), 2u) << ::testing::PrintToString(boxes());
    // Part one: the frame waiting for the response ends it and starts the clock.
    EXPECT_EQ(g_built[0].recs, (std::vector<Rec>{{2, kFrameLastOfItem | kFrameClockOn, "A"}}));
    // Part two: a frame with its own duration does not wait; the item's end does.
    EXPECT_EQ(g_built[1].recs, (std::vector<Rec>{{2, 0, "B"}, {7, kFrameClockOn | kEnd, "C"}}));
    // With the last part built nothing of the item is left. If this stayed true, capture() would
    // send the job back to building for ever.
    EXPECT_FALSE(item_continues());
}

// ---- Sound lead and media ----

TEST_F(Items, SoundLeadMovesTheItem) {
    FakeLoader loader;
    loader.probe_ms = 250.0;
    set_media_loader(&loader);
    // Differs from the probe time so that the two can be told apart in the lead: a sound with its
    // own duration leads by 250 + 15 = 265 ms, one without leads by the 15 ms alone.
    media_cache().sound_latency_ms = 15.0;
    write_file("s.wav", "RIFF");
    run("<azk> <d 2> <fd 30>\n+1 \"A\" / <sound> %30 \"s\" / * \"B\" ;\n+2 <sound> \"s\" / * \"C\" ;\n");
    ASSERT_EQ(g_built.size(), 2u) << ::testing::PrintToString(boxes());
    // Explicit duration: lead 250 + 15; n = floor(26.5 + 1 - 30) < 0, nothing moves.
    EXPECT_EQ(g_built[0].recs, (std::vector<Rec>{{2, 0, "A"}, {32, kFrameSound, "s"}, {62, kFrameClockOn | kFrameLastOfItem, "B"}}));
    EXPECT_EQ(g_built[0].frames[1].lead_ms, 265);
    // No duration: floor(250 / 10 + 1) = 26 ticks, lead = latency 15; n = floor(1.5 + 1) = 2.
    EXPECT_EQ(g_built[1].recs, (std::vector<Rec>{{4, kFrameSound, "s"}, {30, kFrameClockOn | kEnd, "C"}}));
    // Moved by 2 ticks, the sound starts at 2 + 2 = 4, and its 26 ticks put the next frame at 30.
    EXPECT_EQ(g_built[1].frames[0].lead_ms, 15);
    // Once, although two sounds were shown: the sound of item 1 stands 30 ticks into the item,
    // enough room for its lead, so nothing is moved or reported there.
    EXPECT_EQ(shell_test::count_line("DQ adjusted by 2 ticks to allow for sound"), 1);
    EXPECT_EQ(loader.loaded.size(), 1u);  // one file, one load
}

// A sound system that cannot start reports once and the item stops there: no second message
// for the rest of the item (found by the item fuzzer: "2<sa>A" gave two boxes).
TEST_F(Items, ASoundSystemThatCannotStartIsReportedOnce) {
    // The three texts reach the sound system through different keywords, and the second uses two
    // of them in one item, which is where a repeated message would show.
    for (const char* item : {"2<sa>A ;\n", "2 <sound> \"s\" <sa> ;\n", "2 <streamingaudio> ;\n"}) {
        FakeLoader loader;
        loader.sound_fails = true;
        set_media_loader(&loader);
        write_file("s.wav", "RIFF");
        sim::clear_message_boxes();
        run(std::string("<azk>\n") + item);
        EXPECT_EQ(boxes(), Lines{"Error: Sound Used in item file but no DirectSound device present!"}) << item;
        // The refusal has to come before any file is loaded.
        EXPECT_TRUE(loader.loaded.empty()) << item;
        // The loader ends with this pass of the loop, so the pointer to it is taken back first.
        set_media_loader(nullptr);
    }
}

// Here the sound is the first frame and has no room in front of it, unlike item 1 of the test
// above. The 265 ms lead can only be gained by moving the whole item: 2 + 27 = 29, with the next
// frame 30 ticks later at 59.
TEST_F(Items, SoundLeadOnTheFirstFrame) {
    FakeLoader loader;
    loader.probe_ms = 250.0;
    set_media_loader(&loader);
    media_cache().sound_latency_ms = 15.0;
    write_file("s.wav", "RIFF");
    run("<azk> <d 2> <fd 30>\n+1 <sound> %30 \"s\" / * \"B\" ;\n");
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
    // n = floor(265 / 10 + 1 - 0) = 27: the frame and the offset move by 27.
    EXPECT_EQ(g_built[0].recs, (std::vector<Rec>{{29, kFrameSound, "s"}, {59, kFrameClockOn | kEnd, "B"}}));
    EXPECT_EQ(shell_test::count_line("DQ adjusted by 27 ticks to allow for sound"), 1);
}

// A video's length is rounded down with no tick added, floor(95 / 10) = 9, so the next frame
// starts at 2 + 9 = 11. A sound without a duration gets one tick more than its full length.
TEST_F(Items, VideoWithoutDurationTakesItsLength) {
    FakeLoader loader;
    set_media_loader(&loader);
    write_file("clip.avi", "x");
    run("<azk> <d 0> <fd 30>\n+1 <dv 0,0,0,0> <dvfd 3> \"clip\" / * \"B\" ;\n");
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
    // 95 ms at 10 ms a tick: 9 ticks.
    EXPECT_EQ(g_built[0].recs, (std::vector<Rec>{{2, kFrameDigitalVideo, "clip"}, {11, kFrameClockOn | kEnd, "B"}}));
    EXPECT_EQ(g_built[0].frames[0].media_rect.right, 640);  // four zeros: the whole screen
    EXPECT_EQ(g_built[0].frames[0].dv_frame_duration, 3);
    EXPECT_TRUE(media_cache().digital_video_in_use);
}

TEST_F(Items, MediaNamesAndFolders) {
    FakeLoader loader;
    set_media_loader(&loader);
    std::filesystem::create_directories("other");
    // The names are chosen to collide: pic.bmp and pic.jpg differ only in extension, and pic is a
    // prefix of pict, so a lookup that compared only part of a name would pick the wrong entry.
    write_file("pic.bmp", "b");
    write_file("pic.jpg", "j");
    write_file("pict.bmp", "t");
    write_file("anim.gif", "g");
    write_file("Upper.BMP", "u");
    write_file("other/far.bmp", "f");
    write_file("near.bmp", "n");
    // Four backslashes in this source are two in the item file, which is the RTF way to write a
    // single one.
    run("<azk> <d 0>\n"
        "1 <gr> \"pic\" / <jpg> \"pic\" / G \"pict\" / <gr 0,0,0.5,10> \"anim.gif\" / <gr> \"upper\" /"
        " <gr> \"other\\\\far\" / <gr> \"c:\\\\elsewhere\\\\near\" ;\n");
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
    const std::vector<Frame>& f = g_built[0].frames;
    ASSERT_EQ(f.size(), 7u);
    // Gives an empty name when a frame has no media entry, so a file that was not found shows as a
    // failed comparison instead of a crash.
    auto file = [](const Frame& fr) {
        return fr.media_entry ? std::filesystem::path(fr.media_entry->path).filename().string() : std::string();
    };
    // A name never picks the entry of a name it is a prefix of, nor another kind's extension.
    EXPECT_EQ(file(f[0]), "pic.bmp");
    EXPECT_EQ(file(f[1]), "pic.jpg");
    EXPECT_EQ(file(f[2]), "pict.bmp");
    EXPECT_EQ(file(f[3]), "anim.gif");
    EXPECT_EQ(file(f[4]), "Upper.BMP");  // found without regard to case
    EXPECT_EQ(file(f[5]), "far.bmp");    // backslashes are folders
    EXPECT_EQ(file(f[6]), "near.bmp");   // the file part in the item file's folder
    EXPECT_EQ(f[3].media_rect.left, 0);
    // Each number is judged by itself: 0.5 is half of the 640-pixel width, while the 10 for the
    // bottom edge is taken as pixels.
    EXPECT_EQ(f[3].media_rect.right, 320);  // a fraction of the width
    EXPECT_EQ(f[3].media_rect.bottom, 10);
    EXPECT_EQ(f[0].media_rect.left, -1);    // no rectangle given
    // Seven frames name seven different files, so none of them may be answered from the cache by
    // the entry of another.
    EXPECT_EQ(loader.loaded.size(), 7u);
}

TEST_F(Items, MediaLife) {
    struct Case {
        const char* name;
        const char* first;  // item 1's media keywords
        // Loads expected over the whole file, where items 1 and 5 use the same picture: 1 if its
        // entry lives until item 5, 2 if it was freed and has to be loaded again.
        size_t loads;
    };
    const Case cases[] = {
        {"media life 10 keeps it to item 5", "<gr> <ml 10>", 1},
        {"the default life frees it after item 2", "<gr>", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoader loader;
        set_media_loader(&loader);
        write_file("pic.bmp", "b");
        g_built.clear();
        // Items 2 to 4 use no media and serve only to let the entry age.
        run(std::string("<azk>\n1 ") + c.first + " \"pic\" ;\n2 \"a\" ;\n3 \"b\" ;\n4 \"c\" ;\n5 <gr> \"pic\" ;\n");
        EXPECT_EQ(boxes(), Lines{});
        EXPECT_EQ(g_built.size(), 5u);
        EXPECT_EQ(loader.loaded.size(), c.loads);
        // The cleanup has to run while the loader still exists, as it releases the remaining
        // entries through it. Only after this can releases equal loads and the cache be empty.
        end_job_cleanup();
        EXPECT_EQ(loader.released, int(c.loads));
        EXPECT_TRUE(media_cache().entries.empty());
    }
}

// A cache entry stands for a file together with its pan and volume. The four frames therefore need
// three entries: the first and last are alike and share one, the second differs in pan, and the
// third differs from the second only in volume.
TEST_F(Items, SoundsDifferingInPanShareTheFile) {
    FakeLoader loader;
    set_media_loader(&loader);
    write_file("s.wav", "RIFF");
    run("<azk> <d 0>\n1 <sound 0> \"s\" / <sound 1> \"s\" / <sound 1> <vol -100> \"s\" / <sound 0> \"s\" ;\n");
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
    const std::vector<Frame>& f = g_built[0].frames;
    EXPECT_EQ(loader.loaded.size(), 1u);  // the others duplicate its buffer
    EXPECT_EQ(f[0].media_entry, f[3].media_entry);
    EXPECT_NE(f[0].media_entry, f[1].media_entry);
    EXPECT_NE(f[1].media_entry, f[2].media_entry);
    EXPECT_EQ(f[1].pan, 10000);
    EXPECT_EQ(f[2].volume, -100);
}

TEST_F(Items, AppendedCountersGrowTheBufferAndKeepEarlierTexts) {
    // Each of the 150 texts gets the nine digits of counter 1 added, some 1800 characters in all.
    // The texts are read only once the item is complete, so one left pointing into a buffer that
    // has since been replaced would come out wrong.
    std::string item = "1 <set 1, 123456789> ";
    for (int k = 0; k < 150; ++k) item += "\"f" + std::to_string(k) + "\" <apc 1> / ";
    item += "\"end\" ;";
    run("<azk> <d 0>\n" + item + "\n");
    ASSERT_EQ(g_built.size(), 1u) << ::testing::PrintToString(boxes());
    const std::vector<Rec>& r = g_built[0].recs;
    ASSERT_EQ(r.size(), 151u);
    for (int k = 0; k < 150; ++k) EXPECT_EQ(r[k].text, "f" + std::to_string(k) + "123456789");
    EXPECT_EQ(r[150].text, "end");
}

// ---- Branches through the items ----

TEST_F(Items, BranchesThroughTheItems) {
    // The echoes are the items in the order they ran, so they show the path taken through the
    // file, repeated items included.
    struct Case {
        const char* name;
        const char* items;
        std::vector<double> rts;  // reaction times of the items with a clock-on frame
        Lines echoes;
        Lines boxes;
    };
    // Worked example, the first row: counter 1 starts at 0 and item 2 raises it to 1. Item 3 goes
    // back to item 2 while it is at most 2, so the counter reaches 2 and then 3, where the branch
    // fails and item 4 follows. Eight items run, each with a clock-on, hence eight reaction times.
    const Case cases[] = {
        {"a backward branch through the location table, counted",
         "+1 \"A\" / * \"B\" <set 1, 0> ;\n+2 \"C\" / * \"D\" <inc 1> ;\n+3 \"E\" / * \"F\" <bicle 1, 2, -2> ;\n"
         "+4 \"G\" / * \"H\" ;\n",
         {1, 1, 1, 1, 1, 1, 1, 1},
         {"+1 \"A\" / * \"B\" <set 1, 0> ;", "+2 \"C\" / * \"D\" <inc 1> ;", "+3 \"E\" / * \"F\" <bicle 1, 2, -2> ;",
          "+2 \"C\" / * \"D\" <inc 1> ;", "+3 \"E\" / * \"F\" <bicle 1, 2, -2> ;", "+2 \"C\" / * \"D\" <inc 1> ;",
          "+3 \"E\" / * \"F\" <bicle 1, 2, -2> ;", "+4 \"G\" / * \"H\" ;"},
         {}},
        {"a forward branch to a missing item", "+1 \"A\" / * \"B\" <bu 50> ;\n+2 \"C\" / * \"D\" ;\n", {1},
         {"+1 \"A\" / * \"B\" <bu 50> ;"}, {"Error: ERROR BRANCHING TO ITEM 50, Item Not Found"}},
        {"a call returns to the item after the caller",
         "1 \"A\" <call 10> ;\n2 \"B\" <bu 99> ;\n10 \"C\" <ret> ;\n99 \"D\" ;\n", {},
         {"1 \"A\" <call 10> ;", "10 \"C\" <ret> ;", "2 \"B\" <bu 99> ;", "99 \"D\" ;"}, {}},
        {"branch if correct, correct", "+1 \"A\" / * \"B\" <bic 3> ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n",
         {500, 500}, {"+1 \"A\" / * \"B\" <bic 3> ;", "+3 \"E\" / * \"F\" ;"}, {}},
        {"branch if correct, wrong", "+1 \"A\" / * \"B\" <bic 3> ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n",
         {-500, 500, 500}, {"+1 \"A\" / * \"B\" <bic 3> ;", "+2 \"C\" / * \"D\" ;", "+3 \"E\" / * \"F\" ;"}, {}},
        {"a multiway list: the first condition that holds",
         "+1 \"A\" / * \"B\" <mwb bic 3, biw 4> ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n+4 \"G\" / * \"H\" ;\n",
         {-1, 1}, {"+1 \"A\" / * \"B\" <mwb bic 3, biw 4> ;", "+4 \"G\" / * \"H\" ;"}, {}},
        {"the legacy ? switch", "+1 \"A\" / * \"B\" ?1,3 ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n", {1, 1},
         {"+1 \"A\" / * \"B\" ?1,3 ;", "+3 \"E\" / * \"F\" ;"}, {}},
        {"a nested call", "1 <call 2> ;\n2 <call 3> ;\n3 \"x\" ;\n", {}, {"1 <call 2> ;", "2 <call 3> ;"},
         {"Error: Nested call keywords not allowed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag_clear();
        sim::clear_message_boxes();
        // assign() replaces whatever the case before left unused. A row with fewer times than
        // clock-on items would still run on, but without new response figures.
        g_rts.assign(c.rts.begin(), c.rts.end());
        // Branches need a real run; in a diagnostic one they are passed over.
        run(std::string("<azk> <cr>\n") + c.items, false);
        EXPECT_EQ(echoes(), c.echoes);
        EXPECT_EQ(boxes(), c.boxes);
        if (job().started) end_job_cleanup();
        set_job_state(JOB_STOPPED);
    }
}

TEST_F(Items, DiagnosticRunNeverBranches) {
    run("<azk>\n+1 \"A\" / * \"B\" <bu 3> ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n", true);
    // <bu 3> would skip item 2, so three built items show that the branch was not taken.
    EXPECT_EQ(g_built.size(), 3u);
    EXPECT_EQ(boxes(), Lines{});
}

// ---- Lower-level pieces ----

TEST(ItemNumbers, ReadNumber) {
    struct Case {
        const char* text;
        bool digits;
        int32_t value;
        size_t pos;  // where the cursor is left (the switch is at 0)
    };
    // The cursor ends on the last character read, not behind it: in "X100" that is index 3. With
    // no digits it stays on the switch at 0. Numbers too large for int32 are held at its limits,
    // yet all their digits are still consumed.
    const Case cases[] = {
        {"X100", true, 100, 3}, {"X 100", true, 100, 4}, {"X-5", true, -5, 2}, {"X", false, 0, 0},
        {"X\"a\"", false, 0, 0}, {"X99999999999", true, INT32_MAX, 11}, {"X-99999999999", true, INT32_MIN, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t pos = 0;
        // Starts at a value no row expects, so the row "X" proves that 0 is stored even when there
        // are no digits.
        int32_t v = -7;
        EXPECT_EQ(read_number(c.text, &pos, &v), c.digits);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(pos, c.pos);
    }
    size_t pos = 0;
    int32_t v = 0;
    // The last argument is the base: octal 20 is 2 * 8 = 16.
    EXPECT_TRUE(read_number("&20", &pos, &v, 8));
    EXPECT_EQ(v, 16);
}

TEST(ItemNumbers, MediaFileName) {
    // The extension is added only when the name has none of its own, and formatting is removed
    // before that is decided.
    EXPECT_EQ(media_file_name("pic", ".bmp"), "pic.bmp");
    EXPECT_EQ(media_file_name("pic.gif", ".bmp"), "pic.gif");
    EXPECT_EQ(media_file_name("{\\b pic}", ".jpg"), "pic.jpg");
    // RTF escapes a backslash as \\; a dot in a folder name is no extension.
    EXPECT_EQ(media_file_name("c:\\\\exp.v2\\\\pic", ".bmp"), "c:\\exp.v2\\pic.bmp");
    // The name is cut to 145 characters before the extension is added, so the extension is kept
    // whole.
    EXPECT_EQ(media_file_name(std::string(200, 'a'), ".wav"), std::string(145, 'a') + ".wav");
}

}  // namespace

// Echoes and media names keep the text of a frame without its formatting: code-page bytes as
// bytes, characters outside the code page as UTF-8.
TEST(StripRtfFormatting, Table) {
    struct Case {
        const char* text;
        std::string plain;
    } cases[] = {
        {"{\\b HOUSE}", "HOUSE"},
        {"caf\\'e9", "caf\xe9"},
        {"\\u922 \\u945 \\u955", "\xce\x9a\xce\xb1\xce\xbb"},            // Greek
        {"\\u20320 \\u22909 ", "\xe4\xbd\xa0\xe5\xa5\xbd"},               // CJK
        {"\\u-3913 x", "\xef\x82\xb7x"},                                   // negative: 65536 - N
        {"\\ul word\\ulnone", "word"},                                     // other words dropped
        {"\\u0 a", "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::strip_rtf_formatting(c.text), c.plain) << c.text;
}
