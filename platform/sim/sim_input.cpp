// The simulated input devices and digital I/O board.
#include "platform/sim/sim_input.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/sim/scheduler.h"

namespace sim::detail {
// Plays scripted input devices and a digital I/O board, working out each answer from the virtual
// time of the call. A device is a time-sorted list of events shared by the handles open on it;
// each handle keeps its own place in the list and can block in the scheduler until the next event,
// a failure or a wake. The board answers reads from sorted lists of level changes or from output
// latches, and records calls and writes. input_begin() and dio_begin() build both from the world's
// configuration, input_end() drops both, and in between free functions add events and levels or
// read the records.
void sleep_until_ns(int64_t until);
}  // namespace sim::detail

namespace sim {

namespace {

using detail::g_world;
using detail::World;

World& world() {
    if (!g_world) detail::fatal("the simulation is not running");
    return *g_world;
}

// Uses g_world without a check, so it may be called only while a world exists.
int64_t now_relaxed() { return g_world->now.load(std::memory_order_relaxed); }

// Compares times only. With stable_sort and upper_bound this keeps events of equal time in the
// order they were added.
bool event_before(const SimInputEvent& a, const SimInputEvent& b) { return a.at_ns < b.at_ns; }

class SimInputHandle;

// A device of the world: its script and the handles open on it. Only one participant runs at
// a time, so the script needs no lock of its own; waking a waiting reader takes the world's.
struct DeviceState {
    SimDevice def;
    std::string unique;  // its instance name in the listing
    // Not owned: a handle enters itself when constructed and removes itself when destroyed.
    std::vector<SimInputHandle*> handles;
};

struct InputWorld {
    InputConfig config;
    // Shared with the open handles, so a handle kept past input_end() still has its device state.
    std::vector<std::shared_ptr<DeviceState>> devices;
    std::vector<std::string> log;  // "open <name>", "close <name>"
};

std::unique_ptr<InputWorld> g_input;

InputWorld& input_world() {
    if (!g_input) detail::fatal("the simulation is not running");
    return *g_input;
}

// One opening of a device. It has two separate positions in the script, next_ for read_event() and
// wait() and applied_ for read_state(), and moving one leaves the other alone.
class SimInputHandle : public platform::InputDevice {
public:
    explicit SimInputHandle(std::shared_ptr<DeviceState> d) : d_(std::move(d)) {
        d_->handles.push_back(this);
        if (g_input) g_input->log.push_back("open " + d_->unique);
        // applied_ stays at 0, unlike next_ below: the first read_state() replays the past too, so
        // a button pressed before the opening and still held reads as down.
        levels_.assign(d_->def.buttons.size(), false);
        // Events that came before the device was opened are not buffered.
        const int64_t now = now_relaxed();
        while (next_ < d_->def.events.size() && d_->def.events[next_].at_ns < now) ++next_;
    }
    ~SimInputHandle() override {
        // A thread still waiting on the device would read freed memory when it wakes.
        if (waiter_) detail::fatal("simulated input device <" + d_->unique + "> released while a thread waits on it");
        // After input_end() there is no log left to write to, and the handle then closes without
        // an entry.
        if (g_input) g_input->log.push_back("close " + d_->unique);
        auto& h = d_->handles;
        h.erase(std::remove(h.begin(), h.end(), this), h.end());
    }

    const std::vector<std::string>& buttons() override { return d_->def.buttons; }
    bool polled() override { return d_->def.polled; }

