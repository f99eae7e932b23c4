// The digital I/O test: the device choice shared with the runner, the live inputs and the
// active-low outputs on the simulated 8255, the board library and the game port.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"
#include "utility/dio_test.h"

namespace {

using namespace utility;

class DioRun : public SimTest {};

// A "Registry" text looks its device up in the settings: on the simulated machine.
TEST_F(DioRun, DeviceChoiceIsTheRunnersParser) {
    start();
    struct Case {
        const char* text;
        bool ok;
        core::PioChoice::Kind kind;
        int address;
    } cases[] = {
        {"310", true, core::PioChoice::DirectPort, 0x310},
        {"0x310", true, core::PioChoice::DirectPort, 0x310},
        {"xyz", false, core::PioChoice::DirectPort, 0},
        {"Joystick at 201 (TEST ONLY)", true, core::PioChoice::GamePort, 0x201},
        {"InstaCal Board 2 PCI-DIO24", true, core::PioChoice::InstaCalBoard, 2},
        {"InstaCal Board", false, core::PioChoice::InstaCalBoard, 0},
        {"Registry PCI card 0000:03:00.0", false, core::PioChoice::DirectPort, 0},  // no such device here
        {"", false, core::PioChoice::DirectPort, 0},
    };
    for (const Case& c : cases) {
        core::PioChoice got;
        EXPECT_EQ(core::parse_pio_choice(c.text, &got), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(got.kind, c.kind) << c.text;
        EXPECT_EQ(got.address, c.address) << c.text;
    }
    EXPECT_EQ(dio_choice_lines({"PCI-DIO24"}, false, {}), std::vector<std::string>({"InstaCal Board 0 PCI-DIO24"}));
    EXPECT_EQ(dio_choice_lines({}, true, {{"Parallel card", "0000:03:00.0"}}),
              std::vector<std::string>({"310", "300", "Joystick at 201 (TEST ONLY)", "Registry Parallel card 0000:03:00.0"}));
}

TEST(DioTest, OutputBitsAndInputTexts) {
    bool boxes[8] = {};
    EXPECT_EQ(dio_output_byte(boxes), 255);
    boxes[3] = true;
    EXPECT_EQ(dio_output_byte(boxes), 247);
    const std::vector<std::string> in = dio_input_texts(0x8001, false);
    EXPECT_EQ(in[0], "high");
    EXPECT_EQ(in[1], "low");
    EXPECT_EQ(in[15], "high");
    const std::vector<std::string> g = dio_input_texts(0x5, true);
    EXPECT_EQ(g[2], "high");
    EXPECT_EQ(g[3], "low");
    for (int i = 4; i < 16; ++i) EXPECT_EQ(g[size_t(i)], "NA");
    EXPECT_EQ(dio_benchmark_text(0.001, 0.004, 0.105),
              "Benchmark of InstaCal drivers.\nBenchmark Overhead: 0.001 ms\nInput: 0.004 ms (0.003)\nOutput: 0.105 ms "
              "(0.104)\n");
}

// The 8255 at 0x300: 0x92 to the control port, 2 ms, 255 to port C; box 3 writes 247; the
// inputs change the displays only when they change; Stop writes 0x9B.
TEST_F(DioRun, DirectPortStartPollOutputStop) {
    sim::Config c;
    c.dio.levels = {{0, 0, 0xFF}, {0, 1, 0xFF}, {2000000000, 0, 0xFE}};
    start(c);
    DioTest t;
    ASSERT_TRUE(dio_start(&t, "300"));
    std::vector<sim::DioCall> calls = sim::dio_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].text, "out 0x303 146");
    EXPECT_EQ(calls[2].text, "out 0x302 255");
    EXPECT_EQ(calls[2].time_ns - calls[1].time_ns, 2000000);
    EXPECT_TRUE(dio_poll(&t));
    EXPECT_EQ(t.inputs[0], "high");
    EXPECT_FALSE(dio_poll(&t));  // unchanged: nothing redrawn
    sim::run_for_ms(1500);
    EXPECT_TRUE(dio_poll(&t));
    EXPECT_EQ(t.inputs[0], "low");
    EXPECT_TRUE(dio_output_bit(&t, 3, true));
    EXPECT_EQ(sim::dio_call_texts().back(), "out 0x302 247");
    dio_stop(&t, true);
    EXPECT_EQ(sim::dio_call_texts()[sim::dio_call_texts().size() - 2], "out 0x303 155");
    EXPECT_EQ(t.inputs[0], "?");
    EXPECT_FALSE(dio_output_bit(&t, 3, false));
    EXPECT_EQ(sim::message_boxes().back().text, "Must be Started First!");
}

