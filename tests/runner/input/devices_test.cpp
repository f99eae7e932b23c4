// Input devices: the set-up text and its checks, the default mappings, the board's output
// writer and set-up sequences, edge detection under the input mask, the polling FIFO, and the
// input threads end to end on the simulated devices and board in virtual time.
#include "runner/language/job_record.h"
#include "runner/input/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/present/dispatch.h"
#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::ButtonEdge;
using runner::DeviceKind;
using runner::DeviceText;
using runner::PortWrite;
using core::PioKind;

// The settings key that begin() fills with the board's address text before a set-up. The default
// "300" shows up in the tests as port 0x300, and a text such as "InstaCal Board 2" picks the board
// library instead.
const char* const kPioKey = "SOFTWARE\\Tickwise\\2\\PIO_Address";

// Compares whole lines, so an expected text must carry the trailing newline where the message has
// one. Lines stay until diag_clear(), which is why the tests clear them before provoking a
// message.
bool has_line(const std::string& text) {
    for (const std::string& l : runner::diag_lines())
        if (l == text) return true;
    return false;
}

// ---- Pure parts ----

TEST(DeviceText, NamesAndNumbers) {
    // given is how many numbers the text supplied. Just that many are compared, so the zeros after
    // them in a row are fillers and not expected values.
    struct Case {
        const char* text;
        const char* name;
        int given;
        int a, b, c;
    };
    const Case cases[] = {
        {"KEYBOARD", "KEYBOARD", 0, 0, 0, 0},
        {"\"My Pad\" 5, 2", "My Pad", 2, 5, 2, 0},
        {"  qPIO12 1 ,1, 32", "qPIO12", 3, 1, 1, 32},
        {"PIO12 5 2", "PIO12", 1, 5, 0, 0},  // a second number needs its comma
        {"\"{\\b Pad}\"", "Pad", 0, 0, 0, 0},
        {"PIO12 0, -4", "PIO12", 2, 0, -4, 0},
    };
    for (const Case& c : cases) {
        DeviceText t;
        ASSERT_TRUE(runner::parse_device_text(c.text, &t)) << c.text;
        EXPECT_EQ(t.name, c.name) << c.text;
        // Fatal on purpose: the loop below uses the count to decide which numbers are meaningful.
        // Zero and negative numbers parse here without complaint; refusing them is left to
        // device_periods().
        ASSERT_EQ(t.given, c.given) << c.text;
        const int want[3] = {c.a, c.b, c.c};
        for (int i = 0; i < c.given; ++i) EXPECT_EQ(t.numbers[i], want[i]) << c.text << " number " << i;
    }
}

// The message repeats the text as it was given, opening quote included, because no name could be
// cut out of it.
TEST(DeviceText, MissingClosingQuoteIsRefused) {
    runner::diag_clear();
    DeviceText t;
    EXPECT_FALSE(runner::parse_device_text("\"My Pad 5, 2", &t));
    EXPECT_TRUE(has_line("Missing quote in input device name <\"My Pad 5, 2>"));
}

// The numbers in the text are the normal period, the response period and the FIFO slots, in that
// order, with defaults per kind for those left out. A slot count of -1 gives the default 16, while
// 0 and -5 are refused. For digitalvox the first number sets the response period: "digitalvox 30,
// 7" gives response 30, keeps normal at 100000000 and takes nothing from the 7.
TEST(DevicePeriods, DefaultsPerKindAndRefusedValues) {
    struct Case {
        DeviceKind kind;
        const char* text;
        bool ok;
        int normal, response, slots;
        const char* message;
    };
    const Case cases[] = {
        {DeviceKind::Pio12, "PIO12", true, 10, 1, 16, nullptr},
        {DeviceKind::QPio12, "qPIO12 5, 2, 2", true, 5, 2, 2, nullptr},
        {DeviceKind::QPio12, "qPIO12 5, 2, -1", true, 5, 2, 16, nullptr},
        {DeviceKind::RawJoystick, "rawjoystick", true, 10, 1, 16, nullptr},
        {DeviceKind::Named, "\"Joystick 1\"", true, 10, 3, 16, nullptr},
        {DeviceKind::DigitalVox, "digitalvox", true, 100000000, 100, 16, nullptr},
        {DeviceKind::DigitalVox, "digitalvox 30, 7", true, 100000000, 30, 16, nullptr},
        {DeviceKind::Pio12, "PIO12 0", false, 0, 0, 0, "Invalid period 0 for input device <PIO12>"},
        {DeviceKind::Pio12, "PIO12 10, -2", false, 0, 0, 0, "Invalid period -2 for input device <PIO12>"},
        {DeviceKind::DigitalVox, "digitalvox 0", false, 0, 0, 0, "Invalid period 0 for input device <digitalvox>"},
        {DeviceKind::QPio12, "qPIO12 1, 1, 0", false, 0, 0, 0,
         "Invalid polling fifo size 0 for input device <qPIO12>"},
        {DeviceKind::QPio12, "qPIO12 1, 1, -5", false, 0, 0, 0,
         "Invalid polling fifo size -5 for input device <qPIO12>"},
    };
    for (const Case& c : cases) {
        runner::diag_clear();
        DeviceText t;
        ASSERT_TRUE(runner::parse_device_text(c.text, &t));
        runner::DevicePeriods p;
        ASSERT_EQ(runner::device_periods(c.kind, t, &p), c.ok) << c.text;
        // A refused row checks just the message, so its three zero periods say nothing about what
        // p holds after a failure.
        if (c.ok) {
            EXPECT_EQ(p.normal_ms, c.normal) << c.text;
            EXPECT_EQ(p.response_ms, c.response) << c.text;
            EXPECT_EQ(p.fifo_slots, c.slots) << c.text;
        } else {
            EXPECT_TRUE(has_line(c.message)) << c.text;
        }
    }
}

