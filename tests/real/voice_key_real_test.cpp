// A real run with the voice key and vocal recording: the runner on the Linux backend under a
// virtual X server, capturing from the monitor of a sound server's null sink, both started by
// the test. A tone played into the sink while the first word shows is that item's response; the
// second item gets none. Both items' recordings are written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/machine_settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/xvfb.h"

namespace {

using real_test::kSettings;
using test_support::read_file;
using test_support::read_lines;
using test_support::write_file;

// 16-bit mono PCM.
std::string wav_of(int rate, const std::vector<int16_t>& samples) {
    std::string b;
    auto put32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    b += "RIFF";
    put32(uint32_t(36 + samples.size() * 2));
    b += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(uint32_t(rate));
    put32(uint32_t(rate * 2));
    put16(2);
    put16(16);
    b += "data";
    put32(uint32_t(samples.size() * 2));
    for (int16_t s : samples) put16(uint16_t(s));
    return b;
}

// Two words, each a clock-on frame alone, run without requests or feedback; the voice key is
// named before the time-out, so its capture is resized to 3 s.
constexpr const char* kItems =
    "<ep> <azk> <vm 640,480,480,32,0> <cr> <nfb> <fd 12> <d 6> <id KEYBOARD> <id digitalvox> <id recordvocal> "
    "<t 3000> <ofp 0> <eop>\n"
    "+1 * \"HOUSE\" ;\n"
    "+2 * \"RIVER\" ;\n";

TEST(RealVoiceKey, AToneIntoTheSinkAnswersTheItemAndEveryItemIsRecorded) {
    test_support::ScratchFolder folder;
    test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << "pulseaudio could not be started (scripts/setup installs it)";
    test_support::Xvfb screen("640x480x24");
    ASSERT_TRUE(screen.ok()) << "Xvfb could not be started (scripts/setup installs it)";
    write_file("s.reg", kSettings);
    write_file("voice.itm", kItems);
    std::vector<int16_t> tone(48000 / 2);  // 500 ms of a 1 kHz square wave
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i / 24) % 2 ? 24000 : -24000);
    write_file("tone.wav", wav_of(48000, tone));

    const pid_t pid = test_support::start_program(
        {STIMORA_BINARY, "-settings", "s.reg", "-subjid", "v", "-run", "voice.itm"}, "out.txt", "out.txt.err");
    ASSERT_GT(pid, 0);
    test_support::ChildGuard guard{pid};
    ASSERT_TRUE(test_support::await_line("out.txt", "+1 ", pid)) << read_file("out.txt") << read_file("out.txt.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t player = test_support::PulseServer::spawn({"paplay", "tone.wav"});
    ASSERT_GT(player, 0);
    EXPECT_EQ(test_support::wait_program(pid, std::chrono::seconds(30)), 0) << read_file("out.txt") << read_file("out.txt.err");
    test_support::PulseServer::stop_pid(player);

    EXPECT_NE(read_file("diagnostics.txt").find("voice key: capture sound server, start estimated"), std::string::npos)
        << read_file("diagnostics.txt");
    // Item 1 answered by the tone, after its clock-on and within the window; item 2 not.
    std::vector<std::pair<int, double>> rts;
    for (const std::string& l : read_lines("voice.azk")) {
        int item = 0;
        double rt = 0;
        if (sscanf(l.c_str(), " %d %lf", &item, &rt) == 2) rts.push_back({item, rt});
    }
    ASSERT_EQ(rts.size(), 2u) << read_file("voice.azk");
    EXPECT_EQ(rts[0].first, 1);
    EXPECT_GT(rts[0].second, 0.0);
    EXPECT_LT(rts[0].second, 3000.0);
    EXPECT_EQ(rts[1].first, 2);
    EXPECT_EQ(rts[1].second, -3000.0);
    // Each item's whole window: 3 s at 22050 Hz, 16-bit, and the file's own 109 bytes.
    EXPECT_EQ(read_file("voicev1.WAV").size(), 3u * 44100 + 109);
    EXPECT_EQ(read_file("voicev2.WAV").size(), 3u * 44100 + 109);
}

}  // namespace
