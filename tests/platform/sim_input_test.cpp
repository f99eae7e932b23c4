// The simulated input devices and board: event-driven readers wake at the exact virtual time
// of their next event, polled devices report the levels of the moment, the 8255 model honours
// its control word and port directions, and failures can be injected.
#include "platform/sim/sim_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr int64_t kStart = 1000000000;  // the world's start
// Absolute virtual time of a moment given in ms after the start. The cast cuts off decimals, so
// 0.5 is added to round: a product such as 523.4 * 1e6 may come out just below the whole number.
int64_t at_ms(double ms) { return kStart + int64_t(ms * 1e6 + 0.5); }

// One event as the reader got it: now_ns is the clock when it was read, stamp_ns the time the
// event itself carries. The two are equal only if the reader woke without delay.
struct Read {
    int64_t now_ns;
    int64_t stamp_ns;
    int button;
    bool pressed;
};

// A test opens a device, starts the reader, lets virtual time run and then stops the reader.
// reads_ and end_ are written by the reader thread without a lock, so they are looked at once it
// has ended.
class SimInput : public SimTest {
protected:
    std::unique_ptr<platform::InputDevice> open(const std::string& name) {
        std::string error;
        auto d = platform::input().open(name, &error);
        EXPECT_TRUE(d) << error;
        return d;
    }
    // A reader thread that reads events until it is woken; returns its reads when joined.
    void start_reader(platform::InputDevice* d) {
        // The thread holds a bare pointer to the device, so the device has to stay open until the
        // reader has ended.
        reader_ = platform::threads().start("reader", [this, d] {
            for (;;) {
                int error = 0;
                platform::InputWait w = d->wait(&error);
                // Both a wake and an error end the loop; which of them it was is kept for the
                // test.
                if (w != platform::InputWait::Ready) {
                    end_ = w;
                    return;
                }
                platform::InputEvent e;
                // One wait may cover several events, so the queue is emptied before waiting again.
                while (d->read_event(&e, &error) == platform::InputRead::Event)
                    reads_.push_back({sim::now_ns(), e.time_ns, e.button, e.pressed});
            }
        });
        ASSERT_NE(reader_, nullptr);
    }
    void stop_reader(platform::InputDevice* d) {
        // Must come before the join: a reader in wait() with no event due would otherwise never
        // return, and the join has no time limit.
        d->wake();
        ASSERT_TRUE(platform::threads().join_for(reader_, -1));
    }

    platform::Thread* reader_ = nullptr;
    std::vector<Read> reads_;
    // Ready is a value the reader never stores here, so it means that the reader has not ended.
    platform::InputWait end_ = platform::InputWait::Ready;
};

TEST_F(SimInput, EventDrivenReaderWakesAtTheExactTimeOfEachEvent) {
    sim::Config c;
    // Deliberately out of time order. The second entry lies at 0.5 ms of absolute time, long
    // before the world's start at 1000 ms.
    c.input.devices[0].events = {{at_ms(523.4), 5, true}, {at_ms(0.5) - kStart, 6, true}, {at_ms(700.001), 5, false}};
    start(c);
    auto kb = open("Keyboard");
    start_reader(kb.get());
    sim::run_for_ms(300);
    // Earlier than the event at 523.4 ms the reader is already waiting for, so its wake time has
    // to be moved forward.
    sim::input_at("Keyboard", "A", true, at_ms(350.25));  // scripted while the reader waits
    sim::run_for_ms(700);
    stop_reader(kb.get());
    EXPECT_EQ(end_, platform::InputWait::Woken);
    // The event from before the device was opened is not buffered.
    ASSERT_EQ(reads_.size(), 3u);
    const int a = 29;  // "A" in the keyboard's button order
    EXPECT_EQ(kb->buttons()[a], "A");
    // Sorted by time, with the event added during the run first. Clock and stamp are the same in
    // each row.
    const Read want[] = {{at_ms(350.25), at_ms(350.25), a, true},
                         {at_ms(523.4), at_ms(523.4), 5, true},
                         {at_ms(700.001), at_ms(700.001), 5, false}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reads_[i].now_ns, want[i].now_ns) << i;
        EXPECT_EQ(reads_[i].stamp_ns, want[i].stamp_ns) << i;
        EXPECT_EQ(reads_[i].button, want[i].button) << i;
        EXPECT_EQ(reads_[i].pressed, want[i].pressed) << i;
    }
}