// The whole name has to match a built-in one. "PIO12output" lacks its 16 or 24, so it counts as
// the name of an ordinary device and not as a board.
TEST(DeviceKinds, NamesCompareWithoutCase) {
    EXPECT_EQ(runner::device_kind("pio12"), DeviceKind::Pio12);
    EXPECT_EQ(runner::device_kind("QPIO12OUTPUT16"), DeviceKind::QPio12Output16);
    EXPECT_EQ(runner::device_kind("RawJoystick"), DeviceKind::RawJoystick);
    EXPECT_EQ(runner::device_kind("PIO12output"), DeviceKind::Named);
    EXPECT_EQ(runner::device_kind("KEYBOARD"), DeviceKind::Named);
}

TEST(DefaultMapping, PerDevice) {
    struct Case {
        DeviceKind kind;
        const char* name;
        // One button name per response list, null where the device gives that list no default.
        // Lists 0, 1 and 2 are request, negative and positive, as the joystick test further down
        // confirms through list_holds().
        const char* names[5];
    };
    const Case cases[] = {
        {DeviceKind::QPio12Output16, "qPIO12output16", {"+Bit0", "+Bit1", "+Bit2", "+Bit3", "+Bit4"}},
        {DeviceKind::RawJoystick, "rawjoystick", {"+Switch1", "+Switch2", "+Switch3", nullptr, "+Switch4"}},
        {DeviceKind::DigitalVox, "digitalvox", {nullptr, nullptr, nullptr, nullptr, "+DigitalVOX"}},
        {DeviceKind::Named, "mouse", {"+Button 2", "+Button 1", "+Button 0", nullptr, nullptr}},
        {DeviceKind::Named, "Keyboard", {"+Space", "+Left Shift", "+Right Shift", nullptr, nullptr}},
        {DeviceKind::Named, "jOYSTICK pad", {"+Button 0", "+Button 2", "+Button 1", nullptr, nullptr}},
        {DeviceKind::Named, "Gamepad", {nullptr, nullptr, nullptr, nullptr, nullptr}},
        {DeviceKind::Pio12Output24, "PIO12output24", {nullptr, nullptr, nullptr, nullptr, nullptr}},
    };
    for (const Case& c : cases) {
        const runner::DefaultMapping m = runner::default_mapping(c.kind, c.name);
        for (int i = 0; i < 5; ++i) {
            // A std::string cannot be built from a null pointer, so a missing name is compared as
            // "-" on both sides.
            EXPECT_EQ(std::string(m.names[i] ? m.names[i] : "-"), std::string(c.names[i] ? c.names[i] : "-"))
                << c.name << " list " << i;
        }
    }
}

// The value 0x00ABCDEF has a different byte for each port: 0xEF goes to port 2, 0xCD to port 1 and
// 0xAB to port 0. The board library takes the low byte as two halves, 0xF to port 12 and 0xE to
// port 13, so a 24-line board needs four writes there and three on direct ports.
TEST(OutputWriter, WritesOfEachKindAndBackend) {
    struct Case {
        DeviceKind kind;
        PioKind backend;
        std::vector<std::pair<int, unsigned>> writes;
    };
    const Case cases[] = {
        {DeviceKind::Pio12, PioKind::DirectPort, {{2, 0xEF}}},
        {DeviceKind::QPio12, PioKind::InstaCalBoard, {{12, 0xF}, {13, 0xE}}},
        {DeviceKind::Pio12Output16, PioKind::DirectPort, {{2, 0xEF}, {1, 0xCD}}},
        {DeviceKind::QPio12Output16, PioKind::InstaCalBoard, {{12, 0xF}, {13, 0xE}, {11, 0xCD}}},
        {DeviceKind::Pio12Output24, PioKind::DirectPort, {{2, 0xEF}, {1, 0xCD}, {0, 0xAB}}},
        {DeviceKind::Pio12Output24, PioKind::InstaCalBoard, {{12, 0xF}, {13, 0xE}, {11, 0xCD}, {10, 0xAB}}},
        {DeviceKind::RawJoystick, PioKind::DirectPort, {}},
    };
    for (const Case& c : cases) {
        // Four entries fit the longest case, the 24-line board through the board library.
        PortWrite w[4];
        const int n = runner::board_output_writes(c.kind, c.backend, 0x00ABCDEF, w);
        std::vector<std::pair<int, unsigned>> got;
        for (int i = 0; i < n; ++i) got.push_back({w[i].port, w[i].value});
        EXPECT_EQ(got, c.writes) << int(c.kind) << " " << int(c.backend);
    }
}

