// Files on POSIX: open/pread/pwrite/fsync/rename and friends, continuing interrupted calls and
// short transfers.
#include "platform/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Write and WriteRead empty an existing file, while CreateNew fails with EEXIST when the name is
// taken.
int open_flags(FileMode mode) {
    switch (mode) {
    case FileMode::Read: return O_RDONLY;
    case FileMode::Update: return O_RDWR;
    case FileMode::Write: return O_WRONLY | O_CREAT | O_TRUNC;
    case FileMode::WriteRead: return O_RDWR | O_CREAT | O_TRUNC;
    case FileMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    case FileMode::CreateNew: return O_RDWR | O_CREAT | O_EXCL;
    }
    // A value outside the enumerators opens read-only, so it can neither create nor truncate a
    // file.
    return O_RDONLY;
}

// Writes all n bytes, at offset when it is >= 0, else at the current position.
int write_all(int fd, int64_t offset, const void* data, size_t n, size_t* written) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int rc = 0;
    while (done < n) {
        // A short transfer goes on where it stopped: with n = 10 and 6 bytes taken, the next call
        // writes 4 bytes at offset + 6. pwrite leaves the file position alone, write moves it.
        ssize_t k = offset >= 0 ? ::pwrite(fd, p + done, n - done, off_t(offset + int64_t(done)))
                                : ::write(fd, p + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            rc = errno;
            break;
        }
        if (k == 0) {  // no progress and no reason given
            rc = EIO;
            break;
        }
        done += size_t(k);
    }
    // Set after a failure too, so the caller learns how much reached the file before the error.
    if (written) *written = done;
    return rc;
}

// fsync's refusals that mean "nothing to put on disk".
bool nothing_to_sync(int e) { return e == EINVAL || e == EROFS; }

// "a/b/" gives "a", "/a" gives "/", and a plain "a" gives "" for the current folder. "/" is its
// own parent, which a caller walking upwards must check for.
std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" is "a/b"
    size_t slash = path.find_last_of('/', end - 1);
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}


// Reads until n bytes are in or the file ends, going on after an interrupted call; step(p, k,
// done) reads at most k bytes into p. *got says how many came.
template <typename Step>
int read_fully(void* data, size_t n, size_t* got, Step step) {
    // Reaching the end of the file is not an error: the result is 0 with *got below n, so a caller
    // that needs all n bytes must compare the two.
    char* p = static_cast<char*>(data);
    size_t done = 0;
    int rc = 0;
    while (done < n) {
        ssize_t k = step(p + done, n - done, done);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            rc = errno;
            break;
        }
        if (k == 0) break;  // the end of the file
        done += size_t(k);
    }
    if (got) *got = done;
    return rc;
}

}  // namespace

