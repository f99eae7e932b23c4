// The spool file and the results file on disk: item lines, subject blocks and the counter,
// the abort mark, failed saves and full disks. Expected bytes are written out from the format.
#include "runner/language/job_record.h"
#include "runner/output/spool.h"

#include <cstdlib>
#include <filesystem>

#include "runner/base/job_state.h"
#include "tests/runner/output/output_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace output_test;
using runner::ItemResult;
using shell_test::read_file;
using shell_test::write_file;

const char kPlusA[] = "+A";
const char kMinusA[] = "-A";

const char* const kSpool = runner::kSpoolFileName;
const std::string kKept = "job1-20240506-130405.zil";
// The last line of a spool whose data need no keeping.
const std::string kEndMark = "\r\n!  Job ended, nothing in job1.zil is left unsaved\r\n";

// The item just judged: its RT recorded, then its line written as the next item is read.
void azk_item(long item, double rt) {
    runner::job_flags.current_item.store(int(item));
    ItemResult& r = runner::item_result();
    r.rt_recorded = true;
    r.rt = rt;
    runner::spool_write_item_line();
}

// One run: the spool opened, the items' lines, the save.
bool azk_run(const std::vector<std::pair<long, double>>& items, const std::string& subject_id = "S01",
             const std::string& item_path = "exp.rtf") {
    if (!runner::spool_open()) return false;
    for (const auto& [item, rt] : items) azk_item(item, rt);
    return runner::results_save(save_info(item_path, subject_id));
}

TEST_F(OutputTest, AzkRunsAppendSubjectBlocksAndCountThem) {
    start();
    ASSERT_TRUE(azk_run({{1, 523.456}, {2, -612.0}, {3, -4000.0}}));
    const std::string block1 = subject_line(1) + kAzkHeading +
                               "\r\n     1    523.46"
                               "\r\n     2   -612.00"
                               "\r\n     3  -4000.00"
                               "\r\n";
    EXPECT_EQ(read_file("exp.azk"), file_header() + block1);
    // The spool keeps the run after the save, and then says that nothing in it is unsaved.
    EXPECT_EQ(read_file(kSpool), "\r\n     1    523.46\r\n     2   -612.00\r\n     3  -4000.00" + kEndMark);

    ASSERT_TRUE(azk_run({{1, 400.0}}, "S02"));
    ASSERT_TRUE(azk_run({{1, -1.0}, {2, 2.5}}, ""));
    const std::string block2 = subject_line(2, "S02") + kAzkHeading + "\r\n     1    400.00\r\n";
    const std::string block3 = subject_line(3, "") + kAzkHeading + "\r\n     1     -1.00\r\n     2      2.50\r\n";
    EXPECT_EQ(read_file("exp.azk"),
              "\r\nSubjects incorporated to date: 003\r\nData file started on machine LAB-PC\r\n" + block1 + block2 +
                  block3);
    EXPECT_TRUE(sim::message_boxes().empty());
}