// A low bit means pressed, so the port bytes are inverted: port A at 0xFE gives 0x01, and port B
// at 0x7F gives 0x80, moved up eight bits to 0x8000.
TEST(BoardInputs, ActiveLowPerPort) {
    EXPECT_EQ(runner::board_input_value(16, 0xFE, 0xFF), 0x0001u);
    EXPECT_EQ(runner::board_input_value(16, 0xFF, 0x7F), 0x8000u);
    EXPECT_EQ(runner::board_input_value(8, 0x00, 0x00), 0x00FFu);  // port B is not an input
}

TEST(Edges, MaskAndButtonCountBoundTheScan) {
    struct Case {
        const char* what;
        uint32_t previous, value, mask;
        int buttons;
        std::vector<std::pair<int, bool>> edges;
    };
    const Case cases[] = {
        {"default mask: lines 3 and 4 give nothing", 0, 0x1F, 07, 16, {{0, true}, {1, true}, {2, true}}},
        {"mask 037 watches lines 0..4", 0, 0x18, 037, 16, {{3, true}, {4, true}}},
        {"releases", 0x5, 0x1, 07, 16, {{2, false}}},
        {"held lines give nothing", 0x3, 0x3, 07, 16, {}},
        {"a mask past the table scans only its buttons", 0, 0xFFFFFFFF, 0777777, 8,
         {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}, {7, true}}},
        {"a huge mask on 16 lines", 0xFFFF, 0, 0xFFFFFFFF, 16,
         {{0, false},  {1, false},  {2, false},  {3, false},  {4, false},  {5, false},  {6, false},  {7, false},
          {8, false},  {9, false},  {10, false}, {11, false}, {12, false}, {13, false}, {14, false}, {15, false}}},
        {"no buttons", 0, 0xFF, 0xFF, 0, {}},
    };
    for (const Case& c : cases) {
        // The button count limits how many edges come back. No row has more than 16 buttons, so 32
        // entries leave room even when every line changes.
        ButtonEdge out[32];
        const int n = runner::scan_edges(c.previous, c.value, c.mask, c.buttons, out);
        std::vector<std::pair<int, bool>> got;
        for (int i = 0; i < n; ++i) got.push_back({out[i].button, out[i].pressed});
        EXPECT_EQ(got, c.edges) << c.what;
    }
}

// With two slots holding 1 and 2, the third put is refused and the stored samples stay untouched.
// Taking 1 frees a slot for 4, so the order out is 2, 4, with 3 lost.
TEST(PollingFifo, FullSlotsDropSamplesAndFlagOnce) {
    runner::PollingFifo f;
    ASSERT_TRUE(f.create(2));
    EXPECT_TRUE(f.put(1, 1.0));
    EXPECT_TRUE(f.put(2, 2.0));
    EXPECT_FALSE(f.put(3, 3.0));  // dropped
    runner::FifoSample s;
    ASSERT_TRUE(f.take(&s));
    EXPECT_EQ(s.value, 1u);
    EXPECT_EQ(s.ms, 1.0);
    EXPECT_TRUE(f.put(4, 4.0));  // wraps into the freed slot
    ASSERT_TRUE(f.take(&s));
    EXPECT_EQ(s.value, 2u);
    ASSERT_TRUE(f.take(&s));
    EXPECT_EQ(s.value, 4u);
    EXPECT_EQ(s.ms, 4.0);
    EXPECT_FALSE(f.take(&s));
    // Reading the overflow flag also clears it, so a caller that polls it reports one overflow
    // once.
    EXPECT_TRUE(f.take_overflow());
    EXPECT_FALSE(f.take_overflow());
    // After the release there are no slots to write to, so a late put must fail instead of
    // storing.
    f.release();
    EXPECT_FALSE(f.put(1, 1.0));
}

// ---- On the simulated platform ----

struct Seen {
    // A copy of the button's text, so the tests can still read the names after release_input() has
    // torn the devices down.
    std::string name;
    double ms;       // the event's time
    double at_ms;    // when it was handed over
};
std::vector<Seen> g_seen;

// Keeps the event's own time and the moment of the call side by side. For a FIFO board the two
// differ, by the time the sample waited in the queue.
void record(runner::ButtonId id, double ms) { g_seen.push_back({id, ms, core::timebase_ms()}); }

std::vector<std::string> seen_names() {
    std::vector<std::string> out;
    for (const Seen& s : g_seen) out.push_back(s.name);
    return out;
}

// Finds a key's position by name, so the scripted events do not depend on the order of the
// simulated keyboard's buttons. The result is -1 for a name it does not have.
int key_index(const char* name) {
    const auto keys = sim::keyboard_device().buttons;
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == name) return int(i);
    return -1;
}

// Turns timebase milliseconds into the simulated world's nanoseconds: 22.5 becomes 1022500000.
// Adding 0.5 rounds to the nearest nanosecond; plain truncation could put a time such as 523.4,
// which has no exact binary form, one nanosecond early.
int64_t at_ms(double ms) { return 1000000000 + int64_t(ms * 1e6 + 0.5); }  // the world starts at 1 s

