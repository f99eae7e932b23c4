// The simulated network peer.
#include "platform/sim/sim_net.h"

#include <algorithm>
#include <mutex>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace sim {

namespace {

constexpr int kPeerSocket = 7;  // the one stream's handle
constexpr int kConsole = 8;     // the console: never any input

struct Delivery {
    int64_t at_ns;
    std::string bytes;
};

struct NetState {
    std::mutex mutex;  // memory only; never held across a sleep
    bool connected = false;
    int connects = 0;
    int sends = 0;
    int questions = 0;
    size_t unread = 0;               // bytes sent since the peer stopped reading
    std::vector<NetChunk> received;
    std::vector<NetReply> waiting;   // replies tied to questions still to come
    std::vector<Delivery> incoming;  // replies on their way, by delivery time
    std::string delivered;           // arrived, not read yet
    std::vector<std::string> calls;
};

NetState* g_net = nullptr;

NetState& state() { return *g_net; }

std::string code_text(long code) { return std::to_string(code); }

bool fail(long* code, long value) {
    if (code) *code = value;
    return false;
}

// Moves replies that are due into the delivered bytes. The lock is held.
void deliver_locked(NetState& n, int64_t now) {
    std::stable_sort(n.incoming.begin(), n.incoming.end(),
                     [](const Delivery& a, const Delivery& b) { return a.at_ns < b.at_ns; });
    size_t i = 0;
    for (; i < n.incoming.size() && n.incoming[i].at_ns <= now; ++i) n.delivered += n.incoming[i].bytes;
    n.incoming.erase(n.incoming.begin(), n.incoming.begin() + long(i));
}

bool peer_closed(int64_t now) {
    const int64_t at = config().net.close_at_ns;
    return at >= 0 && now >= at;
}

// Counts the questions in a send and schedules the replies that wait for them. Lock held.
void note_questions_locked(NetState& n, const std::string& bytes, int64_t now) {
    static const std::string tag = "\033<ntn>";
    for (size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1)) {
        ++n.questions;
        for (auto it = n.waiting.begin(); it != n.waiting.end();) {
            if (it->after_question == n.questions) {
                n.incoming.push_back({now + it->at_ns, it->bytes});
                it = n.waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The time a lookup takes; false when it runs out first.
bool lookup_in_time() {
    const int64_t bound = int64_t(platform::kLookupTimeoutMs) * 1000000;
    const int64_t cost = config().net.lookup_ns;
    if (cost > 0) platform::sleep_for_ns(std::min(cost, bound));
    return cost <= bound;
}

class SimNet : public platform::Net {
public:
    bool available(long* code) override {
        const long c = config().net.unavailable_code;
        return c == 0 || fail(code, c);
    }

    bool reverse_lookup(uint32_t ipv4, std::string* name) override {
        if (!lookup_in_time()) return false;
        auto& m = config().host_names;
        auto it = m.find(ipv4);
        if (it == m.end()) return false;
        *name = it->second;
        return true;
    }

    bool resolve(const std::string& name, uint32_t* ipv4, long* code) override {
        if (!lookup_in_time()) return fail(code, 10060);
        for (const auto& [address, host] : config().host_names) {
            if (host != name) continue;
            *ipv4 = address;
            return true;
        }
        return fail(code, 11001);
    }

    bool tcp_connect(uint32_t ipv4, uint16_t port, int, platform::Socket* out, long* code) override {
        out->id = -1;
        platform::sleep_for_ns(config().net.connect_ns);
        const NetConfig& c = config().net;
        NetState& n = state();
        std::lock_guard<std::mutex> g(n.mutex);
        ++n.connects;
        std::string call = "connect " + platform::ipv4_text(ipv4) + ":" + std::to_string(port);
        const bool refused = !c.listening || ipv4 != c.ipv4 || port != c.port || n.connects <= c.refuse_first ||
                             n.connected || peer_closed(now_ns());
        if (refused) {
            n.calls.push_back(call + " -> 10061");
            return fail(code, 10061);
        }
        n.calls.push_back(call + " -> ok");
        n.connected = true;
        out->id = kPeerSocket;
        return true;
    }

    bool send(platform::Socket s, const void* data, size_t size, long* code) override {
        const NetConfig& c = config().net;
        NetState& n = state();
        const int64_t now = now_ns();
        std::lock_guard<std::mutex> g(n.mutex);
        std::string call = "send " + std::to_string(size);
        long failure = 0;
        ++n.sends;
        if (s.id != kPeerSocket || !n.connected) failure = 10038;
        else if (c.fail_send == n.sends) failure = c.fail_code;
        else if (c.fail_questions && size >= 6 && std::string(static_cast<const char*>(data), 6) == "\033<ntn>")
            failure = c.fail_code;
        else if (peer_closed(now)) failure = 10054;
        else if (c.stop_reading_at_ns >= 0 && now >= c.stop_reading_at_ns && n.unread + size > c.window_bytes)
            failure = 10035;
        if (failure) {
            n.calls.push_back(call + " -> " + code_text(failure));
            return fail(code, failure);
        }
        n.calls.push_back(call);
        std::string bytes(static_cast<const char*>(data), size);
        if (c.stop_reading_at_ns >= 0 && now >= c.stop_reading_at_ns) n.unread += size;
        note_questions_locked(n, bytes, now);
        n.received.push_back({now, std::move(bytes)});
        return true;
    }

    int readable(platform::Socket s, int timeout_ms, long* code) override {
        const int64_t deadline = now_ns() + int64_t(std::max(timeout_ms, 0)) * 1000000;
        for (;;) {
            int64_t next = -1;
            {
                NetState& n = state();
                std::lock_guard<std::mutex> g(n.mutex);
                const long fail_code =
                    n.questions >= config().net.readable_fail_after ? config().net.readable_fail_code : 0;
                if (s.id == kConsole) {
                    n.calls.push_back("readable console 0");
                    return 0;
                }
                if (s.id != kPeerSocket || !n.connected || fail_code) {
                    n.calls.push_back("readable -> " + code_text(fail_code ? fail_code : 10038));
                    fail(code, fail_code ? fail_code : 10038);
                    return -1;
                }
                const int64_t now = now_ns();
                deliver_locked(n, now);
                if (!n.delivered.empty() || peer_closed(now)) {
                    n.calls.push_back("readable 1");
                    return 1;
                }
                if (now >= deadline) {
                    n.calls.push_back("readable 0");
                    return 0;
                }
                next = deadline;
                if (!n.incoming.empty()) next = std::min(next, n.incoming.front().at_ns);
                const int64_t close_at = config().net.close_at_ns;
                if (close_at >= 0) next = std::min(next, close_at);
            }
            platform::sleep_until(next);
        }
    }

    long recv(platform::Socket s, void* buf, size_t max, long* code) override {
        NetState& n = state();
        std::lock_guard<std::mutex> g(n.mutex);
        const long fail_code = config().net.recv_fail_code;
        if (s.id != kPeerSocket || !n.connected || fail_code) {
            n.calls.push_back("recv -> " + code_text(fail_code ? fail_code : 10038));
            fail(code, fail_code ? fail_code : 10038);
            return -1;
        }
        deliver_locked(n, now_ns());
        const size_t take = std::min(max, n.delivered.size());
        std::copy(n.delivered.begin(), n.delivered.begin() + long(take), static_cast<char*>(buf));
        n.delivered.erase(0, take);
        n.calls.push_back("recv " + std::to_string(take));
        return long(take);
    }

    bool close(platform::Socket* s, long*) override {
        NetState& n = state();
        std::lock_guard<std::mutex> g(n.mutex);
        if (s->id == kPeerSocket) {
            n.connected = false;
            n.calls.push_back("close");
        }
        s->id = -1;
        return true;
    }

    // The simulated machine hosts no monitor program.
    bool tcp_listen(uint32_t, uint16_t, platform::Socket* out, uint16_t*, long* code) override {
        out->id = -1;
        return fail(code, 10047);
    }
    bool accept(platform::Socket, int, platform::Socket* out, uint32_t*, long* code) override {
        out->id = -1;
        return fail(code, 10038);
    }
    platform::Socket console_input() override { return platform::Socket{kConsole}; }
    int wait_any(const platform::Socket*, int, int, long* code) override {
        fail(code, 10038);
        return -2;
    }
};

SimNet g_sim_net;

}  // namespace

std::vector<NetChunk> net_received() {
    std::lock_guard<std::mutex> g(state().mutex);
    return state().received;
}

std::string net_stream() {
    std::string all;
    for (const NetChunk& c : net_received()) all += c.bytes;
    return all;
}

std::vector<std::string> net_messages() {
    std::vector<std::string> out;
    const std::string all = net_stream();
    for (size_t i = 0; i < all.size();) {
        size_t next = all.find('\033', i + 1);
        if (next == std::string::npos) next = all.size();
        out.push_back(all.substr(i, next - i));
        i = next;
    }
    return out;
}

std::vector<std::string> net_calls() {
    std::lock_guard<std::mutex> g(state().mutex);
    return state().calls;
}

int net_connects() {
    std::lock_guard<std::mutex> g(state().mutex);
    return state().connects;
}

bool net_connected() {
    std::lock_guard<std::mutex> g(state().mutex);
    return state().connected;
}

void net_reply_at(int64_t at_ns, const std::string& bytes) {
    std::lock_guard<std::mutex> g(state().mutex);
    state().incoming.push_back({at_ns, bytes});
}

}  // namespace sim

namespace sim::detail {

platform::Net* net_begin(const NetConfig& config) {
    delete g_net;
    g_net = new NetState;
    for (const NetReply& r : config.replies) {
        if (r.after_question > 0) g_net->waiting.push_back(r);
        else g_net->incoming.push_back({r.at_ns, r.bytes});
    }
    return &g_sim_net;
}

void net_end() {
    delete g_net;
    g_net = nullptr;
}

}  // namespace sim::detail