TEST_F(DioRun, StartWhileRunningStopsFirstAndBadTextsRefused) {
    start();
    DioTest t;
    EXPECT_FALSE(dio_start(&t, "xyz"));
    EXPECT_EQ(sim::message_boxes().back().text, "Error in PIO port address");
    ASSERT_TRUE(dio_start(&t, "300"));
    ASSERT_TRUE(dio_start(&t, "310"));
    const std::vector<std::string> calls = sim::dio_call_texts();
    // The first board's control word back to inputs before the second is set up.
    auto at = std::find(calls.begin(), calls.end(), "out 0x303 155");
    auto next = std::find(calls.begin(), calls.end(), "out 0x313 146");
    ASSERT_NE(at, calls.end());
    ASSERT_NE(next, calls.end());
    EXPECT_LT(at, next);
}

TEST_F(DioRun, BoardLibraryAndGamePortAndSave) {
    start();
    DioTest t;
    ASSERT_TRUE(dio_start(&t, "InstaCal Board 0 PCI-DIO24"));
    EXPECT_TRUE(dio_output_bit(&t, 3, true));  // 247: C low 7, C high 15
    const std::vector<std::string> calls = sim::dio_call_texts();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "bout 0 12 7");
    EXPECT_EQ(calls.back(), "bout 0 13 15");
    std::string results;
    EXPECT_TRUE(dio_benchmark(&t, &results));
    EXPECT_EQ(results.rfind("Benchmark of InstaCal drivers.\n", 0), 0u);
    dio_stop(&t, false);

    ASSERT_TRUE(dio_start(&t, "Joystick at 201 (TEST ONLY)"));
    EXPECT_TRUE(dio_poll(&t));
    EXPECT_EQ(t.inputs[4], "NA");
    EXPECT_FALSE(dio_benchmark(&t, &results));
    EXPECT_EQ(sim::message_boxes().back().text, "Benchmark only provided for InstaCal routines...");
    dio_stop(&t, true);

    std::string stored;
    EXPECT_FALSE(dio_save("Joystick at 201 (TEST ONLY)"));
    EXPECT_FALSE(dio_save("zz"));
    EXPECT_FALSE(core::registry_read(nullptr, core::key_name(core::kKeyPioAddress), &stored));
    EXPECT_TRUE(dio_save("InstaCal Board 2 PCI-DIO24"));
    ASSERT_TRUE(core::registry_read(nullptr, core::key_name(core::kKeyPioAddress), &stored));
    EXPECT_EQ(stored, "InstaCal Board 2 PCI-DIO24");
    int address = 0;
    core::PioKind kind;
    EXPECT_TRUE(core::pio_address(nullptr, &address, &kind));  // the runner reads what was saved
    EXPECT_EQ(kind, core::PioKind::InstaCalBoard);
    EXPECT_EQ(address, 2);
}

// A board whose reads fail (a device that vanished): polling stops with the library's message,
// the outputs stay as they were.
TEST_F(DioRun, ReadFailureStopsPolling) {
    sim::Config c;
    c.dio.in_rc = 7;
    start(c);
    DioTest t;
    ASSERT_TRUE(dio_start(&t, "InstaCal Board 1 X"));
    EXPECT_FALSE(dio_poll(&t));
    EXPECT_FALSE(t.running);
    EXPECT_EQ(sim::message_boxes().back().text.rfind("Error 7 Inputting data\n", 0), 0u);
}

}  // namespace
