// Name lookups and TCP streams over IPv4.
//
// Contract of the stream calls:
// - A call that can fail returns false (or -1) and sets *code to a Windows Sockets error
//   number (10061 connection refused, 10060 timed out, 10054 reset by the peer, 10035 would
//   block, ...), so that core::network_error_text words it. Nothing is printed.
// - Sockets are stream sockets in non-blocking mode. No call waits longer than the time it is
//   given, and a send to a peer that has gone never raises a signal.
// - send writes the whole buffer at once or fails: a buffer the system cannot take now (the
//   peer stopped reading) is a failure with 10035, never a wait. Bytes of a failed send may
//   have gone out in part, so a failed stream must not be used for sending again.
// - recv gives at most max bytes: > 0 the bytes, 0 the peer closed its end, -1 an error.
// - Any thread may call; one socket is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A stream (or the console's input, see console_input). Copies name the same socket.
struct Socket {
    int id = -1;
    bool is_open() const { return id >= 0; }
};

// Longest a name lookup may take; a lookup that runs out is a lookup that found nothing (a
// resolver that does not answer must not freeze a window).
inline constexpr int kLookupTimeoutMs = 2000;

class Net {
public:
    virtual ~Net() = default;
    // Whether streams can be made on this machine at all. False with *code when not.
    virtual bool available(long* code) = 0;
    // Reverse lookup of an IPv4 address (host byte order), within kLookupTimeoutMs. False when
    // no name is found in time.
    virtual bool reverse_lookup(uint32_t ipv4, std::string* name) = 0;
    // The IPv4 address (host byte order) of a host name, within kLookupTimeoutMs. False with
    // *code (11001 not found, 10060 no answer in time) when there is none.
    virtual bool resolve(const std::string& name, uint32_t* ipv4, long* code) = 0;

    // The client side: connects to ipv4:port (host byte order) within timeout_ms, with
    // TCP_NODELAY set (Nagle's delay off, so that each message goes out at once).
    virtual bool tcp_connect(uint32_t ipv4, uint16_t port, int timeout_ms, Socket* out, long* code) = 0;
    virtual bool send(Socket s, const void* data, size_t n, long* code) = 0;
    // Whether recv would not wait: 1 yes, 0 no (after up to timeout_ms), -1 error.
    virtual int readable(Socket s, int timeout_ms, long* code) = 0;
    virtual long recv(Socket s, void* buf, size_t max, long* code) = 0;
    // Always releases the socket; false when the system reported a failure on closing.
    virtual bool close(Socket* s, long* code) = 0;

    // The server side (the monitor program): listens on ipv4:port (port 0: a free one, given
    // back in *bound_port) and accepts one connection within timeout_ms (false with code
    // 10060 when none came).
    virtual bool tcp_listen(uint32_t ipv4, uint16_t port, Socket* out, uint16_t* bound_port, long* code) = 0;
    virtual bool accept(Socket listener, int timeout_ms, Socket* out, uint32_t* peer_ipv4, long* code) = 0;
    // The console's input as a socket for readable and recv (recv 0: end of input).
    virtual Socket console_input() = 0;
    // Waits up to timeout_ms until one of n sockets is readable (or closed); the index of the
    // first such, -1 on time-out, -2 on error.
    virtual int wait_any(const Socket* sockets, int n, int timeout_ms, long* code) = 0;
};

// Dotted text "a.b.c.d" of an IPv4 address (host byte order).
std::string ipv4_text(uint32_t ipv4);
// Parses dotted text of four decimal octets 0..255; false for anything else.
bool parse_ipv4(const std::string& text, uint32_t* ipv4);

// The real network of the Linux backend (also for a run on the simulated machine that talks to
// a real monitor).
Net* linux_net();

}  // namespace platform