int PosixFiles::open(const std::string& path, FileMode mode, File* out, unsigned create_mode) {
    *out = File{};
    int fd;
    do {
        // create_mode counts only when the call creates the file, and the umask still takes bits
        // away. O_CLOEXEC keeps the descriptor from programs started later.
        fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, mode_t(create_mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    // The system lets a folder be opened read-only, so that case is turned into EISDIR here. The
    // code is kept in e because close may change errno.
    int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (e) {
        ::close(fd);
        return e;
    }
    out->id = fd;
    out->mode = mode;
    return 0;
}

int PosixFiles::write(File f, const void* data, size_t n, size_t* written) {
    // The offset -1 selects plain write, which continues at the file position, or at the end for
    // an Append file.
    return write_all(f.id, -1, data, n, written);
}

int PosixFiles::write_at(File f, uint64_t offset, const void* data, size_t n, size_t* written) {
    // The refusals below return before write_all could set the count.
    if (written) *written = 0;
    // pwrite on an append-only file writes at the end whatever the offset: refused instead.
    if (f.mode == FileMode::Append) return EINVAL;
    // A larger offset would turn negative in the cast, and write_all would then write at the
    // current position.
    if (offset > uint64_t(INT64_MAX)) return EINVAL;
    return write_all(f.id, int64_t(offset), data, n, written);
}

int PosixFiles::read_at(File f, uint64_t offset, void* data, size_t n, size_t* got) {
    if (offset > uint64_t(INT64_MAX)) {
        if (got) *got = 0;
        return EINVAL;
    }
    // pread takes its offset from done on each round and leaves the position used by read()
    // unchanged.
    return read_fully(data, n, got, [&](char* p, size_t k, size_t done) {
        return ::pread(f.id, p, k, off_t(offset + done));
    });
}

int PosixFiles::read(File f, void* data, size_t n, size_t* got) {
    return read_fully(data, n, got, [&](char* p, size_t k, size_t) { return ::read(f.id, p, k); });
}

int PosixFiles::size(File f, uint64_t* bytes) {
    struct stat st;
    if (::fstat(f.id, &st) != 0) return errno;
    *bytes = uint64_t(st.st_size);
    return 0;
}

int PosixFiles::truncate(File f, uint64_t bytes) {
    if (bytes > uint64_t(INT64_MAX)) return EINVAL;
    // A size beyond the present end extends the file with zero bytes.
    while (::ftruncate(f.id, off_t(bytes)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int PosixFiles::sync(File f) {
    while (::fsync(f.id) != 0) {
        if (errno == EINTR) continue;
        // A file that cannot be synced, such as a pipe, counts as done; a real write failure such
        // as EIO is returned.
        return nothing_to_sync(errno) ? 0 : errno;
    }
    return 0;
}

int PosixFiles::set_mode(File f, unsigned mode) { return ::fchmod(f.id, mode_t(mode & 07777)) == 0 ? 0 : errno; }

int PosixFiles::set_group(File f, int64_t group) {
    if (group < 0) return EINVAL;
    // An owner of -1 leaves the owner as it is, so only the group changes.
    return ::fchown(f.id, uid_t(-1), gid_t(group)) == 0 ? 0 : errno;
}

int PosixFiles::lock(File f) {
    // flock belongs to the open file, not to the process: opening the same path twice gives two
    // competing locks. A signal during the wait just starts the wait again.
    while (::flock(f.id, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int PosixFiles::try_lock(File f) {
    while (::flock(f.id, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

int PosixFiles::close(File* f) {
    if (!f->is_open()) return EBADF;
    int rc = ::close(f->id) == 0 ? 0 : errno;
    // Cleared even when close failed: the number may already belong to another file, and a second
    // close then gets EBADF instead of closing that one.
    f->id = -1;
    // Linux releases the descriptor even when interrupted; a write-back failure is EIO.
    return rc == EINTR ? 0 : rc;
}

int PosixFiles::info(const std::string& path, FileInfo* out) {
    *out = FileInfo{};
    struct stat st;
    // A missing path is not an error: the result is 0 and *out keeps its defaults, so success
    // alone does not prove that the file exists.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    out->kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
    out->size = uint64_t(st.st_size);
    out->mode = unsigned(st.st_mode & 07777);
    out->group = int64_t(st.st_gid);
    return 0;
}

bool PosixFiles::exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still exists here, while info()
    // treats it as missing.
    return ::lstat(path.c_str(), &st) == 0;
}

bool PosixFiles::same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    // Device and inode together identify a file, so hard links and symbolic links to it compare
    // equal. Two missing paths are not the same file.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int PosixFiles::read_link(const std::string& path, std::string* target) {
    target->clear();
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        // readlink cuts without notice: a 256-byte target fills the first buffer exactly and is
        // read again with 512.
        if (size_t(n) < buf.size()) {  // else it may have been cut: try a larger buffer
            buf.resize(size_t(n));
            *target = buf;
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

int PosixFiles::rename(const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only "not supported" answers go on to the fallback; a taken name returns EEXIST here.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // Both names exist between link and unlink. If the old one cannot be removed, the new one is
    // taken back, so the failed call leaves the file under its old name.
    if (::unlink(from.c_str()) != 0) {
        int e = errno;
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

int PosixFiles::remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Works upwards until a folder exists, then creates downwards: "a/b/c" makes "a", "a/b" and
// "a/b/c" in turn. Folders already there keep their mode.
int PosixFiles::create_folders(const std::string& path, unsigned mode) {
    if (path.empty()) return ENOENT;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::string parent = parent_of(path);
    // Ends the recursion at the top: a relative path runs out of parents, and "/" is its own.
    if (!parent.empty() && parent != path) {
        if (int rc = create_folders(parent, mode)) return rc;
    }
    if (::mkdir(path.c_str(), mode_t(mode & 07777)) != 0) {
        // Another process may have created the folder since the stat above; that is a success as
        // long as it is a folder.
        if (errno != EEXIST) return errno;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    ::chmod(path.c_str(), mode_t(mode & 07777));  // exactly mode, whatever the umask
    return 0;
}

int PosixFiles::sync_folder(const std::string& path) {
    int fd;
    do {
        // Syncing the folder itself puts its entries on disk, which a new or renamed file needs
        // besides its own sync.
        fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int rc = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        rc = nothing_to_sync(errno) ? 0 : errno;
        break;
    }
    ::close(fd);
    return rc;
}

int PosixFiles::list_folder(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    DIR* d = ::opendir(path.empty() ? "." : path.c_str());
    if (!d) return errno;
    int rc = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart. After a failure, the names read so far stay in the list.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            rc = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    ::closedir(d);
    return rc;
}

int PosixFiles::change_folder(const std::string& path) { return ::chdir(path.c_str()) == 0 ? 0 : errno; }

int PosixFiles::current_folder(std::string* path) {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            // Cuts the buffer at the terminator, since getcwd does not return the length.
            buf.resize(std::strlen(buf.c_str()));
            *path = buf;
            return 0;
        }
        if (errno != ERANGE) return errno;
        buf.resize(buf.size() * 2);
    }
}

int PosixFiles::host_name(std::string* name) {
    char buf[256] = {};
    // The last byte of the zeroed buffer is never offered, so the name stays terminated even when
    // cut. "(none)" is what Linux reports while no name is set.
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] && std::strcmp(buf, "(none)") != 0) {
        *name = buf;
        return 0;
    }
    // No name in the kernel: the one the system is configured with.
    std::string text;
    if (read_file(*this, "/etc/hostname", &text, 4096) == 0) {
        // Only the first line counts; without a line break, end is npos and substr keeps the whole
        // text.
        size_t end = text.find_first_of("\r\n");
        text = text.substr(0, end);
        if (!text.empty()) {
            *name = text;
            return 0;
        }
    }
    return ENOENT;
}

}  // namespace platform
