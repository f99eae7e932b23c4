// The file service: its contract on the real disk and through the simulation (which passes
// through to the disk), and the simulation's fault rules and call log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "platform/platform.h"
#include "platform/posix_files.h"
#include "platform/sim/sim.h"

namespace fs = std::filesystem;
using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::FileMode;
using platform::Files;

namespace {

using Scratch = test_support::ScratchFolder;
using test_support::read_file;
using test_support::write_file;

// Writes at the file's current position and returns 0 or an errno value. The length comes from
// size(), so zero bytes inside the text are written too.
int write_text(Files& files, File f, const std::string& text, size_t* written = nullptr) {
    return files.write(f, text.data(), text.size(), written);
}

// ---- The contract, on the disk and through the simulation ----

enum class Backend { Disk, Sim };

// Runs every TEST_P below twice, once per backend, so the two must agree on results, error numbers
// and disk contents. The tests use bare relative names, and several create the same ones, such as
// "dangling", so each test needs a fresh scratch folder as its current folder.
class FileContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Sim) sim::begin();
    }
    void TearDown() override {
        // The Disk runs never begin a simulation, so end must be called only when one is active.
        if (sim::active()) sim::end();
    }
    Files& files() { return GetParam() == Backend::Sim ? platform::files() : platform::disk_files(); }

    Scratch scratch_;
};

// The lambda gives the runs readable suffixes, Disk and Sim, where GoogleTest would otherwise
// number them.
INSTANTIATE_TEST_SUITE_P(Backends, FileContract, ::testing::Values(Backend::Disk, Backend::Sim),
                         [](const auto& p) { return p.param == Backend::Disk ? "Disk" : "Sim"; });

