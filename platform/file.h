// Files and folders on the machine's disk, and the machine's name.
//
// Contract of every call:
// - A call that can fail returns 0 on success, else an errno value (ENOENT, EACCES, ENOSPC,
//   EIO, ...). errno itself is neither read nor left meaningful: the code returned is the report.
//   Nothing is printed; the caller words the message.
// - Paths are used as given (relative ones from the current folder). Every file is opened
//   close-on-exec, in binary: bytes go to the disk as they are, with no buffering in between,
//   so what a write accepted is with the system when it returns.
// - write and write_at write the whole buffer or fail: interrupted calls and short writes are
//   continued inside. On failure *written (when given) says how many bytes did reach the file,
//   so a caller can cut a half-written record off again (truncate).
// - read and read_at fill the buffer unless the end of the file comes first: *got < n only at
//   the end (for a pipe: once its writer has closed it).
// - sync puts the file's data on disk (fsync). A file of a kind that has nothing to put there
//   (a pipe, a device, a read-only file system) syncs successfully.
// - rename replaces the target atomically when it exists (readers see the old or the new file,
//   never a part); with replace false it fails with EEXIST instead, atomically too.
// - close always releases the handle; its code reports a write-back failure found on closing.
// - Any thread may call; an open file is used by one thread at a time.
//
// The Linux backend makes the POSIX calls. The simulated backend passes every call through to
// the real disk (tests use scratch folders), can fail any write, sync, rename, ... by path
// pattern, and logs each call (platform/sim/sim_file.h). Until a backend is installed, the
// table's files are the real disk's, so code that runs before one is chosen can read files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class FileMode {
    Read,       // an existing file, read only
    Update,     // an existing file, read and write, kept as it is
    Write,      // created, or emptied when it exists; write only
    WriteRead,  // created, or emptied when it exists; read and write
    Append,     // created when missing, kept as it is; every write goes to the end; write only
    CreateNew,  // created; EEXIST when anything exists at the path; read and write
};

// An open file. Copies name the same file; close one of them only.
struct File {
    int id = -1;
    FileMode mode = FileMode::Read;
    bool is_open() const { return id >= 0; }
};

enum class FileKind { Missing, Regular, Folder, Other };

struct FileInfo {
    FileKind kind = FileKind::Missing;
    uint64_t size = 0;   // bytes (regular files)
    unsigned mode = 0;   // permission bits (07777)
    int64_t group = -1;  // owning group id
};

class Files {
public:
    virtual ~Files() = default;

    // Opens path. New files get create_mode (less the process's umask). A folder cannot be
    // opened (EISDIR). *out is closed (id -1) on failure.
    virtual int open(const std::string& path, FileMode mode, File* out, unsigned create_mode = 0666) = 0;
    // Writes at the current position (at the end in Append mode), which moves past the bytes.
    virtual int write(File f, const void* data, size_t n, size_t* written = nullptr) = 0;
    // Writes at offset; the current position stays. EINVAL for an Append file.
    virtual int write_at(File f, uint64_t offset, const void* data, size_t n, size_t* written = nullptr) = 0;
    // Reads up to n bytes at offset; the current position stays.
    virtual int read_at(File f, uint64_t offset, void* data, size_t n, size_t* got) = 0;
    // Reads up to n bytes at the current position, which moves past them (also for a pipe or
    // a device, which have no offsets).
    virtual int read(File f, void* data, size_t n, size_t* got) = 0;
    // The file's size now.
    virtual int size(File f, uint64_t* bytes) = 0;
    // Cuts the file to bytes (or lengthens it with zeros).
    virtual int truncate(File f, uint64_t bytes) = 0;
    virtual int sync(File f) = 0;
    // Sets the permission bits (07777) of an open file.
    virtual int set_mode(File f, unsigned mode) = 0;
    // Gives an open file to a group; EPERM when the caller is not in it.
    virtual int set_group(File f, int64_t group) = 0;
    // Waits for the exclusive advisory lock of the file (flock); closing the file releases it.
    virtual int lock(File f) = 0;
    // Releases the handle (*f is closed afterwards, whatever the code); EBADF when it was not open.
    virtual int close(File* f) = 0;

    // What is at path; a symbolic link is followed (a dangling one is Missing). Only a failure
    // other than "nothing there" returns a code (EACCES, ELOOP, ...).
    virtual int info(const std::string& path, FileInfo* out) = 0;
    // Whether anything is at path, a dangling symbolic link included.
    virtual bool exists(const std::string& path) = 0;
    // Whether a and b name one file (symbolic links followed, hard links included); false
    // when either is missing or cannot be looked at.
    virtual bool same_file(const std::string& a, const std::string& b) = 0;
    // The text of the symbolic link at path, as it stands (not followed further). EINVAL when
    // path is not a link, ENOENT when nothing is there.
    virtual int read_link(const std::string& path, std::string* target) = 0;
    virtual int rename(const std::string& from, const std::string& to, bool replace = true) = 0;
    // Removes a file (not a folder); ENOENT when there is none.
    virtual int remove(const std::string& path) = 0;
    // Creates the folder and any missing folders above it; each one created gets exactly
    // mode. 0 when it already exists as a folder, ENOTDIR when something else is there.
    virtual int create_folders(const std::string& path, unsigned mode = 0777) = 0;
    // Puts a folder's entries on disk (after a rename or a new file in it, for durability).
    virtual int sync_folder(const std::string& path) = 0;
    // Names in a folder, without "." and "..", in no particular order.
    virtual int list_folder(const std::string& path, std::vector<std::string>* names) = 0;
    virtual int current_folder(std::string* path) = 0;
    // Makes path the current folder (where relative paths start from).
    virtual int change_folder(const std::string& path) = 0;

    // The machine's network name as the system knows it (never empty on success).
    virtual int host_name(std::string* name) = 0;
};

// --- Whole-file helpers, made of the calls above (so the simulation's faults apply) ---

// The whole file at path into *bytes. EISDIR for a folder, EINVAL for another kind that is
// not a regular file, EFBIG when it holds more than max_bytes, ENOMEM when memory runs out.
int read_file(Files& files, const std::string& path, std::string* bytes, uint64_t max_bytes = UINT64_MAX);
// Everything path gives, read from its start to its end, whatever kind of file it is (a pipe
// is read until its writer closes it): for a file the user names. EISDIR for a folder.
int read_all(Files& files, const std::string& path, std::string* bytes);
// Creates or empties path, writes bytes, syncs and closes.
int write_file(Files& files, const std::string& path, const std::string& bytes);
// Replaces path by a file holding bytes, atomically: "<path>.tmp" written, synced, renamed
// over path, and the folder synced. The new file has exactly mode and, when group >= 0 and
// the process may give it away, that group. The temporary file is removed when anything
// fails. Two writers of one path must hold a lock between them (they share the temporary).
int replace_file(Files& files, const std::string& path, const std::string& bytes, unsigned mode = 0666,
                 int64_t group = -1);
// The name path leads to: while it is a symbolic link, its target (a relative one taken from
// the link's own folder). The name reached need not exist. ELOOP after 40 links; a name whose
// link cannot be read is taken as it is.
int follow_links(Files& files, const std::string& path, std::string* target);
// path made absolute from the current folder (not resolved); path itself when the current
// folder cannot be read.
std::string absolute_path(Files& files, const std::string& path);

}  // namespace platform