TEST_F(OutputTest, SubjectCounterAndEndMark) {
    struct Case {
        const char* name;
        std::string before;   // the results file as found
        std::string after;    // before the new block
        int subject;
        bool counter_line;    // "not 3 digits" is reported
    };
    const std::string machine = "\r\nData file started on machine OLD\r\n";
    const Case cases[] = {
        {"999 wraps to 000", "\r\nSubjects incorporated to date: 999" + machine,
         "\r\nSubjects incorporated to date: 000" + machine, 0, false},
        {"a trailing Ctrl-Z is overwritten", "\r\nSubjects incorporated to date: 041" + machine + "\x1a",
         "\r\nSubjects incorporated to date: 042" + machine, 42, false},
        {"a Ctrl-Z inside the file stays", "\r\nSubjects incorporated to date: 001\x1a" + machine,
         "\r\nSubjects incorporated to date: 002\x1a" + machine, 2, false},
        {"no digit at all: subject 0, nothing changed", "notes\r\n", "notes\r\n", 0, false},
        {"a hand-edited one-digit counter is not overwritten", "\r\nSubjects incorporated to date: 7" + machine,
         "\r\nSubjects incorporated to date: 7" + machine, 8, true},
        {"a long digit run gives subject 0", "\r\nSubjects incorporated to date: 123456789012345678901" + machine,
         "\r\nSubjects incorporated to date: 123456789012345678901" + machine, 0, true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner::diag_clear();
        write_file("exp.azk", c.before);
        ASSERT_TRUE(azk_run({{5, 300.0}}));
        EXPECT_EQ(read_file("exp.azk"), c.after + subject_line(c.subject) + kAzkHeading + "\r\n     5    300.00\r\n");
        EXPECT_EQ(shell_test::count_line("Subject counter of <exp.azk> is not 3 digits, not updated"),
                  c.counter_line ? 1 : 0);
    }
}

TEST_F(OutputTest, ZilRunWritesEveryEventOfEachClockedItem) {
    start();
    runner::job_settings().response_format = runner::kFormatZillion;
    ASSERT_TRUE(runner::spool_open());
    // A zillion job without display flags gets no feedback.
    EXPECT_EQ(runner::job_settings().job_flags, runner::kFlagNoFeedback);
    runner::job_flags.current_item.store(1);
    runner::item_result().clock_started = true;
    runner::spool_write_item_line();
    runner::job_flags.current_item.store(2);
    runner::item_result().clock_started = true;
    runner::item_result().clock_on_ms = 1000.0;
    runner::item_result().events = {{kPlusA, 1523.456}, {kMinusA, 1600.0}};
    runner::spool_write_item_line();
    runner::job_flags.current_item.store(3);  // no clock-on frame: no line
    runner::item_result().events = {{kPlusA, 2000.0}};
    ASSERT_TRUE(runner::results_save(save_info("/tmp/../" + folder_.path().string() + "/words.list.rtf")));
    EXPECT_EQ(read_file("words.list.zil"), file_header() + subject_line(1) +
                                               "\r\nItem 1, No Responses."
                                               "\r\nItem 2"
                                               "\r\n 523.46,+A 600.00,-A"
                                               "\r\n");
}

TEST_F(OutputTest, ZillionDisplayFlagsAreKeptWhenSet) {
    start();
    runner::job_settings().response_format = runner::kFormatZillion;
    runner::job_settings().job_flags = runner::kFlagZillionOneResponse;
    ASSERT_TRUE(runner::spool_open());
    EXPECT_EQ(runner::job_settings().job_flags, runner::kFlagZillionOneResponse);
}

bool recording_saved() { return true; }
bool recording_failed() { return false; }

TEST_F(OutputTest, ItemLines) {
    using runner::kFormatAzk;
    using runner::kFormatZillion;
    struct Case {
        const char* name;
        int format;
        uint32_t flags;
        long item;
        ItemResult result;
        bool (*saver)();
        std::string spool;
        std::vector<std::string> boxes;
    };
    auto rt = [](double v) {
        ItemResult r;
        r.rt_recorded = true;
        r.rt = v;
        return r;
    };
    auto clocked = [] {
        ItemResult r;
        r.clock_started = true;
        return r;
    };
    ItemResult aborted = rt(-4000.0);
    aborted.aborted = true;
    ItemResult unrecorded;
    unrecorded.rt = 523.0;  // a value left in the slot without the recorded mark
    const Case cases[] = {
        {"an RT that truncates to 0 still writes its line", kFormatAzk, 0, 4, rt(0.0), nullptr, "\r\n     4      0.00",
         {}},
        {"an item that recorded nothing writes nothing", kFormatAzk, 0, 4, unrecorded, nullptr, "", {}},
        {"item number 0 writes nothing", kFormatAzk, 0, 0, rt(300.0), nullptr, "", {}},
        {"response contingent: the number before the advance", kFormatAzk, runner::kFlagResponseContingent, 4,
         rt(250.0), nullptr, "\r\n     3    250.00", {}},
        {"the abort mark", kFormatAzk, 0, 9, aborted, nullptr, "\r\n     9  -4000.00 *** ABORTED ***", {}},
        {"a saved recording lets the line through", kFormatAzk, 0, 4, rt(1.0), recording_saved, "\r\n     4      1.00",
         {}},
        {"a recording that failed to save skips the line", kFormatAzk, 0, 4, rt(1.0), recording_failed, "", {}},
        {"zil: an item without a clock writes nothing", kFormatZillion, 0x2, 4, rt(1.0), nullptr, "", {}},
        {"zil: response contingent is refused", kFormatZillion, runner::kFlagResponseContingent, 4, clocked(), nullptr,
         "", {"Error: RC not allowed with Multiple Responses"}},
        {"binary mode writes no line", runner::kFormatBinary, 0, 4, rt(1.0), nullptr, "", {}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_message_boxes();
        runner::reset_job_settings();
        runner::job_settings().response_format = c.format;
        runner::job_settings().job_flags = c.flags;
        runner::results_set_recording_saver(c.saver);
        ASSERT_TRUE(runner::spool_open());
        runner::job_flags.current_item.store(int(c.item));
        runner::item_result() = c.result;
        runner::spool_write_item_line();
        // The result is consumed: a second call (a comment item read next) adds nothing.
        runner::spool_write_item_line();
        runner::spool_close();
        EXPECT_EQ(read_file(kSpool), c.spool);
        EXPECT_EQ(box_texts(), c.boxes);
    }
}

TEST_F(OutputTest, ClockOnTimesCountFromTheFirstWrittenInTheJob) {
    start();
    runner::job_settings().job_flags = runner::kFlagRecordClockOnTime;
    auto item = [](long n, double rt, double display) {
        runner::item_result().clock_on_display_ms = display;
        azk_item(n, rt);
    };
    ASSERT_TRUE(runner::spool_open());
    item(1, 500.0, 5000.0);
    item(2, 600.0, 6234.5);
    ASSERT_TRUE(runner::results_save(save_info("exp.rtf")));
    // A new job takes a new reference.
    ASSERT_TRUE(runner::spool_open());
    item(1, 700.0, 9000.0);
    ASSERT_TRUE(runner::results_save(save_info("exp.rtf")));
    const std::string heading = std::string(kAzkHeading) + "       COT";
    EXPECT_EQ(read_file("exp.azk"), "\r\nSubjects incorporated to date: 002\r\nData file started on machine LAB-PC\r\n" +
                                        subject_line(1) + heading +
                                        "\r\n     1    500.00      0.00"
                                        "\r\n     2    600.00   1234.50"
                                        "\r\n" +
                                        subject_line(2) + heading + "\r\n     1    700.00      0.00\r\n");
}

TEST_F(OutputTest, AbandonWritesTheLastLineAndTheAbortMark) {
    start();
    ASSERT_TRUE(runner::spool_open());
    runner::diag_note("Counter %d has value %d", 3, 7);
    azk_item(1, 523.456);
    runner::job_flags.current_item.store(2);
    runner::item_result().rt_recorded = true;
    runner::item_result().rt = -4000.0;
    runner::item_result().aborted = true;
    runner::diag_clear();
    runner::spool_abandon();
    EXPECT_FALSE(runner::spool_is_open());
    // Its trials were not saved: the next job must not recreate the spool over them.
    EXPECT_EQ(read_file(kKept), "\r\n!  Counter 3 has value 7"
                                "\r\n     1    523.46"
                                "\r\n     2  -4000.00 *** ABORTED ***"
                                "\r\n" + kStars + "\r\nABORTED\r\n" + kStars + "\r\n");
    EXPECT_EQ(runner::diag_lines(),
              std::vector<std::string>{"Unsaved data of job1.zil moved to <" + (folder_.path() / kKept).string() + ">"});
    EXPECT_FALSE(fs::exists(kSpool));
    EXPECT_FALSE(fs::exists("exp.azk"));

    // A job that ended before any item line keeps nothing: the spool stays, marked.
    ASSERT_TRUE(runner::spool_open());
    runner::diag_note("Counter %d has value %d", 3, 8);
    runner::job_flags.current_item.store(0);
    runner::spool_abandon();
    EXPECT_EQ(read_file(kSpool), "\r\n!  Counter 3 has value 8\r\n" + kStars + "\r\nABORTED\r\n" + kStars + "\r\n" +
                                     kEndMark);
    EXPECT_FALSE(fs::exists("job1-20240506-130405-2.zil"));
}

// What the next job does with the spool it finds: one whose data need no keeping ends with the
// mark and is recreated; any other (a run killed before its end) is kept under a name of its own.
TEST_F(OutputTest, NextJobKeepsASpoolWithoutTheEndMark) {
    struct Case {
        const char* name;
        std::string found;
        bool kept;
    };
    const std::string lines = "\r\n     1    523.46\r\n     2   -612.00";
    const Case cases[] = {
        {"ends with the mark", lines + kEndMark, false},
        {"no mark: a killed run", lines, true},
        {"the mark, then more lines", lines + kEndMark + "\r\n     3    100.00", true},
        {"empty", "", false},
        {"shorter than the mark", "\r\n     1", true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(kKept);
        runner::diag_clear();
        write_file(kSpool, c.found);
        ASSERT_TRUE(runner::spool_open());
        runner::spool_close();
        EXPECT_EQ(read_file(kSpool), "");
        EXPECT_EQ(fs::exists(kKept), c.kept);
        if (c.kept) {
            EXPECT_EQ(read_file(kKept), c.found);
        }
    }
}

// The n-th write (from 1) to a file matching pattern fails, writing nothing; every later one
// goes through (the disk has room again once the broken block is taken back out).
void fail_nth_write(const std::string& pattern, int n) {
    sim::fail_files({sim::FileOp::Write, pattern, ENOSPC, n - 1, 0, 1});
}

TEST_F(OutputTest, FailedSaveKeepsTheRunUnderANameOfItsOwn) {
    struct Case {
        const char* name;
        const char* item_path;
        bool previous_subject;       // exp.azk holds a subject saved before
        void (*prepare)();           // makes the save fail
        int failing_write;           // this write to exp.azk fails (0: none)
        // The save's diagnostic lines; "@" stands for the kept file's full name in <>. The
        // line of the failure says where the data are now, not where they were.
        std::vector<std::string> lines;
        std::vector<std::string> boxes;
        const char* kept;            // the name the spool is kept under
    };
    const Case cases[] = {
        {"the results file cannot be opened", "exp.rtf", false, [] { fs::create_directory("exp.azk"); }, 0,
         {"Cannot open ascii output file, data left in @"}, {}, "job1-20240506-130405.zil"},
        {"the item file names no file", "sub/", false, nullptr, 0,
         {"Cannot open ascii output file, data left in @"}, {}, "job1-20240506-130405.zil"},
        {"the results file is on a full disk", "exp.rtf", false,
         [] { fs::create_symlink("/dev/full", "exp.azk"); }, 0,
         {"Write to output file failed, disk full?", "Unsaved data of job1.zil moved to @"},
         {"Error: Write to output file failed, disk full?"}, "job1-20240506-130405.zil"},
        {"the disk fills while the spool is copied", "exp.rtf", true, nullptr, 2,
         {"Disk Full, data is in @"}, {}, "job1-20240506-130405.zil"},
        {"a name already taken gets the next", "exp.rtf", false,
         [] {
             fs::create_directory("exp.azk");
             write_file("job1-20240506-130405.zil", "older");
         },
         0, {"Cannot open ascii output file, data left in @"}, {}, "job1-20240506-130405-2.zil"},
        {"the spool cannot be read back", "exp.rtf", false,
         [] { sim::fail_files({sim::FileOp::Read, "*job1.zil", EIO, 0, 0, -1}); }, 0,
         {"read file failed, data left in @"}, {}, "job1-20240506-130405.zil"},
    };
    start();
    const std::string spool = "\r\n     1    523.46\r\n     2   -612.00";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"exp.azk", "job1-20240506-130405.zil", "job1-20240506-130405-2.zil", kSpool})
            fs::remove_all(f);
        sim::clear_message_boxes();
        std::string previous;
        if (c.previous_subject) {
            ASSERT_TRUE(azk_run({{1, 100.0}}));
            previous = read_file("exp.azk");
        }
        if (c.prepare) c.prepare();
        ASSERT_TRUE(runner::spool_open());
        azk_item(1, 523.456);
        azk_item(2, -612.0);
        if (c.failing_write) fail_nth_write("*exp.azk", c.failing_write);
        runner::diag_clear();
        EXPECT_FALSE(runner::results_save(save_info(c.item_path)));
        sim::clear_file_faults();

        std::vector<std::string> lines = c.lines;
        for (std::string& l : lines) {
            if (size_t at = l.find('@'); at != std::string::npos)
                l.replace(at, 1, "<" + (folder_.path() / c.kept).string() + ">");
        }
        EXPECT_EQ(runner::diag_lines(), lines);
        EXPECT_EQ(box_texts(), c.boxes);
        EXPECT_FALSE(runner::spool_is_open());
        EXPECT_FALSE(fs::exists(kSpool));
        EXPECT_EQ(read_file(c.kept), spool);
        if (c.previous_subject) {
            // Earlier subjects stay, and the counter does not count the run that broke off.
            EXPECT_EQ(read_file("exp.azk"), previous);
        }
        // The next job starts with an empty spool and leaves the kept run alone.
        ASSERT_TRUE(runner::spool_open());
        azk_item(1, 1.0);
        runner::spool_close();
        EXPECT_EQ(read_file(kSpool), "\r\n     1      1.00");
        EXPECT_EQ(read_file(c.kept), spool);
    }
}