// Fixture for the tests in virtual time. A test calls begin(), then setup() for its devices,
// scripts or schedules events, lets time pass with run_until() and reads g_seen. A loop over cases
// has to end its world, by finish() or by hand, before the next begin().
class Devices : public SimTest {
protected:
    // A world whose timebase origin is its start (1 s), the input services installed, and
    // the board address set (empty: none).
    void begin(const sim::Config& c = {}, const std::string& pio = "300") {
        // The world must be running before timebase_init(), because the timebase takes its zero
        // from the world's clock at that moment. at_ms() relies on that zero being 1 s.
        start(c);
        ASSERT_TRUE(core::timebase_init(nullptr));
        runner::reset_job_settings();
        runner::force_job_state(runner::JOB_PRESENTING);
        runner::diag_clear();
        if (!pio.empty()) sim::settings_keys()[kPioKey][""] = pio;
        runner::install_input_services();
        runner::set_input_event_handler(record);
        // g_seen is global and begin() runs once per case in some tests, so the events of an
        // earlier case have to go.
        g_seen.clear();
    }
    void TearDown() override {
        // Tests that called finish() have already ended their world, and the input services must
        // not be released without one. The others may have released them already, so
        // release_input() has to accept a second call.
        if (sim::active()) runner::job_services().release_input();
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        // The hooks and the handler are global. Left in place, the slow detector of one test would
        // let a later voice device set itself up and break the test that expects a refusal.
        runner::set_voice_key_hooks({});
        SimTest::TearDown();
    }
    // Releases the devices while the world still exists, then ends it, so that a loop can begin a
    // new world for its next case.
    void finish() {
        runner::job_services().release_input();
        sim::end();
    }
    bool setup(const std::string& text) { return runner::job_services().setup_input_device(text); }
    // The handler's calls come at 1, 2, 3, ... ms of the timebase.
    void run_until(double ms) {
        // The millisecond callback is started once and kept, so later calls in the same test
        // continue the same run of ticks.
        if (!core::mscallback_active()) {
            ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
        }
        // ms is an absolute time, so this runs for what is left until then. A board set-up has
        // already used 2 ms: run_until(10) after it advances 8 ms, and run_until(300) after
        // run_until(100) advances 200 ms.
        sim::run_for_ns(at_ms(ms) - sim::now_ns());
    }
};

// Each kind drives a different number of ports, which decides which bytes of a written value reach
// the lines. Of 0x00ABCDEF, PIO12 shows 0x0000EF and PIO12output16 shows 0x00CDEF; ports used as
// inputs stay out of the picture.
TEST_F(Devices, DirectPortBoardSetUpWritesAndShutdown) {
    struct Case {
        const char* device;
        std::vector<std::string> calls;
        uint32_t lines_after_write;  // C | B << 8 | A << 16 after writing 0x00ABCDEF
        uint32_t all_high;           // after the shutdown
    };
    const Case cases[] = {
        {"PIO12", {"ports_open 0x300", "out 0x303 146", "out 0x302 255"}, 0x0000EF, 0x0000FF},
        {"PIO12output16", {"ports_open 0x300", "out 0x303 144", "out 0x302 255", "out 0x301 255"}, 0x00CDEF,
         0x00FFFF},
        {"PIO12output24",
         {"ports_open 0x300", "out 0x303 128", "out 0x302 255", "out 0x301 255", "out 0x300 255"}, 0xABCDEF,
         0xFFFFFF},
    };
    for (const Case& c : cases) {
        begin();
        ASSERT_TRUE(setup(c.device)) << c.device;
        EXPECT_EQ(sim::dio_call_texts(), c.calls) << c.device;
        const auto calls = sim::dio_calls();
        // calls[1] is the control word and calls[2] the first data write. The timing tests below
        // count on this pause: their first board reads are due one period after 2 ms.
        EXPECT_EQ(calls[2].time_ns - calls[1].time_ns, 2000000) << "2 ms after the control word";
        EXPECT_TRUE(runner::job_services().has_digital_output());
        runner::job_services().write_output(0x00ABCDEF);
        EXPECT_EQ(sim::output_lines(), c.lines_after_write) << c.device;

        // The limit is one board per job, not one per name, so a different board name is refused
        // while the first is still set up.
        EXPECT_FALSE(setup("qPIO12"));
        EXPECT_TRUE(has_line("Multiple PIO devices not allowed.\n"));

        runner::job_services().release_input();
        EXPECT_EQ(sim::output_lines(), c.all_high) << c.device << ": all lines high at the end";
        EXPECT_FALSE(sim::dio_open());
        EXPECT_FALSE(runner::job_services().has_digital_output());
        // The services were released above to look at the lines, so the world is ended directly
        // and not through finish().
        sim::end();
    }
}

