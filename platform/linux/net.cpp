// Host-name lookups through the resolver, and TCP streams over POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

// The Windows Sockets number of an errno value (the same numbering as BSD's, plus 10000);
// an errno without one is given as it is.
long wsa_code(int e) {
    // Linux numbers its errno values differently from BSD, so adding 10000 would not do:
    // ECONNREFUSED is 111 here but 61 there, and must come out as 10061.
    switch (e) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so this case covers both.
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return e;
    }
}

// The result is false in every case, so a caller can record the error and return in one statement.
// Callers that must close a descriptor first save errno beforehand, because close may overwrite
// it.
bool fail(long* code, int e) {
    if (code) *code = wsa_code(e);
    return false;
}

sockaddr_in address_of(uint32_t ipv4, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ipv4);
    a.sin_port = htons(port);
    return a;
}

// A socket descriptor, non-blocking and close-on-exec.
int new_stream(long* code) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(code, errno);
    return fd;
}

// poll on one descriptor, continued after signals with what is left of the time.
int poll_one(int fd, short events, int timeout_ms, short* revents) {
    pollfd p{fd, events, 0};
    // The end is fixed once, so repeated signals cannot stretch the wait. A zero or negative
    // timeout only checks the present state.
    const int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        // Rounded up to whole milliseconds: with 1,500,000 ns left the poll gets 2, not 1, so it
        // does not give up before the deadline.
        int left = timeout_ms <= 0 ? 0 : int((deadline - monotonic_ns() + 999999) / 1000000);
        // After a late signal the rest can be negative, which poll would take as a wait without
        // end.
        if (left < 0) left = 0;
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) *revents = p.revents;
        return r;
    }
}

// The console's handle, apart from every descriptor number (a socket may be descriptor 0 when
// standard input is closed).
constexpr int kConsoleId = 1 << 30;
int fd_of(Socket s) { return s.id == kConsoleId ? 0 : s.id; }

// A resolver call on a thread of its own, waited for at most kLookupTimeoutMs. A call that runs
// out is left to finish on its own: what it finds then goes nowhere, and its record is freed by
// whichever side lets go last.
// Every field but the lock is written by the lookup thread and read by the waiting one, both
// under the lock (code also by the waiting one, when its wait runs out).
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool found = false;
    std::string name;
    uint32_t ipv4 = 0;
    long code = 0;
};

// The thread and the caller share the record, so either may finish first. The work can outlive the
// caller's frame, so it must capture its inputs by value.
bool bounded_lookup(const std::shared_ptr<Lookup>& job, std::function<void(Lookup&)> work) {
    try {
        std::thread([job, work = std::move(work)] {
            // The resolver fills a private record without the lock. Were the lock held during the
            // call, wait_for could not take it back and return when the time runs out.
            Lookup result;
            work(result);
            std::lock_guard<std::mutex> g(job->mutex);
            job->found = result.found;
            job->name = std::move(result.name);
            job->ipv4 = result.ipv4;
            job->code = result.code;
            job->done = true;
            job->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        job->code = 10055;  // no thread for it: no resources
        return false;
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    // The predicate handles a result that arrived before the wait began, as well as spurious
    // wake-ups.
    if (!job->done_signal.wait_for(lock, std::chrono::milliseconds(kLookupTimeoutMs), [&] { return job->done; })) {
        job->code = 10060;
        return false;
    }
    return job->found;
}

}  // namespace

// Creating a TCP socket and closing it again is the whole test; nothing is sent.
bool LinuxNet::available(long* code) {
    int fd = new_stream(code);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool LinuxNet::reverse_lookup(uint32_t ipv4, std::string* name) {
    auto job = std::make_shared<Lookup>();
    if (!bounded_lookup(job, [ipv4](Lookup& r) {
            sockaddr_in addr = address_of(ipv4, 0);
            char host[NI_MAXHOST];
            // NI_NAMEREQD makes an address without a name a failure; otherwise the numeric address
            // would come back as text and count as found.
            r.found = getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0,
                                  NI_NAMEREQD) == 0;
            if (r.found) r.name = host;
        }))
        return false;
    std::lock_guard<std::mutex> g(job->mutex);
    *name = job->name;
    return true;
}

bool LinuxNet::resolve(const std::string& name, uint32_t* ipv4, long* code) {
    auto job = std::make_shared<Lookup>();
    // The name is copied into the closure because a lookup that ran out of time may still be
    // reading it after the caller's string is gone.
    const bool found = bounded_lookup(job, [name](Lookup& r) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        // Only IPv4 results are requested, which the cast to sockaddr_in below relies on. The
        // first address in the list is the one used.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
        if (rc == 0 && list && list->ai_addr && list->ai_addrlen >= sizeof(sockaddr_in)) {
            r.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
            r.found = true;
        } else {
            r.code = rc == EAI_AGAIN ? 11002 : 11001;  // try again later / host not found
        }
        if (list) freeaddrinfo(list);
    });
    std::lock_guard<std::mutex> g(job->mutex);
    if (!found) {
        if (code) *code = job->code ? job->code : 11001;
        return false;
    }
    *ipv4 = job->ipv4;
    return true;
}

// The socket is non-blocking, so connect normally returns EINPROGRESS and the timeout is applied
// by polling for writability. Until the connection stands, out holds -1.
bool LinuxNet::tcp_connect(uint32_t ipv4, uint16_t port, int timeout_ms, Socket* out, long* code) {
    out->id = -1;
    int fd = new_stream(code);
    if (fd < 0) return false;
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        int e = errno;
        ::close(fd);
        return fail(code, e);
    }
    sockaddr_in a = address_of(ipv4, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            int e = errno;
            ::close(fd);
            return fail(code, e);
        }
        short revents = 0;
        int r = poll_one(fd, POLLOUT, timeout_ms, &revents);
        // This value stands when the poll times out. Otherwise it is replaced by poll's errno or
        // by the socket's own result, where 0 means connected.
        int e = ETIMEDOUT;
        if (r < 0) e = errno;
        if (r > 0) {
            // A failed connection also makes the socket ready, so only SO_ERROR tells success
            // from, say, ECONNREFUSED.
            socklen_t len = sizeof e;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
        }
        if (e != 0) {
            ::close(fd);
            return fail(code, e);
        }
    }
    out->id = fd;
    return true;
}

