// The whole-file helpers of the file service.
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace platform {

// Sizes the buffer from the reported size, then reads until a short read proves the end. On
// failure *bytes is left empty and its memory released, so the caller gets no partial contents.
int read_file(Files& files, const std::string& path, std::string* bytes, uint64_t max_bytes) {
    bytes->clear();
    File f;
    if (int rc = files.open(path, FileMode::Read, &f)) return rc;
    FileInfo st;
    int rc = files.info(path, &st);
    // Checked before reading, since a pipe or device has no offsets for read_at.
    if (rc == 0 && st.kind != FileKind::Regular) rc = EINVAL;
    uint64_t expected = 0;
    if (rc == 0) rc = files.size(f, &expected);
    if (rc == 0 && expected > max_bytes) rc = EFBIG;
    try {
        if (rc == 0) bytes->resize(size_t(expected));
        // The file may grow while it is read: read on to its end, within max_bytes.
        uint64_t done = 0;
        while (rc == 0) {
            if (done == bytes->size()) {
                // The limit is reached exactly: trying one more byte tells a file of max_bytes
                // from a longer one.
                if (done >= max_bytes) {
                    char probe;
                    size_t got = 0;
                    rc = files.read_at(f, done, &probe, 1, &got);
                    if (rc == 0 && got > 0) rc = EFBIG;
                    break;
                }
                // Grows by at most 64 KiB. An unchanged file below the limit also comes here once;
                // its next read gets 0 bytes and the extra is trimmed.
                uint64_t more = std::min<uint64_t>(max_bytes - done, 65536);
                bytes->resize(size_t(done + more));
            }
            size_t got = 0;
            rc = files.read_at(f, done, bytes->data() + done, bytes->size() - size_t(done), &got);
            done += got;
            if (rc == 0 && done < bytes->size()) {  // the end of the file
                bytes->resize(size_t(done));
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    files.close(&f);
    if (rc != 0) std::string().swap(*bytes);
    return rc;
}

// Reads from the current position and asks for no size, because a pipe has neither offsets nor a
// known length.
int read_all(Files& files, const std::string& path, std::string* bytes) {
    bytes->clear();
    File f;
    if (int rc = files.open(path, FileMode::Read, &f)) return rc;
    int rc = 0;
    try {
        std::string buf(65536, '\0');
        for (;;) {
            size_t got = 0;
            rc = files.read(f, buf.data(), buf.size(), &got);
            bytes->append(buf.data(), got);
            if (rc != 0 || got < buf.size()) break;
        }
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    files.close(&f);
    if (rc != 0) std::string().swap(*bytes);
    return rc;
}

// The first failure is the one returned; a close error counts only after a good write and sync.
// Opening empties path, so a later failure can leave it incomplete.
int write_file(Files& files, const std::string& path, const std::string& bytes) {
    File f;
    if (int rc = files.open(path, FileMode::Write, &f)) return rc;
    int rc = files.write(f, bytes.data(), bytes.size());
    if (rc == 0) rc = files.sync(f);
    int closed = files.close(&f);
    return rc ? rc : closed;
}

namespace {

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

int replace_file(Files& files, const std::string& path, const std::string& bytes, unsigned mode, int64_t group) {
    const std::string tmp = path + ".tmp";
    File f;
    // A newly created temporary is open to its owner only until the group and final mode are set.
    if (int rc = files.open(tmp, FileMode::Write, &f, 0600)) return rc;
    // Not a member of the group: the new file keeps the process's own.
    if (group >= 0) files.set_group(f, group);
    // Set after the group, since a change of group can clear set-id bits on Linux. Setting it
    // explicitly also keeps the umask from reducing it.
    int rc = files.set_mode(f, mode);
    if (rc == 0) rc = files.write(f, bytes.data(), bytes.size());
    if (rc == 0) rc = files.sync(f);
    int closed = files.close(&f);
    if (rc == 0) rc = closed;
    // Renamed only after sync and close succeed, so path does not come to name a half-written
    // file.
    if (rc == 0) rc = files.rename(tmp, path);
    if (rc != 0) {
        files.remove(tmp);
        return rc;
    }
    // path already holds the new bytes here; an error now means only that the rename may not be on
    // disk.
    return files.sync_folder(folder_of(path));
}

int follow_links(Files& files, const std::string& path, std::string* target) {
    std::string p = path;
    // A chain of 39 links is resolved; following a 40th ends in ELOOP, which also stops link
    // cycles.
    for (int hops = 0; hops < 40; ++hops) {
        std::string to;
        if (files.read_link(p, &to) != 0) {  // not a link (or none to be read): the name itself
            *target = p;
            return 0;
        }
        if (to.empty()) return ENOENT;
        // A relative target starts from the link's folder: "/etc/a" pointing to "b/c" becomes
        // "/etc/b/c".
        if (to[0] != '/') {
            size_t slash = p.find_last_of('/');
            if (slash != std::string::npos) to = p.substr(0, slash + 1) + to;
        }
        p = to;
    }
    return ELOOP;
}

std::string absolute_path(Files& files, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd;
    if (files.current_folder(&cwd) != 0 || cwd.empty()) return path;
    if (path.empty() || path == ".") return cwd;
    // Only one leading "./" is dropped: "./x" in "/home" gives "/home/x". Any ".." stays in the
    // result.
    std::string rel = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    return cwd.back() == '/' ? cwd + rel : cwd + "/" + rel;
}

}  // namespace platform