// The first number in each call is the board, taken from "InstaCal Board 2", and the second is the
// port. Ports set to 2 are read afterwards with bin, and those set to 1 are written high with
// bout. Moving from qPIO12 to PIO12output24 turns port 11 and then port 10 from reads into writes.
TEST_F(Devices, BoardLibrarySetUpSequences) {
    struct Case {
        const char* device;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"qPIO12",
         {"config 2 10 2", "config 2 11 2", "config 2 12 1", "config 2 13 1", "bout 2 12 15", "bout 2 13 15",
          "bin 2 10", "bin 2 11"}},
        {"PIO12output16",
         {"config 2 10 2", "config 2 11 1", "config 2 12 1", "config 2 13 1", "bout 2 12 15", "bout 2 13 15",
          "bout 2 11 255", "bin 2 10"}},
        {"PIO12output24",
         {"config 2 10 1", "config 2 11 1", "config 2 12 1", "config 2 13 1", "bout 2 12 15", "bout 2 13 15",
          "bout 2 11 255", "bout 2 10 255"}},
    };
    for (const Case& c : cases) {
        sim::Config config;
        // Puts the reads into the call log as well; the bin entries expected above depend on it.
        config.dio.log_reads = true;
        begin(config, "InstaCal Board 2");
        ASSERT_TRUE(setup(c.device)) << c.device;
        std::vector<std::string> calls = sim::dio_call_texts();
        calls.resize(std::min(calls.size(), c.calls.size()));  // a FIFO board goes on sampling
        EXPECT_EQ(calls, c.calls) << c.device;
        finish();
    }
}

// Each row lets one step fail: configuring, writing or reading. The set-up must stop there, name
// the step with the error number and the library's own text, and leave neither a device nor an
// output behind.
TEST_F(Devices, BoardLibraryFailuresStopTheSetUp) {
    struct Case {
        int config_rc, out_rc, in_rc;
        const char* message;
    };
    const Case cases[] = {
        {7, 0, 0, "Error 7 Setting up InstaCal Board 1\nsimulated board error 7"},
        {0, 8, 0, "Error 8 Outputting data to InstaCal Board 1\nsimulated board error 8"},
        {0, 0, 9, "Error 9 Inputting data from InstaCal Board 1\nsimulated board error 9"},
    };
    for (const Case& c : cases) {
        sim::Config config;
        config.dio.config_rc = c.config_rc;
        config.dio.out_rc = c.out_rc;
        config.dio.in_rc = c.in_rc;
        begin(config, "InstaCal Board 1");
        EXPECT_FALSE(setup("PIO12"));
        EXPECT_TRUE(has_line(c.message)) << c.message;
        EXPECT_FALSE(runner::job_services().has_digital_output());
        EXPECT_EQ(runner::job_services().input_device_count(), 0);
        finish();
    }
}

// When the system denies port access, the message carries the address from begin() in hexadecimal
// and the error text from the platform.
TEST_F(Devices, DirectPortsNotPermittedLeaveTheBoardUnavailable) {
    sim::Config config;
    config.dio.port_access = false;
    config.dio.port_error = 1;
    begin(config);
    EXPECT_FALSE(setup("PIO12"));
    EXPECT_TRUE(has_line("Cannot access PIO ports at 0x300, simulated port error 1\n"));
    EXPECT_FALSE(runner::job_services().has_digital_output());
}

// A scheduled output is split like a direct one: 0x1234 sends 0x34 to port 2 and 0x12 to port 1,
// both stamped at exactly 5 ms of virtual time.
TEST_F(Devices, OutputDispatchReachesTheLinesAtItsMillisecond) {
    begin();
    ASSERT_TRUE(setup("PIO12output16"));
    ASSERT_TRUE(runner::schedule_output(5.0, 0x1234));
    run_until(10);
    const auto writes = sim::output_writes();
    ASSERT_GE(writes.size(), 2u);
    // The set-up writes to the output ports too, so just the last two writes are taken as the
    // scheduled ones. The size check above keeps end() - 2 inside the vector.
    const auto& last_two = std::vector<sim::OutputWrite>(writes.end() - 2, writes.end());
    EXPECT_EQ(last_two[0].time_ns, at_ms(5));
    EXPECT_EQ(last_two[0].port, 2);
    EXPECT_EQ(last_two[0].value, 0x34u);
    EXPECT_EQ(last_two[1].port, 1);
    EXPECT_EQ(last_two[1].value, 0x12u);
}

TEST_F(Devices, PolledBoardWatchesOnlyTheMaskedLinesAndGivesOneEdgeEach) {
    begin();
    ASSERT_TRUE(setup("PIO12"));
    // Active-low: port A reading 0xFE is line 0 pressed.
    sim::board_port_at(at_ms(22.5), 0, 0xFE);
    sim::board_lines_at(at_ms(40.5), 0x0018);  // lines 3 and 4 only: outside the default mask
    sim::board_lines_at(at_ms(60.5), 0x0000);
    run_until(100);
    // Line 0 is let go at 40.5 too. The set-up sleeps 2 ms after the control word, then the
    // board is read every 10 ms outside the response window: at 12, 22, 32, ...
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+Bit0", "-Bit0"}));
    // The press at 22.5 falls just after the read at 22 and is first seen at 32. The release at
    // 40.5 is seen at 42. A polled board stamps the time of the read, not of the change.
    EXPECT_EQ(g_seen[0].ms, 32.0);
    EXPECT_EQ(g_seen[1].ms, 42.0);
}