// True means the kernel took all n bytes. It does not wait for room: a full send buffer ends the
// call with 10035, and bytes already taken stay queued.
bool LinuxNet::send(Socket s, const void* data, size_t n, long* code) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < n) {
        // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE (10058) instead of a
        // SIGPIPE that would end the process.
        ssize_t r = ::send(s.id, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(code, errno);
        sent += size_t(r);
    }
    return true;
}

int LinuxNet::readable(Socket s, int timeout_ms, long* code) {
    short revents = 0;
    int r = poll_one(fd_of(s), POLLIN, timeout_ms, &revents);
    if (r < 0) {
        fail(code, errno);
        return -1;
    }
    if (r == 0) return 0;
    // poll counts a descriptor that is not open as ready, so it is turned into an error here.
    if (revents & POLLNVAL) {
        fail(code, EBADF);
        return -1;
    }
    return 1;  // data, end of stream or an error: recv tells which
}

// Returns the byte count, 0 at end of stream, or -1 with the code set. A socket without data fails
// with 10035 at once, whereas the console's read may block, so wait with readable or wait_any
// first.
long LinuxNet::recv(Socket s, void* buf, size_t max, long* code) {
    for (;;) {
        ssize_t r = s.id == kConsoleId ? ::read(0, buf, max) : ::recv(s.id, buf, max, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            fail(code, errno);
            return -1;
        }
        return long(r);
    }
}

bool LinuxNet::close(Socket* s, long* code) {
    if (!s->is_open()) return true;
    const int fd = s->id;
    // Cleared before closing, so the handle is not used again even if close reports an error;
    // Linux has usually released the descriptor by then.
    s->id = -1;
    // Standard input belongs to the process and stays open.
    if (fd == kConsoleId) return true;
    return ::close(fd) == 0 || fail(code, errno);
}

bool LinuxNet::tcp_listen(uint32_t ipv4, uint16_t port, Socket* out, uint16_t* bound_port, long* code) {
    out->id = -1;
    int fd = new_stream(code);
    if (fd < 0) return false;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address_of(ipv4, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        int e = errno;
        ::close(fd);
        return fail(code, e);
    }
    socklen_t len = sizeof a;
    // For port 0 the kernel picks a free port at bind, and getsockname is how the caller learns
    // which.
    if (bound_port && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) *bound_port = ntohs(a.sin_port);
    out->id = fd;
    return true;
}

bool LinuxNet::accept(Socket listener, int timeout_ms, Socket* out, uint32_t* peer_ipv4, long* code) {
    out->id = -1;
    short revents = 0;
    int r = poll_one(listener.id, POLLIN, timeout_ms, &revents);
    if (r < 0) return fail(code, errno);
    if (r == 0) return fail(code, ETIMEDOUT);
    sockaddr_in a;
    socklen_t len = sizeof a;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are given again.
    int fd = ::accept4(listener.id, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return fail(code, errno);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (peer_ipv4) *peer_ipv4 = ntohl(a.sin_addr.s_addr);
    out->id = fd;
    return true;
}

Socket LinuxNet::console_input() { return Socket{kConsoleId}; }

// Returns the index of a ready socket, -1 on timeout and -2 on error. If sockets 1 and 2 are both
// ready, the answer is 1. A negative timeout waits without limit, unlike in poll_one.
int LinuxNet::wait_any(const Socket* sockets, int n, int timeout_ms, long* code) {
    std::vector<pollfd> fds;
    // Entries keep the order of the sockets, so an index here is the caller's index. poll skips
    // negative descriptors, so an id of -1 is never reported.
    for (int i = 0; i < n; ++i) fds.push_back(pollfd{fd_of(sockets[i]), POLLIN, 0});
    for (;;) {
        int r = ::poll(fds.data(), nfds_t(n), timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            fail(code, errno);
            return -2;
        }
        if (r == 0) return -1;
        for (int i = 0; i < n; ++i)
            if (fds[size_t(i)].revents) return i;
        return -1;
    }
}

}  // namespace platform::linux_backend

namespace platform {

Net* linux_net() {
    // Built on the first call and shared by all callers, who must not delete it.
    static linux_backend::LinuxNet net;
    return &net;
}

}  // namespace platform