// A save that fails at any write leaves the results file byte for byte as it was: the block is
// taken back out, and the subject counter moves only once the block is on disk.
TEST_F(OutputTest, FailedSaveLeavesTheResultsFileAsItWas) {
    struct Case {
        const char* name;
        std::string before;   // the results file as found; empty: none
        int failing_write;    // this write to it fails; 0: its sync fails instead
        const char* line;     // the failure's first diagnostic line
    };
    const std::string one_subject = file_header() + subject_line(1) + kAzkHeading + "\r\n     1    100.00\r\n";
    const char* const kWrite = "Write to output file failed, disk full?";
    // Writes into a file that holds subjects: block header, the spool, the closing line feed,
    // the counter. Into a new file: the file header first.
    const Case cases[] = {
        {"the block header", one_subject, 1, kWrite},
        {"the spool copy", one_subject, 2, "Disk Full, data is in <"},
        {"the closing line feed", one_subject, 3, kWrite},
        {"the counter", one_subject, 4, kWrite},
        {"the sync", one_subject, 0, kWrite},
        {"an end-of-file mark is put back", one_subject + "\x1a", 2, "Disk Full, data is in <"},
        {"a new file: its header", "", 1, kWrite},
        {"a new file: the spool copy", "", 3, "Disk Full, data is in <"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"exp.azk", kKept.c_str(), kSpool}) fs::remove_all(f);
        runner::force_job_state(runner::JOB_RESPONSE);
        if (!c.before.empty()) write_file("exp.azk", c.before);
        ASSERT_TRUE(runner::spool_open());
        azk_item(1, 523.456);
        if (c.failing_write) fail_nth_write("*exp.azk", c.failing_write);
        else sim::fail_files({sim::FileOp::Sync, "", EIO, 0, 0, -1});
        runner::diag_clear();
        EXPECT_FALSE(runner::results_save(save_info("exp.rtf")));
        sim::clear_file_faults();
        ASSERT_FALSE(runner::diag_lines().empty());
        EXPECT_EQ(runner::diag_lines()[0].rfind(c.line, 0), 0u) << runner::diag_lines()[0];
        if (c.before.empty()) {
            EXPECT_FALSE(fs::exists("exp.azk"));
        } else {
            EXPECT_EQ(read_file("exp.azk"), c.before);
        }
        EXPECT_EQ(read_file(kKept), "\r\n     1    523.46");
        // The next run is numbered as if the failed one had never been.
        ASSERT_TRUE(azk_run({{1, 200.0}}));
        const std::string saved = read_file("exp.azk");
        EXPECT_NE(saved.find(subject_line(c.before.empty() ? 1 : 2)), std::string::npos) << saved;
        EXPECT_EQ(saved.find('\x1a'), std::string::npos);
    }
}