TEST_F(Devices, WideMaskScansOnlyTheBoardsLines) {
    begin();
    // Octal 0777777 has 18 bits set, more than the board has inputs. PIO12output16 uses port B for
    // output, so 8 presses are expected from the 16 lines driven below.
    runner::job_settings().input_kinds = 0777777;
    ASSERT_TRUE(setup("PIO12output16"));  // 8 inputs
    sim::board_lines_at(at_ms(5.5), 0xFFFF);
    run_until(20);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"+Bit0", "+Bit1", "+Bit2", "+Bit3", "+Bit4", "+Bit5",
                                                      "+Bit6", "+Bit7"}));
}

TEST_F(Devices, LineHeldAtSetUpGivesAPressAtTheFirstPass) {
    sim::Config config;
    config.dio.levels = {{0, 0, 0xFB}};  // line 2 held from the start
    begin(config);
    ASSERT_TRUE(setup("PIO12 4, 1"));
    run_until(9);
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+Bit2"}));
    EXPECT_EQ(g_seen[0].ms, 6.0) << "the first pass, 4 ms after the 2 ms of the set-up";
}

// The normal period of 1000 ms keeps sampling outside the response window away from the test. The
// line changes at 12.5, the tick at 13 samples it, and the event must say 13.0 in both cases, even
// where the thread wakes at 15.
TEST_F(Devices, FifoEventsCarryTheirSampleTime) {
    struct Case {
        const char* device;
        double drained_at;  // when the press sampled at 13 ms is handed over
    };
    // Sampled every tick in the response window; 16 slots wake the thread every 5 samples
    // (from the clock-on tick at 10 ms: 10, 15, 20, ...), 2 slots every sample.
    const Case cases[] = {{"qPIO12 1000, 1, 16", 15.0}, {"qPIO12 1000, 1, 2", 13.0}};
    for (const Case& c : cases) {
        begin();
        ASSERT_TRUE(setup(c.device));
        ASSERT_TRUE(runner::schedule_clock_on(10.0));
        sim::board_lines_at(at_ms(12.5), 0x0004);
        run_until(30);
        ASSERT_EQ(seen_names(), (std::vector<std::string>{"+Bit2"})) << c.device;
        EXPECT_EQ(g_seen[0].ms, 13.0) << c.device;
        // The hand-over time depends on the slot count, the event time above does not. This is
        // what lets a larger FIFO wake its thread less often without changing the measured times.
        EXPECT_EQ(g_seen[0].at_ms, c.drained_at) << c.device;
        finish();
    }
}

TEST_F(Devices, FifoOverflowIsReportedOncePerOccurrence) {
    begin();
    // The sample countdown starts at the normal period: ten samples (every 10 ms from the end
    // of the 2 ms set-up) before the first wake-up overflow a FIFO of three slots.
    ASSERT_TRUE(setup("qPIO12 10, 1, 3"));
    run_until(300);
    int reports = 0;
    // rfind() with position 0 tests whether the line starts with the text, so reports count
    // whatever time they end with.
    for (const std::string& l : runner::diag_lines())
        if (l.rfind("PIO Polling FIFO full at time", 0) == 0) ++reports;
    // The samples fall at 12, 22, 32 and so on to 102. Three fit, those from 42 on are dropped,
    // and the whole run of drops gives a single report at the wake-up at 102.
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(has_line("PIO Polling FIFO full at time 102.00ms"));
}

TEST_F(Devices, EventDrivenKeyboardStampsTheExactTime) {
    sim::Config config;
    for (auto& d : config.input.devices) {
        const int shift = key_index("Right Shift");
        // The index 9999 lies beyond the keyboard's buttons and sits between two real events, so
        // the test also shows that a bad index does not stop the later release from arriving.
        if (d.name == "Keyboard") d.events = {{at_ms(523.4), shift, true}, {at_ms(600), 9999, true}, {at_ms(700), shift, false}};
    }
    begin(config);
    ASSERT_TRUE(setup("KEYBOARD"));
    run_until(800);
    // An index past the device's buttons is ignored.
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+Right Shift", "-Right Shift"}));
    // An event-driven device passes on the time of the event itself: 523.4, not the next
    // millisecond tick at 524. The comparison is exact, which is why at_ms() has to round.
    EXPECT_EQ(g_seen[0].ms, 523.4);
    EXPECT_EQ(g_seen[1].ms, 700.0);
}

TEST_F(Devices, EventsScriptedWhileTheJobRunsArriveAtTheirTime) {
    begin();
    ASSERT_TRUE(setup("KEYBOARD"));
    // Lets the input thread reach its wait first, so the event is added while the thread is
    // already waiting for input.
    run_until(100);
    sim::input_at("Keyboard", "A", true, at_ms(250.25));
    run_until(300);
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+A"}));
    EXPECT_EQ(g_seen[0].ms, 250.25);
}