TEST_P(FileContract, EachModeOpensWritesAndReadsAsDocumented) {
    // When open_rc is not 0, write_rc and read_rc are not looked at. One string, after, serves for
    // both the read_at result and the final disk contents, because the 32-byte buffer holds the
    // longest of them whole.
    struct Case {
        FileMode mode;
        bool existing;       // "old data" is there before
        int open_rc;
        int write_rc;        // writing "new" at the start position
        int read_rc;         // read_at 0
        std::string after;   // the file afterwards ("-": none)
    };
    // The writes start at offset 0 except in Append. Update keeps what it does not overwrite, so
    // "new" over "old data" gives "new data". Write and WriteRead empty the file first and leave
    // just "new", while Append gives "old datanew". CreateNew refuses an existing file and leaves
    // it as it was.
    const std::vector<Case> cases = {
        {FileMode::Read, false, ENOENT, 0, 0, "-"},
        {FileMode::Read, true, 0, EBADF, 0, "old data"},
        {FileMode::Update, false, ENOENT, 0, 0, "-"},
        {FileMode::Update, true, 0, 0, 0, "new data"},
        {FileMode::Write, false, 0, 0, EBADF, "new"},
        {FileMode::Write, true, 0, 0, EBADF, "new"},
        {FileMode::WriteRead, true, 0, 0, 0, "new"},
        {FileMode::Append, false, 0, 0, EBADF, "new"},
        {FileMode::Append, true, 0, 0, EBADF, "old datanew"},
        {FileMode::CreateNew, false, 0, 0, 0, "new"},
        {FileMode::CreateNew, true, EEXIST, 0, 0, "old data"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const std::string name = "f" + std::to_string(i);
        if (c.existing) write_file(name, "old data");
        File f;
        ASSERT_EQ(files().open(name, c.mode, &f), c.open_rc);
        if (c.open_rc != 0) {
            EXPECT_FALSE(f.is_open());
        } else {
            EXPECT_EQ(write_text(files(), f, "new"), c.write_rc);
            char buf[32];
            size_t got = 99;
            EXPECT_EQ(files().read_at(f, 0, buf, sizeof buf, &got), c.read_rc);
            if (c.read_rc == 0) {
                EXPECT_EQ(std::string(buf, got), c.after);
            }
            EXPECT_EQ(files().close(&f), 0);
            EXPECT_FALSE(f.is_open());
        }
        // Looked at after the close, and also after a refused open: a Read or Update that failed
        // with ENOENT must not have created the file.
        EXPECT_EQ(fs::exists(name) ? read_file(name) : "-", c.after);
    }
    File f;
    fs::create_directory("folder");
    // POSIX open lets a folder be opened for reading, so the service has to find this out itself
    // and report EISDIR at the open, not at the first read.
    EXPECT_EQ(files().open("folder", FileMode::Read, &f), EISDIR);
    EXPECT_EQ(files().open("folder", FileMode::Update, &f), EISDIR);
}

TEST_P(FileContract, PositionalCallsLeaveThePositionAndReadStopsAtTheEnd) {
    File f;
    ASSERT_EQ(files().open("p", FileMode::WriteRead, &f), 0);
    ASSERT_EQ(write_text(files(), f, "0123456789"), 0);
    // The first write leaves the position at 10. This one changes offsets 2 and 3 to "ab" and must
    // not move it, so "XY" lands at 10 and 11 and the size becomes 12.
    ASSERT_EQ(files().write_at(f, 2, "ab", 2), 0);
    ASSERT_EQ(write_text(files(), f, "XY"), 0);  // still at the end
    uint64_t size = 0;
    ASSERT_EQ(files().size(f, &size), 0);
    EXPECT_EQ(size, 12u);
    char buf[8];
    size_t got = 0;
    // Eight bytes are asked for at offset 8 but only four are left. A short read at the end is a
    // success, and so is the read at 40, wholly past the end, which gives 0 bytes.
    ASSERT_EQ(files().read_at(f, 8, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "89XY");
    ASSERT_EQ(files().read_at(f, 40, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(files().truncate(f, 4), 0);
    ASSERT_EQ(files().sync(f), 0);
    ASSERT_EQ(files().close(&f), 0);
    EXPECT_EQ(read_file("p"), "01ab");
    // The first close already marked the File as closed, so a second one is told EBADF and has
    // nothing left to release.
    EXPECT_EQ(files().close(&f), EBADF);

    // An append-only file writes at its end whatever the offset: refused rather than misplaced.
    ASSERT_EQ(files().open("p", FileMode::Append, &f), 0);
    // Starts at 7 to show that a refused write still sets the count to 0.
    size_t written = 7;
    EXPECT_EQ(files().write_at(f, 0, "zz", 2, &written), EINVAL);
    EXPECT_EQ(written, 0u);
    files().close(&f);
    EXPECT_EQ(read_file("p"), "01ab");
}

TEST_P(FileContract, RenameReplacesAtomicallyOrRefusesATakenName) {
    write_file("a", "A");
    write_file("b", "B");
    // With false as the last argument a taken name is refused and both files stay as they were.
    // Without that argument, as in the rename of "c" to "b" below, the target is replaced.
    EXPECT_EQ(files().rename("a", "b", false), EEXIST);
    EXPECT_EQ(read_file("a"), "A");
    EXPECT_EQ(read_file("b"), "B");
    EXPECT_EQ(files().rename("a", "c", false), 0);
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_EQ(read_file("c"), "A");
    EXPECT_EQ(files().rename("c", "b"), 0);
    EXPECT_EQ(read_file("b"), "A");
    EXPECT_EQ(files().rename("missing", "d"), ENOENT);
    EXPECT_EQ(files().remove("b"), 0);
    EXPECT_EQ(files().remove("b"), ENOENT);
}

TEST_P(FileContract, InfoAndExistsTellWhatIsThere) {
    write_file("plain", "12345");
    ::chmod("plain", 0640);
    fs::create_directory("dir");
    fs::create_symlink("nowhere", "dangling");
    FileInfo st;
    ASSERT_EQ(files().info("plain", &st), 0);
    EXPECT_EQ(st.kind, FileKind::Regular);
    EXPECT_EQ(st.size, 5u);
    // The chmod above sets the mode outright, so the umask of whoever runs the tests has no effect
    // here.
    EXPECT_EQ(st.mode, 0640u);
    // On Linux a new file takes the process's effective group unless its folder has the setgid
    // bit, so the scratch folder must not have it.
    EXPECT_EQ(st.group, int64_t(::getegid()));
    ASSERT_EQ(files().info("dir", &st), 0);
    EXPECT_EQ(st.kind, FileKind::Folder);
    ASSERT_EQ(files().info("/dev/null", &st), 0);
    EXPECT_EQ(st.kind, FileKind::Other);
    // Absence is an answer, not an error: info returns 0 with the kind Missing. That covers a
    // plain missing name, a path that runs through a regular file, and a link whose target is
    // missing, since info follows links.
    for (const char* missing : {"none", "plain/below", "dangling"}) {
        ASSERT_EQ(files().info(missing, &st), 0) << missing;
        EXPECT_EQ(st.kind, FileKind::Missing) << missing;
    }
    // Unlike info, exists looks at the link itself.
    EXPECT_TRUE(files().exists("dangling"));  // something is there: the name is taken
    EXPECT_TRUE(files().exists("dir"));
    EXPECT_FALSE(files().exists("none"));
}

TEST_P(FileContract, SameFileAndLinksAreToldApart) {
    write_file("plain", "x");
    write_file("other", "x");
    fs::create_directory("dir");
    fs::create_symlink("plain", "link");
    fs::create_symlink("dir/../link", "chain");  // relative to the link's folder
    fs::create_symlink("../plain", "dir/up");
    fs::create_symlink("nowhere", "dangling");
    // A link to itself, which follow_links must give up on with ELOOP.
    fs::create_symlink("loop", "loop");
    fs::create_hard_link("plain", "hard");
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Sameness is about the file, not its contents: "other" holds the same byte as "plain" yet
    // differs, while a hard link is the same file. A name that leads to nothing is the same as
    // nothing, not even itself, as the "none" pair shows.
    const Case cases[] = {
        {"plain", "plain", true}, {"plain", "./plain", true}, {"link", "plain", true}, {"chain", "plain", true},
        {"hard", "plain", true},  {"dir/up", "plain", true},  {"plain", "other", false}, {"dangling", "nowhere", false},
        {"none", "none", false},  {"", "plain", false},
    };
    for (const Case& c : cases) EXPECT_EQ(files().same_file(c.a, c.b), c.same) << c.a << " " << c.b;

    std::string to = "stale";
    EXPECT_EQ(files().read_link("chain", &to), 0);
    EXPECT_EQ(to, "dir/../link");
    EXPECT_EQ(files().read_link("plain", &to), EINVAL);
    EXPECT_EQ(files().read_link("none", &to), ENOENT);
    // Longer than the 255 bytes a file name can usually have. No such file is needed, as a link's
    // target is only text, and read_link must return all of it.
    const std::string long_target(300, 'a');
    fs::create_symlink(long_target, "long");
    EXPECT_EQ(files().read_link("long", &to), 0);
    EXPECT_EQ(to, long_target);

    struct Follow {
        const char* path;
        int rc;
        const char* target;
    };
    // A relative target is joined to the folder of the link that holds it, and ".." is kept as
    // written. So "chain" leads to "dir/../link", whose target "plain" is then taken from
    // "dir/..", giving "dir/../plain". A last name that does not exist is still a result:
    // "dangling" gives "nowhere" with 0.
    const Follow follows[] = {
        {"plain", 0, "plain"},      {"chain", 0, "dir/../plain"}, {"dir/up", 0, "dir/../plain"},
        {"dangling", 0, "nowhere"},      {"none", 0, "none"},       {"loop", ELOOP, ""},
    };
    for (const Follow& f : follows) {
        std::string target;
        EXPECT_EQ(platform::follow_links(files(), f.path, &target), f.rc) << f.path;
        if (f.rc == 0) {
            EXPECT_EQ(target, f.target) << f.path;
        }
    }
}

TEST_P(FileContract, CreateFoldersMakesTheMissingOnesWithExactlyTheMode) {
    // A mask of 022 would turn 0775 into 0755 in a bare mkdir, so the check below passes only if
    // the mode is set in spite of the mask. The mask belongs to the whole process and is therefore
    // put back straight after the call.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(files().create_folders("x/y/z", 0775), 0);
    ::umask(old_mask);
    for (const char* d : {"x", "x/y", "x/y/z"}) {
        struct stat st;
        ASSERT_EQ(::stat(d, &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0775u) << d;
    }
    EXPECT_EQ(files().create_folders("x/y/", 0700), 0);  // already there: left as it is
    write_file("x/file", "");
    // A regular file stands where a folder is needed, so nothing can be made below it.
    EXPECT_EQ(files().create_folders("x/file/deeper"), ENOTDIR);
    EXPECT_EQ(files().sync_folder("x/y"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(files().list_folder("x", &names), 0);
    // The order in which a folder lists its names is not fixed. The comparison also shows that "."
    // and ".." are left out.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "y"}));
    EXPECT_EQ(files().list_folder("none", &names), ENOENT);
}

TEST_P(FileContract, ReadFileGivesTheWholeFileOrSaysWhyNot) {
    // The length is given because a string built from the literal alone would stop at the zero
    // byte and hold just "a". The "\r\n" shows that line ends are not converted.
    const std::string bytes("a\0b\r\nc", 6);
    write_file("data", bytes);
    write_file("empty", "");
    fs::create_directory("dir");
    struct Case {
        std::string path;
        uint64_t max;
        int rc;
        std::string bytes;
    };
    // The limit is inclusive: 6 bytes pass with a maximum of 6, and with 5 the answer is EFBIG and
    // no bytes at all, not the first 5. A device such as /dev/null is refused with EINVAL, where
    // read_all below accepts it.
    const std::vector<Case> cases = {
        {"data", UINT64_MAX, 0, bytes},
        {"data", 6, 0, bytes},
        {"data", 5, EFBIG, ""},
        {"empty", UINT64_MAX, 0, ""},
        {"none", UINT64_MAX, ENOENT, ""},
        {"dir", UINT64_MAX, EISDIR, ""},
        {"/dev/null", UINT64_MAX, EINVAL, ""},
    };
    for (const Case& c : cases) {
        // Old contents must be gone even when the read fails, or a caller could take them for the
        // file's.
        std::string out = "stale";
        EXPECT_EQ(platform::read_file(files(), c.path, &out, c.max), c.rc) << c.path << " " << c.max;
        EXPECT_EQ(out, c.bytes) << c.path << " " << c.max;
    }
}

TEST_P(FileContract, ReadAllTakesWhatAnyKindOfFileGives) {
    const std::string big(200000, 'x');  // more than one read
    write_file("big", big);
    write_file("empty", "");
    fs::create_directory("dir");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    // Opening a pipe waits until its other end is opened too, so writing and reading need two
    // threads.
    std::thread writer([] {
        std::ofstream out("fifo", std::ios::binary);  // waits for the reader
        out << "from a pipe\n";
    });
    struct Case {
        const char* path;
        int rc;
        std::string bytes;
    };
    // A pipe or device tells no useful size in advance, so read_all has to read until the end. The
    // 200000-byte file checks that the pieces are joined completely and in order.
    const Case cases[] = {
        {"fifo", 0, "from a pipe\n"}, {"big", 0, big},  {"empty", 0, ""},
        {"/dev/null", 0, ""},          {"none", ENOENT, ""}, {"dir", EISDIR, ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(platform::read_all(files(), c.path, &out), c.rc) << c.path;
        EXPECT_EQ(out, c.bytes) << c.path;
    }
    // The writer can finish only because the "fifo" row above has opened the reading end; joining
    // before the loop would wait forever.
    writer.join();

    // read goes on from where the last one ended.
    File f;
    ASSERT_EQ(files().open("big", FileMode::Read, &f), 0);
    char buf[4];
    size_t got = 0;
    ASSERT_EQ(files().read(f, buf, 3, &got), 0);
    EXPECT_EQ(got, 3u);
    char tail[8];
    // Reads the last two bytes, at 199998, while the position stays at 3. The next read asks for
    // 200000 bytes and so gets the remaining 199997.
    ASSERT_EQ(files().read_at(f, big.size() - 2, tail, sizeof tail, &got), 0);
    EXPECT_EQ(got, 2u);  // read_at leaves the position as it is
    std::string rest(big.size(), '\0');
    ASSERT_EQ(files().read(f, rest.data(), rest.size(), &got), 0);
    EXPECT_EQ(got, big.size() - 3);
    files().close(&f);
}

TEST_P(FileContract, ReplaceFileLeavesTheNewFileWithItsModeAndNoTemporary) {
    write_file("settings", "old");
    ASSERT_EQ(platform::replace_file(files(), "settings", "new text", 0604), 0);
    EXPECT_EQ(read_file("settings"), "new text");
    struct stat st;
    ASSERT_EQ(::stat("settings", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // The new text goes to a file of this name first and is then renamed over the old one, so the
    // rename must have used it up.
    EXPECT_FALSE(fs::exists("settings.tmp"));
    ASSERT_EQ(platform::write_file(files(), "plain", "abc"), 0);
    EXPECT_EQ(read_file("plain"), "abc");
    // A missing folder is reported, not created.
    EXPECT_EQ(platform::replace_file(files(), "nofolder/settings", "x"), ENOENT);
}

TEST_P(FileContract, AbsolutePathStartsFromTheCurrentFolder) {
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(platform::absolute_path(files(), "job1.zil"), cwd + "/job1.zil");
    // The leading "./" is dropped when the current folder is put in front. None of these paths has
    // to exist.
    EXPECT_EQ(platform::absolute_path(files(), "./a/b"), cwd + "/a/b");
    EXPECT_EQ(platform::absolute_path(files(), "/etc/x"), "/etc/x");
    std::string here;
    ASSERT_EQ(files().current_folder(&here), 0);
    EXPECT_EQ(here, cwd);
}

TEST_P(FileContract, TheLockIsExclusiveUntilItsFileIsClosed) {
    File a, b;
    ASSERT_EQ(files().open("lock", FileMode::Append, &a), 0);
    ASSERT_EQ(files().open("lock", FileMode::Read, &b), 0);  // a read-only file can be locked too
    ASSERT_EQ(files().lock(a), 0);
    // Asks the disk service in both runs, so the Sim run also shows that the simulation's lock is
    // a real one on the disk. The two opens conflict although they belong to the same process.
    EXPECT_EQ(platform::disk_files().try_lock(b), EWOULDBLOCK);
    files().close(&a);
    // Would not succeed if closing "a" had left its lock in place, as nothing here unlocks it
    // explicitly.
    EXPECT_EQ(files().lock(b), 0);
    files().close(&b);
}

TEST_P(FileContract, HostNameIsTheMachines) {
    char expected[256] = {};
    // One byte is held back from gethostname because a name that is cut short may come without its
    // end mark; the zeroed buffer then still ends the string.
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    std::string name;
    ASSERT_EQ(files().host_name(&name), 0);
    EXPECT_EQ(name, expected);
}

// ---- The simulation's faults and log ----

class SimFileTest : public ::testing::Test {
protected:
    // Most tests below leave the simulation running, and a failed ASSERT leaves a test early, so
    // it is ended here before the next test begins its own.
    void TearDown() override {
        if (sim::active()) sim::end();
    }

    // Destroyed after TearDown, so the simulation ends while the folder still exists.
    Scratch scratch_;
};

// One fixed sequence of calls, logged as text: the table below fails parts of it.
std::vector<std::string> run_script() {
    Files& files = platform::files();
    File f;
    // Return values are ignored on purpose, as the log records them. A failed open skips
    // everything up to the close, but the rename is still tried.
    if (files.open("out.txt", FileMode::WriteRead, &f) == 0) {
        write_text(files, f, "abcdef");    // 6 bytes
        write_text(files, f, "ghijklmn");  // 8 bytes
        files.sync(f);
        files.write_at(f, 0, "AB", 2);
        files.sync(f);
        files.close(&f);
    }
    files.rename("out.txt", "kept.txt");
    std::vector<std::string> log;
    // A write is logged as bytes asked for, an arrow and bytes written, with "@0" for a positional
    // one. A star marks an error made by a rule: the refused open gives "EACCES*", but the rename
    // after it gives a plain "ENOENT", which came from the disk.
    for (const sim::FileCall& c : sim::file_calls()) log.push_back(sim::file_call_text(c));
    return log;
}

TEST_F(SimFileTest, FaultRulesFailTheCallsTheyName) {
    using sim::FileOp;
    struct Case {
        const char* what;
        // As the rows show, the numbers after the error are the matching calls to let through
        // first, the bytes to let through, and how often to fail, with -1 for no limit. An empty
        // pattern matches any path.
        std::vector<sim::FileFault> faults;
        std::vector<std::string> log;
        std::string on_disk;  // kept.txt, or out.txt when it stayed ("-": neither)
    };
    // In the disk-full row, 6 of the 10 bytes go to the first write, so the second gets 4 of its 8
    // and the later one none. In the row with one write error, the second write is lost whole and
    // "AB" then overwrites the start, leaving "ABcdef".
    const std::vector<Case> cases = {
        {"no fault",
         {},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 8", "sync out.txt", "write out.txt @0 2 -> 2",
          "sync out.txt", "close out.txt", "rename out.txt -> kept.txt"},
         "ABcdefghijklmn"},
        {"disk full after 10 bytes: the crossing write writes its part",
         {{FileOp::Write, "*out.txt", ENOSPC, 0, 10, -1}},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 4 ENOSPC*", "sync out.txt",
          "write out.txt @0 2 -> 0 ENOSPC*", "sync out.txt", "close out.txt", "rename out.txt -> kept.txt"},
         "abcdefghij"},
        {"one write error, then writes go through again",
         {{FileOp::Write, "out.*", EIO, 1, 0, 1}},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 0 EIO*", "sync out.txt",
          "write out.txt @0 2 -> 2", "sync out.txt", "close out.txt", "rename out.txt -> kept.txt"},
         "ABcdef"},
        {"the next sync",
         {{FileOp::Sync, "", EIO, 0, 0, 1}},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 8", "sync out.txt EIO*",
          "write out.txt @0 2 -> 2", "sync out.txt", "close out.txt", "rename out.txt -> kept.txt"},
         "ABcdefghijklmn"},
        {"the second sync, and a rename matched by its new name",
         {{FileOp::Sync, "out.txt", EIO, 1, 0, 1}, {FileOp::Rename, "kept*", EACCES, 0, 0, -1}},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 8", "sync out.txt",
          "write out.txt @0 2 -> 2", "sync out.txt EIO*", "close out.txt", "rename out.txt -> kept.txt EACCES*"},
         "out:ABcdefghijklmn"},
        {"open refused",
         {{FileOp::Open, "", EACCES, 0, 0, -1}},
         {"open out.txt EACCES*", "rename out.txt -> kept.txt ENOENT"},
         "-"},
        {"close reports a write-back failure",
         {{FileOp::Close, "", EIO, 0, 0, -1}},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 8", "sync out.txt", "write out.txt @0 2 -> 2",
          "sync out.txt", "close out.txt EIO*", "rename out.txt -> kept.txt"},
         "ABcdefghijklmn"},
        {"a rule for another path",
         {{FileOp::Write, "*other.txt", ENOSPC, 0, 0, -1}},
         {"open out.txt", "write out.txt 6 -> 6", "write out.txt 8 -> 8", "sync out.txt", "write out.txt @0 2 -> 2",
          "sync out.txt", "close out.txt", "rename out.txt -> kept.txt"},
         "ABcdefghijklmn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Config config;
        config.files.faults = c.faults;
        // Begins anew for each row, so neither rules nor logged calls carry over from the row
        // before.
        sim::begin(config);
        EXPECT_EQ(run_script(), c.log);
        // The "out:" prefix tells a file whose rename failed from one that reached its new name.
        std::string on_disk = fs::exists("kept.txt") ? read_file("kept.txt")
                              : fs::exists("out.txt") ? "out:" + read_file("out.txt")
                                                      : "-";
        EXPECT_EQ(on_disk, c.on_disk);
        sim::end();
        // The rows share one scratch folder, and a leftover file would spoil the "open refused"
        // row, which expects neither name. Removing a name that is not there is no error.
        fs::remove("kept.txt");
        fs::remove("out.txt");
    }
}

TEST_F(SimFileTest, RulesAddedWhileTheWorldRunsAndTheAttemptedBytes) {
    sim::Config config;
    // Makes the log keep the bytes of the writes, which the check of data below needs.
    config.files.keep_data = true;
    sim::begin(config);
    Files& files = platform::files();
    File f;
    ASSERT_EQ(files.open("job1.zil", FileMode::WriteRead, &f), 0);
    ASSERT_EQ(write_text(files, f, "line 1\r\n"), 0);
    // The 3 bytes count from now, not from the start of the file: the 8 already written do not
    // matter, and "lin" still gets through.
    sim::fail_file_writes("*.zil", 3);
    size_t written = 0;
    EXPECT_EQ(write_text(files, f, "line 2\r\n", &written), ENOSPC);
    EXPECT_EQ(written, 3u);
    sim::clear_file_faults();
    // Follows directly on the partial write, because the position moved by the 3 bytes written,
    // not by the 8 attempted.
    EXPECT_EQ(write_text(files, f, "!"), 0);
    files.close(&f);
    EXPECT_EQ(read_file("job1.zil"), "line 1\r\nlin!");
    std::vector<sim::FileCall> calls = sim::file_calls();
    // One open, three writes and one close. Entry 2 is the failed write, and its data holds all 8
    // bytes attempted although only 3 reached the disk.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2].data, "line 2\r\n");
    EXPECT_EQ(calls[2].thread, "main");
    // Virtual time has not moved, since nothing in this test sleeps or waits.
    EXPECT_EQ(calls[2].time_ns, sim::now_ns());

    // Fails one call only, with EIO unless another error is given, so the same rename succeeds
    // when repeated.
    sim::fail_next_file(sim::FileOp::Rename, "job1.zil");
    EXPECT_EQ(files.rename("job1.zil", "saved.zil"), EIO);
    EXPECT_EQ(files.rename("job1.zil", "saved.zil"), 0);
    sim::clear_file_calls();
    EXPECT_TRUE(sim::file_calls().empty());
}

TEST_F(SimFileTest, TheHookSeesTheDiskAsItStandsAfterEachCall) {
    std::vector<std::string> seen;
    sim::Config config;
    config.files.on_call = [&seen](const sim::FileCall& c) {
        std::string what = sim::file_op_name(c.op);
        if (c.op == sim::FileOp::Sync) {
            std::string bytes;
            // Reads through the simulated service from inside the hook. The call is logged but
            // does not run the hook again, which would otherwise see its own calls. It finds "a"
            // and then "ab" because the hook runs after the sync it is told about.
            platform::read_file(platform::files(), c.path, &bytes);  // not shown to the hook again
            what += " " + bytes;
        }
        seen.push_back(what);
    };
    sim::begin(config);
    Files& files = platform::files();
    File f;
    ASSERT_EQ(files.open("spool", FileMode::WriteRead, &f), 0);
    write_text(files, f, "a");
    files.sync(f);
    write_text(files, f, "b");
    files.sync(f);
    files.close(&f);
    EXPECT_EQ(seen, (std::vector<std::string>{"open", "write", "sync a", "write", "sync ab", "close"}));
    EXPECT_GT(sim::file_calls().size(), seen.size());  // the hook's own reads are in the log
}

TEST_F(SimFileTest, AFailedRenameLeavesTheOldFileAndNoTemporary) {
    sim::begin();
    write_file("settings.reg", "old");
    // By the time of the rename the temporary is completely written, so replace_file has to remove
    // it on this failure.
    sim::fail_next_file(sim::FileOp::Rename);
    EXPECT_EQ(platform::replace_file(platform::files(), "settings.reg", "new"), EIO);
    EXPECT_EQ(read_file("settings.reg"), "old");
    EXPECT_FALSE(fs::exists("settings.reg.tmp"));
    // The pattern matches only the temporary. The error must stop replace_file before the rename,
    // or the old file would be replaced by one not known to be on the disk.
    sim::fail_next_file(sim::FileOp::Sync, "*.tmp", EIO);
    EXPECT_EQ(platform::replace_file(platform::files(), "settings.reg", "new"), EIO);
    EXPECT_EQ(read_file("settings.reg"), "old");
    EXPECT_FALSE(fs::exists("settings.reg.tmp"));
}

TEST_F(SimFileTest, ASameFileRuleMatchesEitherNameAndAnswersNo) {
    write_file("a", "x");
    fs::create_symlink("a", "b");
    sim::begin();
    // The rule names the second argument only, and it is used up by the first call. As same_file
    // returns a bool, the injected error can show only as false; the log keeps the EIO.
    sim::fail_next_file(sim::FileOp::SameFile, "b");
    EXPECT_FALSE(platform::files().same_file("a", "b"));
    EXPECT_TRUE(platform::files().same_file("a", "b"));
    std::vector<std::string> log;
    for (const sim::FileCall& c : sim::file_calls()) log.push_back(sim::file_call_text(c));
    EXPECT_EQ(log, (std::vector<std::string>{"same_file a -> b EIO*", "same_file a -> b"}));
}

TEST_F(SimFileTest, HostNameCanBeSetOrFailed) {
    sim::Config config;
    config.files.host_name = "LAB-PC";
    sim::begin(config);
    std::string name;
    ASSERT_EQ(platform::files().host_name(&name), 0);
    EXPECT_EQ(name, "LAB-PC");
    sim::set_host_name("", ENOENT);
    EXPECT_EQ(platform::files().host_name(&name), ENOENT);
    // An empty name with no error ends both the set name and the failure: the machine's real name
    // is given again.
    sim::set_host_name("");
    ASSERT_EQ(platform::files().host_name(&name), 0);
    std::string real;
    ASSERT_EQ(platform::disk_files().host_name(&real), 0);
    EXPECT_EQ(name, real);
}

TEST_F(SimFileTest, ALockHeldByAnotherParticipantIsWaitedForInVirtualTime) {
    sim::begin();
    Files& files = platform::files();
    File mine;
    ASSERT_EQ(files.open("store.lock", FileMode::Append, &mine), 0);
    ASSERT_EQ(files.lock(mine), 0);
    const int64_t start = sim::now_ns();
    // Stays at -1 if the thread never gets the lock.
    int64_t got_at = -1;
    platform::Thread* t = platform::threads().start("writer", [&] {
        File theirs;
        ASSERT_EQ(platform::files().open("store.lock", FileMode::Append, &theirs), 0);
        EXPECT_EQ(platform::files().lock(theirs), 0);
        got_at = sim::now_ns();
        platform::files().close(&theirs);
    });
    // 5.5 ms falls between two of the waiting thread's tries, so the close and a try never meet at
    // the same instant and the result is exactly 6 ms.
    platform::sleep_for_ns(5500000);
    files.close(&mine);
    // The join comes before got_at is read, so the thread has finished writing it.
    ASSERT_TRUE(platform::threads().join_for(t, -1));
    EXPECT_EQ(got_at, start + 6000000);  // its first try after the close
}

TEST_F(SimFileTest, TheWorldsEndRestoresTheDisk) {
    // begin puts the simulation's service in place of this pointer and end must put the same one
    // back. That is why the tests above ask for platform::files() only after begin.
    Files* before = platform::g_services.files;
    EXPECT_EQ(before, &platform::disk_files());
    sim::begin();
    EXPECT_NE(platform::g_services.files, before);
    sim::end();
    EXPECT_EQ(platform::g_services.files, before);
}

}  // namespace
