// The Linux sound service against a sound server: a PulseAudio daemon with a null sink that
// the test starts itself (in a private runtime folder) and stops by its process id. The sink's
// monitor is recorded while clicks are started at chosen times; the recording must hold them
// in order, with the spacing asked for. The server's time stamps are those of the calls, so
// nothing here checks an absolute latency.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "tests/support/pulse_server.h"

extern char** environ;

namespace {

// The sound server's programs, started with their arguments and stopped by their process ids.
pid_t spawn(const std::vector<std::string>& args) { return test_support::PulseServer::spawn(args); }
void stop(pid_t pid) { test_support::PulseServer::stop_pid(pid); }
int run(const std::vector<std::string>& args) { return test_support::PulseServer::run(args); }

class SoundServer : public ::testing::Test {
protected:
    virtual bool shared_memory() const { return false; }
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("stimora_pulse_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
        chmod(dir_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
        // Without shared memory between client and server: with it, the server (16.1) was seen to
        // abort when an output stream went away, and its client library then to hang in a read.
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--disallow-exit", "--use-pid-file=no", "-L",
                                         "module-null-sink sink_name=nullsink rate=48000", "-L",
                                         "module-native-protocol-unix", "-L", "module-always-sink"};
        if (!shared_memory()) args.push_back("--disable-shm=yes");
        daemon_ = spawn(args);
        ASSERT_GT(daemon_, 0) << "pulseaudio could not be started";
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            up = run({"pactl", "info"}) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(up) << "pulseaudio did not answer";
        run({"pactl", "set-default-sink", "nullsink"});
        run({"pactl", "set-default-source", "nullsink.monitor"});
        saved_ = platform::g_services;
        ASSERT_TRUE(platform::use_linux());
    }
    void TearDown() override {
        if (platform::Sound* s = platform::sound()) s->close();
        platform::install(saved_);
        stop(recorder_);
        stop(daemon_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    pid_t daemon_ = -1;
    pid_t recorder_ = -1;
    platform::Services saved_;
};

// The starts of clicks in a stereo 16-bit recording: the first sample above threshold after
// at least `gap` quiet frames, with its level.
struct Click {
    int64_t frame;
    int level;
};
std::vector<Click> clicks_in(const std::vector<int16_t>& lr, int threshold, int64_t gap) {
    std::vector<Click> out;
    int64_t quiet = gap;
    for (size_t i = 0; i + 1 < lr.size(); i += 2) {
        const int v = std::abs(int(lr[i]));
        if (v >= threshold) {
            if (quiet >= gap) out.push_back(Click{int64_t(i / 2), v});
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

TEST_F(SoundServer, ClicksStartedAtChosenTimesAreRecordedInOrderWithTheirSpacing) {
    platform::Sound* s = platform::sound();
    ASSERT_NE(s, nullptr);
    std::string error;
    // No card here: hw:0,0 cannot be had, and the sound server is named as the fallback.
    ASSERT_EQ(s->open("", &error), 0) << error;
    EXPECT_EQ(s->time_source(), "sound server, onsets estimated");
    EXPECT_FALSE(s->onsets_measured());
    EXPECT_EQ(s->fallback_reason().rfind("hw:0,0: ", 0), 0u) << s->fallback_reason();
    EXPECT_GT(s->rate(), 0);

    const std::string raw = (dir_ / "monitor.raw").string();
    recorder_ = spawn({"parec", "-d", "nullsink.monitor", "--format=s16le", "--rate=48000", "--channels=2",
                       "--latency-msec=10", "--raw", raw});
    ASSERT_GT(recorder_, 0);
    // A server stream takes a second or two to get going: a silent start that has come
    // back through the stream shows it runs.
    const std::vector<int16_t> silence(48, 0);
    const int quiet = s->create_buffer(platform::SoundFormat{48000, 1, 16}, silence.data(), silence.size() * 2, &error);
    ASSERT_NE(quiet, 0) << error;
    bool running = false;
    for (int i = 0; i < 50 && !running; ++i) {
        ASSERT_TRUE(s->start_at(quiet, platform::counter() + 50000000));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        for (const platform::SoundStartRecord& r : s->take_starts()) running = running || r.late_frames == 0;
    }
    ASSERT_TRUE(running) << "the stream never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Three clicks of falling level, 200 and 300 ms apart.
    std::vector<int16_t> click(96, 0);
    const int levels[3] = {30000, 20000, 10000};
    std::vector<int> buffers;
    for (int level : levels) {
        for (int16_t& v : click) v = int16_t(level);
        buffers.push_back(s->create_buffer(platform::SoundFormat{48000, 1, 16}, click.data(), click.size() * 2, &error));
        ASSERT_NE(buffers.back(), 0) << error;
    }
    const int64_t t0 = platform::counter() + 300000000;
    const int64_t offsets_ms[3] = {0, 200, 500};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->start_at(buffers[size_t(i)], t0 + offsets_ms[i] * 1000000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::vector<platform::SoundStartRecord> starts = s->take_starts();
    const int rate = s->rate();
    s->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop(recorder_);
    recorder_ = -1;

    // The device's own record: three starts, none late, at the frames of their times.
    ASSERT_EQ(starts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(starts[size_t(i)].buffer, buffers[size_t(i)]);
        EXPECT_EQ(starts[size_t(i)].late_frames, 0) << i;
    }
    // The server's stamps are call times, so the clock mapping wobbles by a frame or so.
    EXPECT_NEAR(double(starts[1].frame - starts[0].frame), 200.0 * rate / 1000, rate / 1000.0);
    EXPECT_NEAR(double(starts[2].frame - starts[1].frame), 300.0 * rate / 1000, rate / 1000.0);

    // The monitor's recording: the clicks in order of level, 200 and 300 ms apart (to a few
    // ms: the server may resample and move periods, never by whole tens of ms).
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> lr;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    lr.resize(bytes.size() / 2);
    std::memcpy(lr.data(), bytes.data(), lr.size() * 2);
    const std::vector<Click> found = clicks_in(lr, 5000, 4800);
    ASSERT_EQ(found.size(), 3u) << "recorded " << lr.size() / 2 << " frames";
    EXPECT_GT(found[0].level, found[1].level);
    EXPECT_GT(found[1].level, found[2].level);
    EXPECT_NEAR(double(found[1].frame - found[0].frame) / 48.0, 200.0, 5.0);
    EXPECT_NEAR(double(found[2].frame - found[1].frame) / 48.0, 300.0, 5.0);
}

// Capture from the sink's monitor through the sound server: a one-shot ring fills and stops;
// a tone played half a second after the start lies in it after a silent stretch.
TEST_F(SoundServer, CaptureFromTheMonitorHoldsATonePlayedAfterTheStart) {
    platform::Sound* s = platform::sound();
    ASSERT_NE(s, nullptr);
    std::string error;
    ASSERT_EQ(s->open("", &error), 0) << error;
    ASSERT_EQ(s->capture_open(22050, 2 * 22050 * 2, &error), 0) << error;  // two seconds
    EXPECT_EQ(s->capture_time_source(), "sound server, start estimated");
    EXPECT_EQ(s->capture_ring_bytes(), 88200);

    // The server's streams take a while to run: wait until silence comes back through the
    // capture side (its position moves).
    bool moving = false;
    for (int i = 0; i < 50 && !moving; ++i) {
        ASSERT_TRUE(s->capture_start(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int64_t at = 0;
        ASSERT_TRUE(s->capture_positions(&at, nullptr));
        moving = at > 0;
        s->capture_stop();
    }
    ASSERT_TRUE(moving) << "the capture stream never ran";

    std::vector<int16_t> tone(48000 / 5);  // 200 ms
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i / 24) % 2 ? 20000 : -20000);  // 1 kHz square
    const int b = s->create_buffer(platform::SoundFormat{48000, 1, 16}, tone.data(), tone.size() * 2, &error);
    ASSERT_NE(b, 0) << error;
    // A fresh ring (the looping starts above left data in it), then a one-shot capture.
    ASSERT_EQ(s->capture_open(22050, 88200, &error), 0) << error;
    ASSERT_TRUE(s->capture_start(false));
    ASSERT_TRUE(s->start_at(b, platform::counter() + 500000000));
    platform::CaptureStatus st;
    bool stopped = false;
    for (int i = 0; i < 60 && !stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(s->capture_status(&st));
        stopped = !st.capturing;
    }
    ASSERT_TRUE(stopped) << "a one-shot capture did not stop when full";
    std::vector<int16_t> got(44100);
    ASSERT_TRUE(s->capture_copy(0, got.data(), 88200));
    s->capture_close();
    s->close();
    size_t first = got.size();
    for (size_t i = 0; i < got.size() && first == got.size(); ++i)
        if (std::abs(int(got[i])) > 5000) first = i;
    ASSERT_LT(first, got.size()) << "the tone is not in the capture";
    // Silence before it, for at least a fifth of a second (the server's latency is well under
    // the half second).
    EXPECT_GT(first, 22050u / 5);
    size_t loud = 0;
    for (size_t i = first; i < std::min(got.size(), first + 4410); ++i) loud += std::abs(int(got[i])) > 5000;
    EXPECT_GT(loud, 2000u);
}

// A sound server that dies under open streams: it was seen to abort on a loaded machine, and
// with shared memory between them its client library then stays stuck inside the capture's
// wait. Closing the capture and the output still comes back, within the bounded wait for the
// streams' threads.
class SoundServerWithSharedMemory : public SoundServer {
protected:
    bool shared_memory() const override { return true; }
};

TEST_F(SoundServerWithSharedMemory, AServerThatDiesUnderTheStreamsDoesNotHangTheirClose) {
    platform::Sound* s = platform::sound();
    ASSERT_NE(s, nullptr);
    std::string error;
    ASSERT_EQ(s->open("", &error), 0) << error;
    ASSERT_EQ(s->capture_open(22050, 22050, &error), 0) << error;
    ASSERT_TRUE(s->capture_start(true));
    bool moving = false;
    for (int i = 0; i < 50 && !moving; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int64_t at = 0;
        ASSERT_TRUE(s->capture_positions(&at, nullptr));
        moving = at > 0;
    }
    ASSERT_TRUE(moving) << "the capture stream never ran";
    std::vector<int16_t> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i / 24) % 2 ? 20000 : -20000);
    const int b = s->create_buffer(platform::SoundFormat{48000, 1, 16}, tone.data(), tone.size() * 2, &error);
    ASSERT_NE(b, 0) << error;
    ASSERT_TRUE(s->play_once(b));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The closes on a thread of their own, so that a hang fails the test instead of stopping it.
    struct Closing {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto c = std::make_shared<Closing>();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread closer([s, c] {
        s->capture_close();
        s->close();
        std::lock_guard<std::mutex> g(c->m);
        c->done = true;
        c->cv.notify_all();
    });
    bool done = false;
    {
        std::unique_lock<std::mutex> lk(c->m);
        done = c->cv.wait_for(lk, std::chrono::seconds(15), [&] { return c->done; });
    }
    if (done) {
        closer.join();
    } else {
        closer.detach();
    }
    ASSERT_TRUE(done) << "closing the streams of a dead sound server hung";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_FALSE(s->capture_is_open());
    EXPECT_FALSE(s->is_open());
}

}  // namespace