TEST_F(Devices, PolledJoystickIsReadOnItsPeriodAndGetsTheJoystickDefaults) {
    sim::Config config;
    sim::SimDevice pad = sim::joystick_device("Joystick 1", 4, true);
    // Time 0 lies before the timebase's zero, so button 1 is already down at the set-up. The first
    // read at 10 ms reports it; the release at 31 is seen at the read at 40. There is no 2 ms
    // offset as with a board.
    pad.events = {{0, 1, true}, {at_ms(31), 1, false}};
    config.input.devices.push_back(pad);
    begin(config);
    ASSERT_TRUE(setup("\"joystick 1\""));
    run_until(45);
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+Button 1", "-Button 1"}));
    EXPECT_EQ(g_seen[0].ms, 10.0);
    EXPECT_EQ(g_seen[1].ms, 40.0);
    // These are the defaults of a name starting with "joystick": button 0 requests, button 2 is
    // negative and button 1 positive.
    EXPECT_TRUE(runner::list_holds(runner::kListRequest, runner::find_button("+Button 0")));
    EXPECT_TRUE(runner::list_holds(runner::kListNegative, runner::find_button("+Button 2")));
    EXPECT_TRUE(runner::list_holds(runner::kListPositive, runner::find_button("+Button 1")));
}

TEST_F(Devices, RawJoystickSwitchesAreActiveLow) {
    begin();
    // With a period of 2 ms, the change at 3.5 is picked up by the read at 4.
    ASSERT_TRUE(setup("rawjoystick 2"));
    sim::gameport_at(at_ms(3.5), 0xEF);  // bit 4 low: switch 1
    run_until(10);
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+Switch1"}));
    EXPECT_EQ(g_seen[0].ms, 4.0);
}

TEST_F(Devices, RawJoystickWithoutTheGamePortIsRefused) {
    sim::Config config;
    config.dio.gameport = false;
    begin(config);
    EXPECT_FALSE(setup("rawjoystick"));
    EXPECT_TRUE(has_line("Cannot use rawjoystick device under NT/2k/XP"));
}

