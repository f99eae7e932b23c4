// The lock on a folder's working files on Linux: an exclusive flock on a lock file in the
// folder. The kernel drops the lock when its holder ends, however it ends, so a lock file a
// killed job left behind holds nothing and is taken over by the next job.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/work_lock.h"

namespace platform {

namespace {

std::string lock_path(const std::string& folder) {
    if (folder.empty()) return kWorkLockFileName;
    if (folder.back() == '/') return folder + kWorkLockFileName;
    return folder + "/" + kWorkLockFileName;
}

std::string system_text(const char* what, const std::string& path, int code) {
    return std::string(what) + " <" + path + ">: " + std::strerror(code);
}

// The "PID PROGRAM" line of a held lock file (what could be read of it).
WorkLockHolder read_holder(int fd) {
    WorkLockHolder h;
    char buf[512];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return h;
    buf[n] = '\0';
    char* end = nullptr;
    long long pid = std::strtoll(buf, &end, 10);
    if (end == buf || pid <= 0) return h;
    h.pid = pid;
    std::string rest(end);
    size_t first = rest.find_first_not_of(' ');
    size_t eol = rest.find_first_of("\r\n");
    if (first != std::string::npos && first < eol) h.program = rest.substr(first, eol - first);
    return h;
}

class FlockWorkLock : public WorkLock {
public:
    ~FlockWorkLock() override { release(); }

    int acquire(const std::string& folder, const std::string& program, WorkLockHolder* holder,
                std::string* error) override {
        if (fd_ >= 0) {
            *error = "the working files of <" + path_ + "> are locked by this job already";
            return kWorkLockFailed;
        }
        const std::string path = lock_path(folder);
        // A holder that gives the lock back removes the file; a job that opened the old file
        // just before may then lock a file that no longer has the name. It tries again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) {
                *error = system_text("Cannot open lock file", path, errno);
                return kWorkLockFailed;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int code = errno;
                if (code == EWOULDBLOCK) {
                    *holder = read_holder(fd);
                    close(fd);
                    return kWorkLockHeld;
                }
                close(fd);
                *error = system_text("Cannot lock", path, code);
                return kWorkLockFailed;
            }
            struct stat by_fd{}, by_name{};
            if (fstat(fd, &by_fd) != 0 || stat(path.c_str(), &by_name) != 0 || by_fd.st_dev != by_name.st_dev ||
                by_fd.st_ino != by_name.st_ino) {
                close(fd);
                continue;
            }
            const std::string line = std::to_string(static_cast<long long>(getpid())) + " " + program + "\n";
            // Who holds it, for the message of a job that is refused (the lock holds without it).
            bool told = ftruncate(fd, 0) == 0 && pwrite(fd, line.data(), line.size(), 0) == ssize_t(line.size());
            (void)told;
            fd_ = fd;
            path_ = path;
            return kWorkLockTaken;
        }
        *error = "the lock file <" + path + "> keeps being replaced";
        return kWorkLockFailed;
    }

    void release() override {
        if (fd_ < 0) return;
        // Removed while still locked, so that nobody can lock the old file after us and
        // believe it holds the folder.
        unlink(path_.c_str());
        close(fd_);
        fd_ = -1;
        path_.clear();
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

WorkLock* linux_work_lock() {
    static FlockWorkLock lock;
    return &lock;
}

std::unique_ptr<WorkLock> new_linux_work_lock() { return std::make_unique<FlockWorkLock>(); }

}  // namespace platform