TEST_F(SimInput, ReadFailuresFromAGivenTime) {
    sim::Config c;
    c.input.devices[1].fail_from_ns = at_ms(40);
    start(c);
    auto mouse = open("Mouse");
    start_reader(mouse.get());
    sim::run_for_ms(50);
    // The reader ended by itself at the failure; nobody called wake().
    EXPECT_EQ(end_, platform::InputWait::Error);
    // A limit of 0 succeeds only for a thread that has already ended.
    EXPECT_TRUE(platform::threads().join_for(reader_, 0));
    uint8_t state[3];
    EXPECT_NE(mouse->read_state(state, 3), 0);
}

TEST_F(SimInput, PolledDeviceReportsTheLevelsOfTheMoment) {
    sim::Config c;
    sim::SimDevice pad = sim::joystick_device("Pad", 3);
    // The press at time 0 comes before the start, yet it counts: a polled device reports the level
    // that results from past events, while the event-driven reader is not given old ones.
    pad.events = {{0, 2, true}, {at_ms(10), 0, true}, {at_ms(20), 2, false}};
    c.input.devices.push_back(pad);
    start(c);
    auto d = open("Pad");
    EXPECT_TRUE(d->polled());
    struct Case {
        double at;
        std::vector<uint8_t> state;
    };
    // A held button reads 0x80. Button 2 is down from the beginning and up at exactly 20 ms, but
    // still down at 19.9.
    const Case cases[] = {{0, {0, 0, 0x80}}, {10, {0x80, 0, 0x80}}, {19.9, {0x80, 0, 0x80}}, {20, {0x80, 0, 0}}};
    for (const Case& k : cases) {
        sim::run_for_ns(at_ms(k.at) - sim::now_ns());
        // Filled with 0xAA so that a byte the call fails to write cannot pass for a released
        // button.
        std::vector<uint8_t> s(3, 0xAA);
        ASSERT_EQ(d->read_state(s.data(), 3), 0);
        EXPECT_EQ(s, k.state) << k.at;
    }
}

TEST_F(SimInput, EnumerationAndOpenFailures) {
    sim::Config c;
    c.input.devices[1].fail_open = true;
    start(c);
    std::vector<platform::InputDeviceInfo> list;
    std::string error;
    ASSERT_TRUE(platform::input().enumerate(&list, &error));
    // The mouse is still listed although it cannot be opened.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].instance_name, "Keyboard");
    EXPECT_FALSE(list[0].polled);
    EXPECT_EQ(platform::input().open("Mouse", &error), nullptr);
    EXPECT_EQ(platform::input().open("Nothing", &error), nullptr);
    EXPECT_EQ(sim::open_input_devices(), 0);
    sim::config().input.enumerate_fails = true;  // read only at the world's start
    EXPECT_TRUE(platform::input().enumerate(&list, &error));
}