// A run whose spool cannot be moved to a name of its own stays in job1.zil, and no job
// recreates the spool over it until it can be moved.
TEST_F(OutputTest, ASpoolThatCannotBeMovedIsNeverRecreated) {
    start();
    fs::create_directory("exp.azk");  // the save fails
    ASSERT_TRUE(runner::spool_open());
    azk_item(1, 523.456);
    sim::fail_files({sim::FileOp::Rename, "job1.zil", EACCES, 0, 0, -1});
    runner::diag_clear();
    EXPECT_FALSE(runner::results_save(save_info("exp.rtf")));
    const std::string cannot_move =
        "job1.zil holds data that was not saved and cannot be renamed: move it away before the next job";
    EXPECT_EQ(runner::diag_lines(),
              (std::vector<std::string>{"Cannot open ascii output file, data left in job1.zil", cannot_move}));
    const std::string spool = "\r\n     1    523.46";
    EXPECT_EQ(read_file(kSpool), spool);

    runner::diag_clear();
    EXPECT_FALSE(runner::spool_open());
    EXPECT_EQ(runner::diag_lines(), (std::vector<std::string>{cannot_move, "Cannot open response file"}));
    EXPECT_EQ(read_file(kSpool), spool);

    sim::clear_file_faults();
    ASSERT_TRUE(runner::spool_open());
    runner::spool_close();
    EXPECT_EQ(read_file(kKept), spool);
    EXPECT_EQ(read_file(kSpool), "");
}

