// One instance of the programs: flock on a lock file, and a unix socket on which the holder
// hears a later start's request to raise its window.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace platform {

namespace {

// The folder of the lock: the user's runtime folder, else the settings file's folder.
std::string lock_folder() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return x;
    std::string settings = default_settings_path();
    const size_t slash = settings.rfind('/');
    return slash == std::string::npos ? std::string(".") : settings.substr(0, slash);
}

bool socket_address(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

class LinuxSingleInstance : public SingleInstance {
public:
    InstanceClaim claim(const std::string& name, std::string* error) override {
        release();
        const std::string folder = lock_folder();
        files().create_folders(folder, 0700);
        const std::string lock_path = folder + "/" + name + ".lock";
        socket_path_ = folder + "/" + name + ".sock";
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) {
            *error = lock_path + ": " + std::strerror(errno);
            return InstanceClaim::Error;
        }
        if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(lock_fd_);
            lock_fd_ = -1;
            if (e != EWOULDBLOCK) {
                *error = lock_path + ": " + std::strerror(e);
                return InstanceClaim::Error;
            }
            ask_holder_to_raise();
            return InstanceClaim::Other;
        }
        listen_for_raises();
        return InstanceClaim::First;
    }

    void release() override {
        if (listen_fd_ >= 0) {
            ::shutdown(listen_fd_, SHUT_RDWR);  // ends the accept
            if (listener_.joinable()) listener_.join();
            ::close(listen_fd_);
            listen_fd_ = -1;
            ::unlink(socket_path_.c_str());
        }
        if (lock_fd_ >= 0) {
            ::close(lock_fd_);  // drops the lock; the file stays, so no one locks a removed name
            lock_fd_ = -1;
        }
    }

    ~LinuxSingleInstance() override { release(); }

private:
    void ask_holder_to_raise() {
        sockaddr_un a;
        if (!socket_address(socket_path_, &a)) return;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const char msg[] = "raise\n";
            ssize_t r = ::write(fd, msg, sizeof msg - 1);
            (void)r;
        }
        ::close(fd);
    }

    // The holder's listener: every connection that says "raise" brings the window up. Without a
    // socket (a path too long, a folder that refuses it) the lock still holds; only the raise
    // is lost.
    void listen_for_raises() {
        sockaddr_un a;
        if (!socket_address(socket_path_, &a)) return;
        ::unlink(socket_path_.c_str());  // left by a holder that died; the lock is ours now
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return;
        }
        listen_fd_ = fd;
        listener_ = std::thread([fd] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;  // shut down
                }
                char buf[16] = {};
                ssize_t n = ::read(c, buf, sizeof buf - 1);
                ::close(c);
                if (n > 0 && std::strncmp(buf, "raise", 5) == 0 && g_services.ui) g_services.ui->raise_window();
            }
        });
    }

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::string socket_path_;
    std::thread listener_;
};

}  // namespace

SingleInstance* linux_single_instance() {
    static LinuxSingleInstance instance;
    return &instance;
}

}  // namespace platform
