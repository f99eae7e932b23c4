// The simulated network: one scripted peer that listens for the runner's connection, records
// every send as it arrives and answers on a script, in virtual time.
//
// The peer receives each send whole at the virtual time it is made. Its replies are byte
// strings delivered at a virtual time; delivered bytes wait for recv, which takes at most what
// it is asked for, so replies delivered before a read merge and a long one is split over reads,
// as on a real stream. Faults: refused connects, a peer that closes (sends then fail, recv
// gives 0), a peer that stops reading (sends fail once its window is full), failed sends,
// readability checks and reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace sim {

struct NetReply {
    // 0: delivered at at_ns. k >= 1: delivered at_ns after the k-th naming question ("\033<ntn>")
    // has arrived (never, when it does not come).
    int after_question = 0;
    int64_t at_ns = 0;
    std::string bytes;
};

struct NetConfig {
    bool listening = false;      // a peer listens at ipv4:port (false: every connect is refused)
    uint32_t ipv4 = 0x7F000001;  // 127.0.0.1
    uint16_t port = 27100;
    int refuse_first = 0;        // the first n connects are refused all the same
    int64_t connect_ns = 200000; // virtual time a connect takes
    std::vector<NetReply> replies;
    int64_t close_at_ns = -1;         // the peer closes its end then (-1: never)
    int64_t stop_reading_at_ns = -1;  // the peer stops reading then (-1: never) ...
    size_t window_bytes = 65536;      // ... and sends fail once this much waits unread
    int fail_send = 0;                // the n-th send (from 1) fails with fail_code (0: none)
    long fail_code = 10054;           // reset by the peer
    bool fail_questions = false;      // every send of a naming question fails with fail_code
    long readable_fail_code = 0;      // readability checks fail with it (0: none) ...
    int readable_fail_after = 0;      // ... once this many naming questions have arrived
    long recv_fail_code = 0;          // every read fails with it (0: none)
    long unavailable_code = 0;        // the network cannot be used at all (0: it can)
    // Virtual time a name lookup takes (either way); longer than kLookupTimeoutMs, it runs out
    // and finds nothing, as a resolver that does not answer.
    int64_t lookup_ns = 0;
};

struct NetChunk {
    int64_t time_ns = 0;
    std::string bytes;
};

// Every send the peer got, in order (a failed send is not there).
std::vector<NetChunk> net_received();
// All of it as one stream, and split into messages at each escape character (each with its
// escape).
std::string net_stream();
std::vector<std::string> net_messages();
// Names resolve through Config::host_names too (name to address, the first entry with that
// name).
// The stream calls in order: "connect 127.0.0.1:27100 -> ok" (or "-> 10061"), "send 13",
// "send 8 -> 10054", "readable 0", "readable 1", "recv 9", "recv 0", "close".
std::vector<std::string> net_calls();
// Connects tried so far, and whether a connection stands now.
int net_connects();
bool net_connected();
// Adds a reply while the world runs (a time in the past delivers it now).
void net_reply_at(int64_t at_ns, const std::string& bytes);

}  // namespace sim

namespace sim::detail {

platform::Net* net_begin(const NetConfig& config);
void net_end();

}  // namespace sim::detail