TEST_F(OutputTest, MachineNameIsHostnameElseTheSystemsOwn) {
    struct Case {
        const char* env;     // $HOSTNAME; nullptr: not set
        std::string system;  // the name the system gives
        int error;           // the system's name cannot be read
        std::string name;
    };
    const Case cases[] = {
        {"PC-ENV", "LAB-7", 0, "PC-ENV"},
        {nullptr, "LAB-7", 0, "LAB-7"},
        {"", "LAB-7", 0, "LAB-7"},
        {nullptr, std::string(200, 'h'), 0, std::string(150, 'h')},
        {nullptr, "", ENOENT, "<unidentified>"},
    };
    const char* old = std::getenv("HOSTNAME");
    const std::string saved = old ? old : "";
    start();
    runner::results_fix_machine(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) setenv("HOSTNAME", c.env, 1);
        else unsetenv("HOSTNAME");
        sim::set_host_name(c.system, c.error);
        EXPECT_EQ(runner::machine_name(), c.name);
    }
    if (old) setenv("HOSTNAME", saved.c_str(), 1);
    else unsetenv("HOSTNAME");
}

TEST_F(OutputTest, FullDiskWhileRunningKeepsWhatTheSpoolHas) {
    struct Case {
        const char* name;
        bool dev_full;      // job1.zil is /dev/full
        uint64_t room;      // else: the bytes that still go into it
        const char* kept;   // what the spool holds afterwards (ignored for /dev/full)
    };
    const Case cases[] = {
        {"/dev/full", true, 0, ""},
        // Two lines of 18 bytes, then half of the third.
        {"an injected short write", false, 45, "\r\n     1    100.00\r\n     2    200.00\r\n     3 "},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(kSpool);
        sim::clear_message_boxes();
        runner::force_job_state(runner::JOB_RESPONSE);
        if (c.dev_full) fs::create_symlink("/dev/full", kSpool);
        ASSERT_TRUE(runner::spool_open());
        if (!c.dev_full) sim::fail_file_writes("*job1.zil", c.room);
        for (long item = 1; item <= 4; ++item) azk_item(item, 100.0 * double(item));
        EXPECT_FALSE(runner::spool_flush());
        sim::clear_file_faults();
        // Reported once; the job stops.
        EXPECT_EQ(box_texts(), std::vector<std::string>{"Error: Write to output file failed, disk full?"});
        EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
        runner::spool_close();
        if (!c.dev_full) {
            EXPECT_EQ(read_file(kSpool), c.kept);
        }
    }
}

TEST_F(OutputTest, FlushPutsWhatWasWrittenOnDisk) {
    // The bytes the spool held at each sync.
    std::vector<std::string> synced;
    sim::Config config;
    config.files.on_call = [&synced](const sim::FileCall& c) {
        if (c.op == sim::FileOp::Sync) synced.push_back(read_file(runner::kSpoolFileName));
    };
    start(config);
    ASSERT_TRUE(runner::spool_open());
    EXPECT_TRUE(runner::spool_flush());  // nothing written yet: nothing to sync
    azk_item(1, 100.0);
    EXPECT_TRUE(runner::spool_flush());
    EXPECT_TRUE(runner::spool_flush());
    azk_item(2, 200.0);
    sim::fail_files({sim::FileOp::Sync, "", EIO, 0, 0, -1});
    EXPECT_FALSE(runner::spool_flush());
    EXPECT_FALSE(runner::spool_flush());
    EXPECT_EQ(synced, (std::vector<std::string>{"\r\n     1    100.00", "\r\n     1    100.00\r\n     2    200.00"}));
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Error: Write to output file failed, disk full?"});
}

}  // namespace
