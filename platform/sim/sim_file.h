// The simulated file service: every call goes through to the real disk (tests work in scratch
// folders), unless a fault rule fails it first; every call is logged.
//
// A fault rule names one operation and a path pattern. It is armed once `skip` matching calls
// have gone through; an armed rule fails each matching call with `error` until it has failed
// `times` of them (-1: for ever). A write rule also lets `after_bytes` bytes through once
// armed, counted over every matching write (as a disk fills up): the write that crosses the
// mark really writes the part that fits, then fails, as a real short write followed by ENOSPC
// would. A failed call leaves the disk as it was, except: a failed close still releases the
// handle. Calls of an open file match the path it was opened with; a rename or a same_file
// matches when either name does. Patterns are globs ('*', '?', "[...]"; '*' also matches '/') on the path
// as the caller spelled it, so "*job1.zil" matches "job1.zil" and "/tmp/x/job1.zil".
//
// The calls take no virtual time. A lock held by another open file is waited for in steps of
// one virtual millisecond. Rules and the log belong to the world: begin() takes the rules of
// Config::files, and the calls below change them while it runs.
#pragma once
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class Files;
}

namespace sim {

enum class FileOp {
    Open, Write, Read, Size, Truncate, Sync, SetMode, SetGroup, Lock, Close,
    Info, Exists, SameFile, ReadLink, Rename, Remove, CreateFolder, SyncFolder, ListFolder, CurrentFolder, HostName,
    ChangeFolder,
};
// "open", "write", ..., "create_folder", "host_name".
const char* file_op_name(FileOp op);

struct FileFault {
    FileOp op = FileOp::Write;
    std::string path;          // glob; "" matches every path
    int error = EIO;           // the errno the call returns (Exists and SameFile answer false)
    int skip = 0;              // matching calls that go through before it is armed
    uint64_t after_bytes = 0;  // Write: bytes that still go through once armed
    int times = -1;            // calls it fails; -1: every matching call from then on
};

struct FileCall;

struct FileConfig {
    std::vector<FileFault> faults;
    std::string host_name;     // the machine's name; empty: the real machine's
    int host_name_error = 0;   // host_name fails with this errno
    bool keep_data = false;    // keep the bytes every write was given in its log entry
    // Called after every call, by the calling participant, with its log entry (for looking at
    // the disk or the world as they stand then, e.g. at each sync). File calls the hook makes
    // are logged but not passed to it. Must not block.
    std::function<void(const FileCall&)> on_call;
};

// One call as it was made.
struct FileCall {
    FileOp op = FileOp::Open;
    std::string path;          // as given, or the path the file was opened with
    std::string to;            // rename: the new name; same_file: the second name
    int64_t offset = -1;       // write_at, read_at, truncate; -1: none (write, read)
    uint64_t bytes = 0;        // asked to write or read
    uint64_t done = 0;         // written or read
    int error = 0;             // what the call returned
    bool injected = false;     // the error came from a fault rule
    int64_t time_ns = 0;
    std::string thread;        // the calling participant
    std::string data;          // with keep_data: the bytes a write was given (all of them)
};

// "write job1.zil 40 -> 12 ENOSPC*": op, path (" -> to" for a rename or a same_file), offset ("@n"), bytes
// asked, bytes done, the error's name; '*' marks an injected one.
std::string file_call_text(const FileCall& c);

// --- While the world runs ---

void fail_files(const FileFault& fault);
// Writes to paths matching pattern fail with error once after_bytes more have gone through.
void fail_file_writes(const std::string& pattern, uint64_t after_bytes, int error = ENOSPC);
// The next call of op on a path matching pattern fails with error.
void fail_next_file(FileOp op, const std::string& pattern = "", int error = EIO);
void clear_file_faults();
void set_host_name(const std::string& name, int error = 0);  // "" and 0: the real one again
std::vector<FileCall> file_calls();
void clear_file_calls();

namespace detail {
// The file service of the world being begun, and its end.
platform::Files* file_begin(const FileConfig& config);
void file_end();
}  // namespace detail

}  // namespace sim