// Names are looked up without regard to case, outer spaces, quotes or formatting braces, but they
// must be complete: "+Spac" finds nothing. The sign is part of the identity, so "+Space" and
// "-Space" are separate ids.
TEST_F(Devices, FindButtonCleansTheNameAndTakesTheFirstDevice) {
    sim::Config config;
    config.input.devices.push_back(sim::joystick_device("Joystick 1", 3, false));
    begin(config);
    ASSERT_TRUE(setup("MOUSE"));
    ASSERT_TRUE(setup("KEYBOARD"));
    ASSERT_TRUE(setup("\"Joystick 1\""));
    const runner::ButtonId space = runner::find_button("+Space");
    ASSERT_NE(space, nullptr);
    EXPECT_STREQ(space, "+Space");
    struct Case {
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"+space", "+Space"}, {"  \"+Space\"", "+Space"}, {"{\\b +Space}", "+Space"},
        {"-Space", "-Space"}, {"+Spac", nullptr},          {"+Button 0", "+Button 0"},
    };
    for (const Case& c : cases) {
        const runner::ButtonId id = runner::find_button(c.name);
        if (!c.want) {
            EXPECT_EQ(id, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(id, nullptr) << c.name;
        EXPECT_STREQ(id, c.want) << c.name;
    }
    // Compares the pointers, not the text: ids are tested for equality elsewhere, so differently
    // written names must lead to the same one.
    EXPECT_EQ(runner::find_button("+space"), space) << "one identity per name";
    // Both the mouse and the joystick have "Button 0": the mouse was set up first.
    const runner::ButtonId b0 = runner::find_button("+Button 0");
    // The two devices' defaults disagree about this name: positive for the mouse, request for the
    // joystick. Being on the positive list shows that the mouse's mapping was applied.
    EXPECT_TRUE(runner::list_holds(runner::kListPositive, b0)) << "the mouse's positive button";
    // Press and release of one key have two ids but share one record.
    EXPECT_EQ(runner::button_record(runner::find_button("-Space")), runner::button_record(space));
}

TEST_F(Devices, MouseWithTwoButtonsWarnsAndStarts) {
    sim::Config config;
    // Replaces the simulated mouse's buttons. Button 2, its default request button, is now
    // missing; the set-up warns, skips that one mapping and still applies the other two.
    config.input.devices[1].buttons = {"Button 0", "Button 1"};
    begin(config);
    EXPECT_TRUE(setup("MOUSE"));
    EXPECT_TRUE(has_line("Ignoring missing button 2, mouse prob. only has two buttons"));
    EXPECT_TRUE(runner::list_holds(runner::kListPositive, runner::find_button("+Button 0")));
    EXPECT_EQ(runner::response_class_list(runner::find_button("+Button 1")), int(runner::kListNegative));
}

// An unknown name is reported in the diagnostic lines, while a device that exists but has no
// buttons is reported in a message box. Neither may leave an entry in the device count.
TEST_F(Devices, NamedDeviceFailures) {
    sim::Config config;
    sim::SimDevice empty;
    empty.name = "Empty Pad";
    config.input.devices.push_back(empty);
    begin(config);
    EXPECT_FALSE(setup("Nothing"));
    EXPECT_TRUE(has_line("Input Device <Nothing> selection failed"));
    EXPECT_FALSE(setup("\"Empty Pad\""));
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_EQ(sim::message_boxes().back().text, "DI Device enumeration reports no push buttons");
    EXPECT_EQ(sim::message_boxes().back().caption, "Failure");
    EXPECT_EQ(runner::job_services().input_device_count(), 0);
}

TEST_F(Devices, LongButtonNamesAreCut) {
    sim::Config config;
    sim::SimDevice pad = sim::joystick_device("Pad", 1, false);
    pad.buttons[0] = std::string(300, 'x');
    config.input.devices.push_back(pad);
    begin(config);
    ASSERT_TRUE(setup("Pad"));
    const runner::ButtonId id = runner::find_button("+" + std::string(260, 'x'));
    ASSERT_NE(id, nullptr);
    // The 300 characters are cut to 260, and the sign in front makes 261. The lookup above has to
    // use the cut name.
    EXPECT_EQ(std::string(id).size(), 261u);
}

// A refused priority is reported, but the thread still runs, so the set-up goes on to succeed.
TEST_F(Devices, ThreadPriorityRefusedStillSetsUp) {
    sim::Config config;
    config.priority_error = 1;
    begin(config);
    EXPECT_TRUE(setup("KEYBOARD"));
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_EQ(sim::message_boxes().back().text, "Could not set Input Thread Priority [1]");
    EXPECT_EQ(sim::message_boxes().back().caption, "Failure");
}

// The thread is needed for the device to work, so here the set-up fails and undoes what it had
// built: the device is not counted and its button names can no longer be found.
TEST_F(Devices, ThreadThatCannotStartFailsTheSetUp) {
    sim::Config config;
    config.fail_thread_start = true;
    begin(config);
    EXPECT_FALSE(setup("KEYBOARD"));
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_EQ(sim::message_boxes().back().text, "Could not create Input Thread");
    EXPECT_EQ(runner::job_services().input_device_count(), 0);
    EXPECT_EQ(runner::find_button("+Space"), nullptr);
}

// A voice-key detector that is still busy when the job ends: the shutdown reports it, then
// waits, and frees nothing the thread still uses.
double g_detector_done = -1.0;
bool capture_ok() { return true; }
// Sleeps in virtual time for longer than the shutdown is ready to wait, then still sends an event.
// That works only if the buttons and the handler are alive when the sleep ends.
bool slow_detector(runner::ButtonId press, runner::ButtonId) {
    platform::sleep_ms(3000);
    runner::input_event(press, core::timebase_ms());
    g_detector_done = core::timebase_ms();
    return true;
}

TEST_F(Devices, ShutdownWaitsForAThreadThatOutlivesItsTimeOut) {
    begin();
    runner::VoiceKeyHooks h;
    // The hooks must be in place before the set-up, since a voice device is refused without sound
    // capture.
    h.setup_capture = capture_ok;
    h.detector_pass = slow_detector;
    runner::set_voice_key_hooks(h);
    g_detector_done = -1.0;
    ASSERT_TRUE(setup("digitalvox 50"));
    runner::wake_voice_key();
    // Gives the thread 1 ms to enter the detector, so that the shutdown meets it in the middle of
    // its sleep.
    sim::run_for_ms(1);
    runner::job_services().release_input();
    // The detector was woken at 0 ms, so its sleep ends at exactly 3000. The initial -1.0 would
    // remain if the shutdown had returned before that.
    EXPECT_EQ(g_detector_done, 3000.0);
    EXPECT_GE(core::timebase_ms(), 3000.0) << "the shutdown returned only after the thread ended";
    ASSERT_EQ(seen_names(), (std::vector<std::string>{"+DigitalVOX"}));
    bool reported = false;
    for (const auto& b : sim::message_boxes()) reported = reported || b.text == "Wait for input thread to die failed";
    EXPECT_TRUE(reported);
}

// No hooks are set here, so there is no capture to start and the device fails like an unknown one.
TEST_F(Devices, VoiceDevicesNeedSoundCapture) {
    begin();
    EXPECT_FALSE(setup("digitalvox"));
    EXPECT_TRUE(has_line("Input Device <digitalvox> selection failed"));
}

TEST_F(Devices, ShutdownClosesEverything) {
    sim::Config config;
    config.input.devices.push_back(sim::joystick_device("Joystick 1", 3, true));
    begin(config);
    ASSERT_TRUE(setup("KEYBOARD"));
    ASSERT_TRUE(setup("\"Joystick 1\""));
    ASSERT_TRUE(setup("qPIO12"));
    run_until(20);
    // The keyboard and the joystick count as open input devices. The board does not; its state is
    // checked through dio_open() after the release.
    EXPECT_EQ(sim::open_input_devices(), 2);
    runner::job_services().release_input();
    EXPECT_EQ(sim::open_input_devices(), 0);
    EXPECT_FALSE(sim::dio_open());
    EXPECT_EQ(runner::job_services().input_device_count(), 0);
    EXPECT_EQ(runner::find_button("+Space"), nullptr);
    // The release also has to empty the dispatch table and stop the millisecond callback that
    // run_until() started; otherwise ticks would go on after the devices are gone.
    EXPECT_EQ(runner::dispatch_table_size(), 0);
    EXPECT_FALSE(core::mscallback_active());
}

}  // namespace