    int read_state(uint8_t* state, int n) override {
        // The read itself takes virtual time. The clock is read again afterwards, so the state
        // returned is the one at the end of the read.
        if (d_->def.read_cost_ns > 0) detail::sleep_until_ns(now_relaxed() + d_->def.read_cost_ns);
        const int64_t now = now_relaxed();
        if (failing(now)) return kReadError;
        const auto& ev = d_->def.events;
        // Applies the events up to and including now. With a press at 10 and a release at 30, a
        // read at 20 gives 0x80 and one at 40 gives 0; if the first read comes at 40, the press is
        // never seen.
        while (applied_ < ev.size() && ev[applied_].at_ns <= now) {
            const SimInputEvent& e = ev[applied_++];
            // An event whose button number lies outside the device's list is passed over without
            // effect.
            if (e.button >= 0 && size_t(e.button) < levels_.size()) levels_[size_t(e.button)] = e.pressed;
        }
        // Entries beyond the device's buttons are set to 0, so the caller's whole array is defined
        // after success.
        for (int i = 0; i < n; ++i) state[i] = (size_t(i) < levels_.size() && levels_[size_t(i)]) ? 0x80 : 0;
        return 0;
    }

    platform::InputRead read_event(platform::InputEvent* out, int* error) override {
        const int64_t now = now_relaxed();
        // Tested before the script, so events still unread when the failure begins are not
        // delivered.
        if (failing(now)) {
            *error = kReadError;
            return platform::InputRead::Error;
        }
        const auto& ev = d_->def.events;
        // An event due exactly now is delivered; only later ones are held back.
        if (next_ >= ev.size() || ev[next_].at_ns > now) return platform::InputRead::None;
        const SimInputEvent& e = ev[next_++];
        out->button = e.button;
        out->pressed = e.pressed;
        // The scripted time, not the time of this read, so a late reader still gets the exact
        // moment.
        out->time_ns = e.at_ns;
        return platform::InputRead::Event;
    }

    platform::InputWait wait(int* error) override {
        World& w = world();
        detail::Participant* me = detail::self();
        if (!me) detail::fatal("device wait from a thread the simulation does not know");
        // A wake() that came before the wait is used up here and returns at once; without this
        // test the reader would block although it had been signalled.
        if (wake_.signalled) {
            wake_.signalled = false;
            return platform::InputWait::Woken;
        }
        const int64_t now = now_relaxed();
        if (failing(now)) {
            *error = kReadError;
            return platform::InputWait::Error;
        }
        int64_t next = next_event_ns();
        // The start of a failure ends the wait like an event does. With the next event at 50 and
        // failure from 30, a wait begun at 10 wakes at 30 and returns Error.
        if (d_->def.fail_from_ns >= 0) next = std::min(next, d_->def.fail_from_ns);
        if (next <= now) return platform::InputWait::Ready;
        // From here the world's mutex is held: the wait fields are set under it, and event_added()
        // reads and changes them under it.
        std::unique_lock<std::mutex> lk(w.mutex);
        me->state = detail::State::WaitEvent;
        me->event = &wake_;
        me->wake = next;
        // Lets event_added() bring the deadline forward, and lets the destructor notice a reader
        // that is still blocked.
        waiter_ = me;
        detail::block(lk, me);
        waiter_ = nullptr;
        // A set result means that wake() ended the wait; otherwise the deadline was reached, which
        // is either an event or the start of the failure.
        if (me->result) return platform::InputWait::Woken;
        if (failing(now_relaxed())) {
            *error = kReadError;
            return platform::InputWait::Error;
        }
        return platform::InputWait::Ready;
    }

    void wake() override { wake_.signal(); }

    std::string error_text(int code) override { return "simulated device error " + std::to_string(code); }
    const char* time_source() override { return "simulated"; }

    // A new event at at_ns: a reader waiting for a later one wakes at at_ns instead.
    void event_added(int64_t at_ns) {
        World& w = world();
        std::unique_lock<std::mutex> lk(w.mutex);
        // Only a reader still blocked on this handle's own event, with a later deadline, is
        // changed. A new event after that deadline alters nothing.
        if (waiter_ && waiter_->state == detail::State::WaitEvent && waiter_->event == &wake_ && waiter_->wake > at_ns) {
            waiter_->wake = at_ns;
            detail::invalidate_horizon();
        }
    }

    // The script grew at index i (inserted before the later events).
    void inserted_at(size_t i) {
        // The positions are indexes, so an insertion in front of one must move it by one to stay
        // on the same event: with next_ 3 and an insertion at 1 it becomes 4. At i equal to next_
        // it stays, and the new event is the next to be read.
        if (i < next_) ++next_;
        if (i < applied_) ++applied_;
    }

private:
    static constexpr int kReadError = 5;

