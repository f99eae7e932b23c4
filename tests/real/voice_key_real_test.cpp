// A real run with the voice key and vocal recording: the runner on the Linux backend under a
// virtual X server, capturing from the monitor of a sound server's null sink, both started by
// the test. A tone played into the sink while the first word shows is that item's response; the
// second item gets none. Both items' recordings are written.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pulse_server.h"
#include "tests/support/xvfb.h"

namespace {

using test_support::read_file;
using test_support::write_file;

// Starts a program with standard output and error to out_file and out_file.err.
pid_t spawn_to(const std::vector<std::string>& args, const std::string& out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit status, or -1 when it did not end in time (it is then killed).
int wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream s(read_file(path));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

bool await_line(const std::string& path, const std::string& start, pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        for (const std::string& l : lines_of(path))
            if (l.compare(0, start.size(), start) == 0) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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

constexpr const char* kSettings =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Video_Driver]\n"
    "@=\"0 Primary Display\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\0 Primary Display\\640x480(480)_32bpp_0Hz]\n"
    "@=\"11 20.833 240 16.667\"\n";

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

    const pid_t pid = spawn_to({STIMORA_BINARY, "-settings", "s.reg", "-subjid", "v", "-run", "voice.itm"}, "out.txt");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(await_line("out.txt", "+1 ", pid)) << read_file("out.txt") << read_file("out.txt.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t player = test_support::PulseServer::spawn({"paplay", "tone.wav"});
    ASSERT_GT(player, 0);
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(30)), 0) << read_file("out.txt") << read_file("out.txt.err");
    test_support::PulseServer::stop_pid(player);

    EXPECT_NE(read_file("diagnostics.txt").find("voice key: capture sound server, start estimated"), std::string::npos)
        << read_file("diagnostics.txt");
    // Item 1 answered by the tone, after its clock-on and within the window; item 2 not.
    std::vector<std::pair<int, double>> rts;
    for (const std::string& l : lines_of("voice.azk")) {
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