TEST_F(SimInput, PortModelHonoursTheControlWord) {
    sim::Config c;
    // Each entry is a time, a port (0 to 2 for A to C) and the level of its eight lines from then
    // on.
    c.dio.levels = {{0, 0, 0xFE}, {0, 1, 0x7F}, {0, 2, 0x0F}, {at_ms(5), 0, 0xFF}};
    start(c);
    platform::Dio& dio = platform::dio();
    ASSERT_EQ(dio.ports_open(0x300), 0);
    dio.port_out(0x303, 0x92);  // A and B in, C out
    dio.port_out(0x302, 0x5A);
    dio.port_out(0x300, 0x11);  // a write to an input port does not reach its lines
    EXPECT_EQ(dio.port_in(0x300), 0xFE);
    EXPECT_EQ(dio.port_in(0x301), 0x7F);
    // An output port reads back its latch, 0x5A, and not the 0x0F set for its lines.
    EXPECT_EQ(dio.port_in(0x302), 0x5A);
    sim::run_for_ms(5);
    EXPECT_EQ(dio.port_in(0x300), 0xFF);
    dio.port_out(0x303, 0x80);  // all out: the latches are cleared and read back
    // Neither the 0xFF on the lines nor the 0x11 written while A was an input shows up.
    EXPECT_EQ(dio.port_in(0x300), 0x00);
    dio.port_out(0x300, 0x11);
    EXPECT_EQ(dio.port_in(0x300), 0x11);
    // Port A takes bits 16 to 23 of the combined value, so 0x11 there gives 0x110000; B and C are
    // 0.
    EXPECT_EQ(sim::output_lines(), 0x110000u);
    const auto w = sim::output_writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].time_ns, kStart);
    EXPECT_EQ(w[0].port, 2);
    EXPECT_EQ(w[0].value, 0x5Au);
    EXPECT_EQ(w[2].time_ns, at_ms(5));
    EXPECT_EQ(w[2].port, 0);
    dio.ports_close();
    EXPECT_FALSE(sim::dio_open());
}

TEST_F(SimInput, BoardLibraryDirectionsHalvesAndInjectedCodes) {
    sim::Config c;
    c.dio.levels = {{0, 2, 0xA5}};
    start(c);
    platform::Dio& dio = platform::dio();
    ASSERT_EQ(dio.board_config(0, platform::kDioPortCLow, platform::kDioOut), 0);
    ASSERT_EQ(dio.board_config(0, platform::kDioPortCHigh, platform::kDioIn), 0);
    ASSERT_EQ(dio.board_out(0, platform::kDioPortCLow, 0x1C), 0);  // a half keeps 4 bits
    unsigned v = 0;
    ASSERT_EQ(dio.board_in(0, platform::kDioPortCLow, &v), 0);
    // 0x1C cut to four bits is 0xC. The lines' own low half is 5, so this value comes from the
    // latch.
    EXPECT_EQ(v, 0xCu);
    // The high half arrives shifted down: 0xA5 gives 0xA.
    ASSERT_EQ(dio.board_in(0, platform::kDioPortCHigh, &v), 0);
    EXPECT_EQ(v, 0xAu) << "an input half reads its lines";
    EXPECT_TRUE(sim::dio_open());
    dio.board_close(0);
    sim::end();

    sim::Config f;
    f.dio.out_rc = 33;
    f.dio.port_access = false;
    f.dio.port_error = 13;
    f.dio.gameport = false;
    start(f);
    // The injected code is returned, and the failed write leaves no entry in output_writes()
    // below.
    EXPECT_EQ(platform::dio().board_out(0, platform::kDioPortA, 1), 33);
    EXPECT_EQ(platform::dio().ports_open(0x300), 13);
    EXPECT_FALSE(platform::dio().gameport_open());
    EXPECT_TRUE(sim::output_writes().empty());
}

TEST_F(SimInput, GamePortLevelsOverTime) {
    sim::Config c;
    c.dio.gameport_levels = {{at_ms(2), 0xEF}};
    start(c);
    ASSERT_TRUE(platform::dio().gameport_open());
    // Before the first scripted level the port reads 0xFF.
    EXPECT_EQ(platform::dio().gameport_read(), 0xFF);
    // Added while the world runs, for a time still ahead; it joins the level from the config
    // instead of replacing it.
    sim::gameport_at(at_ms(4), 0x7F);
    sim::run_for_ms(2);
    EXPECT_EQ(platform::dio().gameport_read(), 0xEF);
    sim::run_for_ms(2);
    EXPECT_EQ(platform::dio().gameport_read(), 0x7F);
}

}  // namespace