    // A negative fail_from_ns means the device does not fail. Otherwise it fails from that time
    // on, that instant included, and does not recover.
    bool failing(int64_t now) const { return d_->def.fail_from_ns >= 0 && now >= d_->def.fail_from_ns; }
    int64_t next_event_ns() const {
        const auto& ev = d_->def.events;
        // With the script used up, a wait has no event to end it, only a failure, a wake() or an
        // event added later.
        return next_ < ev.size() ? ev[next_].at_ns : detail::kNever;
    }

    std::shared_ptr<DeviceState> d_;
    size_t next_ = 0;     // next event to read (event-driven)
    size_t applied_ = 0;  // events applied to levels_ (polled)
    std::vector<bool> levels_;
    platform::Event wake_;
    detail::Participant* waiter_ = nullptr;
};

class SimInput : public platform::Input {
public:
    // Events carry the scripted times exactly.
    std::string time_source() override { return "simulated"; }
    bool enumerate(std::vector<platform::InputDeviceInfo>* out, std::string* error) override {
        InputWorld& iw = input_world();
        // Cleared before the failure test, so a failed enumeration leaves an empty list.
        out->clear();
        if (iw.config.enumerate_fails) {
            *error = "simulated enumeration failure";
            return false;
        }
        for (auto& d : iw.devices) out->push_back({d->unique, d->def.polled});
        return true;
    }
    std::unique_ptr<platform::InputDevice> open(const std::string& name, std::string* error) override {
        for (auto& d : input_world().devices) {
            // Compares with the unique name that enumerate() lists, which may differ from the name
            // in the configuration when devices share one.
            if (d->unique != name) continue;
            if (d->def.fail_open) {
                *error = "simulated open failure";
                return nullptr;
            }
            return std::make_unique<SimInputHandle>(d);
        }
        *error = "no such device";
        return nullptr;
    }
};

// ---- The board ----

struct Port8255 {
    // Port C has a direction for each half, so its lower and upper four bits can differ. All ports
    // start as outputs with their latches at 0.
    bool in_a = false, in_b = false, in_cl = false, in_ch = false;
    uint8_t latch_a = 0, latch_b = 0, latch_c = 0;
};

class SimDio;
class SimInput;
std::unique_ptr<SimInput> g_sim_input;
std::unique_ptr<SimDio> g_sim_dio;
// A node stores this number when opened, which tells its own board from the board of a later
// world.
uint64_t g_dio_world = 0;  // counts the worlds begun

// A trigger box on a node: writes logged as "node <path> <code>".
class SimNode : public platform::DioNode {
public:
    SimNode(SimDio* dio, uint64_t world, platform::DioNodeKind kind, std::string node)
        : dio_(dio), world_(world), kind_(kind), node_(std::move(node)) {}
    ~SimNode() override;
    int write(uint8_t code, int64_t* when_ns) override;
    int read(uint8_t* value) override;
    std::string error_text(int code) override { return "simulated node error " + std::to_string(code); }

private:
    // Checked by each member that uses dio_, since that pointer dangles once the node's world has
    // ended.
    bool alive() const;
    SimDio* dio_;
    uint64_t world_;  // the world it was opened in
    platform::DioNodeKind kind_;
    std::string node_;
    // Each open node has its own position, so two nodes opened on the same box both read the input
    // from its first byte.
    size_t next_byte_ = 0;
};

class SimDio : public platform::Dio {
public:
    explicit SimDio(const DioConfig& c) : config_(c) {
        // The lookups stop at the first entry later than now, so the lists must be in time order.
        // The sort is stable: of two levels with the same time, the one configured later takes
        // effect.
        std::stable_sort(config_.levels.begin(), config_.levels.end(),
                         [](const PortLevel& a, const PortLevel& b) { return a.at_ns < b.at_ns; });
        std::stable_sort(config_.gameport_levels.begin(), config_.gameport_levels.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::stable_sort(config_.node_input.begin(), config_.node_input.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    std::unique_ptr<platform::DioNode> open_node(platform::DioNodeKind kind, const std::string& node,
                                                 std::string* error) override {
        // Logged before the search, so an attempt on an unknown node shows up in the record too.
        log("node_open %s", node.c_str());
        // Both name and kind must match; a known node asked for as another kind is refused.
        for (const platform::DioNodeEntry& e : config_.nodes)
            if (e.node == node && e.kind == kind) {
                ++nodes_open_;
                return std::make_unique<SimNode>(this, g_dio_world, kind, node);
            }
        *error = node + ": No such file or directory";
        return nullptr;
    }
    std::vector<platform::DioNodeEntry> list_nodes() override { return config_.nodes; }
    bool direct_io_available() override { return config_.port_access; }
    std::vector<platform::PciIoDevice> pci_io4_devices() override { return config_.pci; }
    int pci_io_base(const std::string& slot) override {
        for (const platform::PciIoDevice& d : config_.pci)
            if (d.slot == slot) return d.base;
        return -1;
    }
    bool board_name(int board, std::string* name) override {
        if (board < 0 || size_t(board) >= config_.board_names.size()) return false;
        *name = config_.board_names[size_t(board)];
        return true;
    }

    int ports_open(int base) override {
        log("ports_open 0x%x", base);
        if (!config_.port_access) return config_.port_error;
        base_ = base;
        ports_ = true;
        return 0;
    }
    void ports_close() override {
        // Only a close that ends an open state is logged, so a repeated close adds no second
        // entry.
        if (ports_) log("ports_close");
        ports_ = false;
    }
    void port_out(int port, uint8_t value) override {
        const int off = offset(port);
        log("out 0x%x %d", port, value);
        if (off == 3) {
            // Bit 7 makes a control byte set the modes: the directions are taken from it and all
            // latches go to 0. 0x80 makes every port an output, 0x9B every port an input. A byte
            // without bit 7 is logged and changes nothing here.
            if (value & 0x80) {
                p_.in_a = value & 0x10;
                p_.in_b = value & 0x02;
                p_.in_ch = value & 0x08;
                p_.in_cl = value & 0x01;
                p_.latch_a = p_.latch_b = p_.latch_c = 0;
            }
            // Control bytes return before writes_, which therefore holds writes to the data ports
            // only.
            return;
        }
        if (off == 0) p_.latch_a = value;
        if (off == 1) p_.latch_b = value;
        if (off == 2) p_.latch_c = value;
        writes_.push_back({now_relaxed(), off, value});
    }
    uint8_t port_in(int port) override {
        const int off = offset(port);
        if (config_.log_reads) log("in 0x%x", port);
        return read_port(off);
    }
    std::string port_error_text(int code) override { return "simulated port error " + std::to_string(code); }

    bool gameport_open() override {
        log("gameport_open");
        return config_.gameport;
    }
    void gameport_close() override {}
    uint8_t gameport_read() override {
        // The lines read 0xFF until the first scripted level. After that the last level not later
        // than now holds: with 0xEF at 100 and 0xFF at 200, a read at 150 gives 0xEF.
        uint8_t v = 0xFF;
        const int64_t now = now_relaxed();
        for (auto& [at, level] : config_.gameport_levels) {
            if (at > now) break;
            v = level;
        }
        return v;
    }

    int board_config(int board, int port, int direction) override {
        log("config %d %d %d", board, port, direction);
        if (config_.config_rc) return config_.config_rc;
        board_ = true;
        // Only the direction changes here; the latches keep their values, unlike with a control
        // byte sent through port_out().
        const bool in = direction == platform::kDioIn;
        switch (port) {
        case platform::kDioPortA: p_.in_a = in; break;
        case platform::kDioPortB: p_.in_b = in; break;
        case platform::kDioPortCLow: p_.in_cl = in; break;
        case platform::kDioPortCHigh: p_.in_ch = in; break;
        default: return 1;
        }
        return 0;
    }
    int board_out(int board, int port, unsigned value) override {
        log("bout %d %d %u", board, port, value);
        if (config_.out_rc) return config_.out_rc;
        switch (port) {
        case platform::kDioPortA: p_.latch_a = uint8_t(value); break;
        case platform::kDioPortB: p_.latch_b = uint8_t(value); break;
        // Each half of port C is written alone and takes the low four bits of the value. With the
        // latch at 0x35, writing 0xA to the upper half gives 0xA5.
        case platform::kDioPortCLow: p_.latch_c = uint8_t((p_.latch_c & 0xF0) | (value & 0x0F)); break;
        case platform::kDioPortCHigh: p_.latch_c = uint8_t((p_.latch_c & 0x0F) | ((value & 0x0F) << 4)); break;
        default: return 1;
        }
        writes_.push_back({now_relaxed(), port, value});
        return 0;
    }
    int board_in(int board, int port, unsigned* value) override {
        if (config_.log_reads) log("bin %d %d", board, port);
        // A configured failure begins at its own time, so reads can work at first and fail later;
        // *value is left untouched then.
        if (config_.in_rc && now_relaxed() >= config_.in_rc_from_ns) return config_.in_rc;
        switch (port) {
        case platform::kDioPortA: *value = read_port(0); break;
        case platform::kDioPortB: *value = read_port(1); break;
        // Both halves of port C come back in the low four bits: a port reading 0xA7 gives 0x07
        // here and 0x0A for the upper half.
        case platform::kDioPortCLow: *value = read_port(2) & 0x0F; break;
        case platform::kDioPortCHigh: *value = read_port(2) >> 4; break;
        default: return 1;
        }
        return 0;
    }
    std::string board_error_text(int code) override { return "simulated board error " + std::to_string(code); }
    void board_close(int board) override {
        if (board_) log("board_close %d", board);
        board_ = false;
    }

    void add_level(const PortLevel& l) {
        auto& v = config_.levels;
        // Inserted behind entries of the same time, so the newest level wins when two are given
        // for one instant.
        v.insert(std::upper_bound(v.begin(), v.end(), l,
                                  [](const PortLevel& a, const PortLevel& b) { return a.at_ns < b.at_ns; }),
                 l);
    }
    void add_gameport(int64_t at, uint8_t level) {
        auto& v = config_.gameport_levels;
        std::pair<int64_t, uint8_t> e{at, level};
        v.insert(std::upper_bound(v.begin(), v.end(), e, [](const auto& a, const auto& b) { return a.first < b.first; }),
                 e);
    }

    // A node's input as its kind reads it: the level at this time, or the next byte sent by now.
    int node_read(platform::DioNodeKind kind, size_t* next_byte, uint8_t* value) {
        const int64_t now = now_relaxed();
        if (config_.node_fail_from_ns >= 0 && now >= config_.node_fail_from_ns) return config_.node_rc;
        const auto& in = config_.node_input;
        // A serial box is read as a queue, each byte once per node, while other kinds see the
        // level that holds now and can read it repeatedly.
        if (kind == platform::DioNodeKind::SerialBox) {
            // Returned both when the bytes are used up and when the next one is not due yet; the
            // caller cannot tell the two apart.
            if (*next_byte >= in.size() || in[*next_byte].first > now) return 11;  // EAGAIN
            *value = in[(*next_byte)++].second;
            return 0;
        }
        uint8_t v = 0xFF;
        for (auto& [at, level] : in) {
            if (at > now) break;
            v = level;
        }
        *value = v;
        return 0;
    }
    void node_log(const char* what, const std::string& node, int value) {
        // A negative value stands for "no code" and is left out of the text. Codes come from a
        // uint8_t, so none of them is negative.
        if (value < 0) log("%s %s", what, node.c_str());
        else log("%s %s %d", what, node.c_str(), value);
    }

    std::vector<DioCall> calls_;
    // Filled by port_out() and board_out(); codes written to a node go to calls_ alone.
    std::vector<OutputWrite> writes_;
    Port8255 p_;
    int nodes_open_ = 0;
    bool ports_ = false;
    bool board_ = false;

private:
    int offset(int port) {
        const int off = port - base_;
        // Stops the run on a port outside the four that were opened: with base 0x300, port 0x302
        // gives offset 2 and port 0x304 is fatal.
        if (!ports_ || off < 0 || off > 3) detail::fatal("port access outside the open board ports");
        return off;
    }
    uint8_t level(int port) const {
        uint8_t v = 0xFF;
        const int64_t now = now_relaxed();
        for (const PortLevel& l : config_.levels) {
            if (l.at_ns > now) break;
            // The list mixes all ports, so the scan goes on past a match and keeps the last one.
            // With port 0 set at 100 and port 1 at 200, port 0 still has its level from 100 at
            // time 250.
            if (l.port == port) v = l.level;
        }
        return v;
    }
    // An input port reads the lines, an output port its latch.
    uint8_t read_port(int off) const {
        if (off == 0) return p_.in_a ? level(0) : p_.latch_a;
        if (off == 1) return p_.in_b ? level(1) : p_.latch_b;
        if (off == 2) {
            const uint8_t lines = level(2);
            const uint8_t lo = p_.in_cl ? (lines & 0x0F) : (p_.latch_c & 0x0F);
            const uint8_t hi = p_.in_ch ? (lines & 0xF0) : (p_.latch_c & 0xF0);
            return uint8_t(lo | hi);
        }
        return 0xFF;  // the control port cannot be read back
    }
    void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[128];
        va_list ap;
        va_start(ap, format);
        // Text beyond 127 characters is cut off, so a very long node path is logged shortened.
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        calls_.push_back({now_relaxed(), text});
    }

    DioConfig config_;
    int base_ = 0;
};

// A node kept past the world's end reaches nothing.
bool SimNode::alive() const { return g_sim_dio && g_dio_world == world_; }

SimNode::~SimNode() {
    if (!alive()) return;
    // Reached only while the node's own world runs; after that the count and the log it would
    // change are gone.
    dio_->node_log("node_close", node_, -1);
    --dio_->nodes_open_;
}

int SimNode::write(uint8_t code, int64_t* when_ns) {
    if (!alive()) return 19;
    // The caller may pass null when it does not need the time.
    if (when_ns) *when_ns = now_relaxed();
    dio_->node_log("node", node_, code);
    return 0;
}

int SimNode::read(uint8_t* value) {
    if (!alive()) return 19;
    return dio_->node_read(kind_, &next_byte_, value);
}

SimDio& sim_dio() {
    if (!g_sim_dio) detail::fatal("the simulation is not running");
    return *g_sim_dio;
}

}  // namespace

SimDevice keyboard_device() {
    SimDevice d;
    d.name = "Keyboard";
    // Scripted events name a button by its index, so the order of this list is what gives those
    // numbers their meaning.
    for (const platform::KeyName& k : platform::keyboard_key_names()) d.buttons.push_back(k.name);
    return d;
}

SimDevice mouse_device() {
    SimDevice d;
    d.name = "Mouse";
    for (int i = 0; i < 3; ++i) d.buttons.push_back(platform::mouse_button_name(i));
    return d;
}

SimDevice joystick_device(const std::string& name, int buttons, bool polled) {
    SimDevice d;
    d.name = name;
    d.polled = polled;
    for (int i = 0; i < buttons; ++i) d.buttons.push_back("Button " + std::to_string(i));
    return d;
}

void input_at(const std::string& device, const std::string& button, bool pressed, int64_t at_ns) {
    for (auto& d : input_world().devices) {
        if (d->unique != device) continue;
        auto& names = d->def.buttons;
        auto it = std::find(names.begin(), names.end(), button);
        if (it == names.end()) detail::fatal("no button <" + button + "> on simulated device <" + device + ">");
        // A time in the past is raised to now, so a new event cannot land among events that a
        // reader has already gone past.
        SimInputEvent e{std::max(at_ns, now_relaxed()), int(it - names.begin()), pressed};
        auto& ev = d->def.events;
        auto pos = std::upper_bound(ev.begin(), ev.end(), e, event_before);
        // The index is taken before the insertion, which may move the vector's storage and make
        // pos invalid.
        const size_t i = size_t(pos - ev.begin());
        ev.insert(pos, e);
        for (SimInputHandle* h : d->handles) {
            // The handle's positions are put right first, then a blocked reader gets its earlier
            // deadline, for each handle open on the device.
            h->inserted_at(i);
            h->event_added(e.at_ns);
        }
        return;
    }
    detail::fatal("no simulated input device <" + device + ">");
}

void board_lines_at(int64_t at_ns, uint16_t pressed) {
    // The lines are active low: a pressed line reads 0. For pressed 0x0102, port 0 gets 0xFD and
    // port 1 gets 0xFE.
    board_port_at(at_ns, 0, uint8_t(~pressed & 0xFF));
    board_port_at(at_ns, 1, uint8_t(~(pressed >> 8) & 0xFF));
}

void board_port_at(int64_t at_ns, int port, uint8_t level) {
    sim_dio().add_level({std::max(at_ns, now_relaxed()), port, level});
}

void gameport_at(int64_t at_ns, uint8_t level) { sim_dio().add_gameport(std::max(at_ns, now_relaxed()), level); }

std::vector<DioCall> dio_calls() { return sim_dio().calls_; }

std::vector<std::string> dio_call_texts() {
    std::vector<std::string> out;
    for (const DioCall& c : sim_dio().calls_) out.push_back(c.text);
    return out;
}

std::vector<OutputWrite> output_writes() { return sim_dio().writes_; }

uint32_t output_lines() {
    const Port8255& p = sim_dio().p_;
    // Port C is the lowest byte, then B, then A: latches A 0x01, B 0x02 and C 0x03 give 0x010203.
    // The latch counts even while its port is set as an input.
    return uint32_t(p.latch_c) | (uint32_t(p.latch_b) << 8) | (uint32_t(p.latch_a) << 16);
}

std::vector<std::string> input_log() { return input_world().log; }

int open_input_devices() {
    int n = 0;
    for (auto& d : input_world().devices) n += int(d->handles.size());
    return n;
}

// True while any of the three ways in is still open, so a test can check that the program let go
// of the board.
bool dio_open() { return sim_dio().ports_ || sim_dio().board_ || sim_dio().nodes_open_ > 0; }

namespace detail {

platform::Input* input_begin() {
    g_input = std::make_unique<InputWorld>();
    g_input->config = world().config.input;
    std::vector<std::string> names, nodes;
    for (const SimDevice& d : g_input->config.devices) {
        auto s = std::make_shared<DeviceState>();
        // The device gets its own copy of the script; events added later by input_at() do not
        // change the configuration.
        s->def = d;
        std::stable_sort(s->def.events.begin(), s->def.events.end(), event_before);
        names.push_back(d.name);
        nodes.push_back("event" + std::to_string(g_input->devices.size()));
        g_input->devices.push_back(std::move(s));
    }
    platform::make_instance_names_unique(&names, nodes);
    // Relies on the names staying in the order of the devices, as they are assigned back by index.
    for (size_t i = 0; i < names.size(); ++i) g_input->devices[i]->unique = names[i];
    g_sim_input = std::make_unique<SimInput>();
    return g_sim_input.get();
}

platform::Dio* dio_begin() {
    // Raised before the new board exists, so nodes left over from an earlier world no longer match
    // and do not reach this one.
    ++g_dio_world;
    g_sim_dio = std::make_unique<SimDio>(world().config.dio);
    return g_sim_dio.get();
}

void input_end() {
    // Handles still open keep their device state; they no longer reach the world.
    g_sim_input.reset();
    // From here alive() is false for each node still held, and its calls return without touching
    // the board.
    g_sim_dio.reset();
    g_input.reset();
}

}  // namespace detail

}  // namespace sim
