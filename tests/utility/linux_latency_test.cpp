// The sound latency test on the Linux backend through a sound server whose null sink's monitor
// is the capture input: the loopback cable of a lab, in software. The figure is whatever the
// server gives; the test asserts that the tones are found and their latency stable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/files.h"
#include "tests/support/pulse_server.h"
#include "tests/utility/tickwise_run.h"

namespace {

TEST(LinuxLatency, TonesThroughTheNullSinkAreFoundAndStable) {
    test_support::ScratchFolder folder;
    test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << "the sound server did not start";
    tickwise_test::TickwiseRun r =
        tickwise_test::run_tickwise({"--latency-test", "3", "--period", "100", "--store", "-settings", "lab.reg"});
    pulse.stop();
    ASSERT_EQ(r.status, 0) << r.err << ::testing::PrintToString(r.out);
    EXPECT_TRUE(tickwise_test::has_line(r.out, "; capture: sound server")) << ::testing::PrintToString(r.out);
    int tones = 0, found = 0, threshold = 0;
    double mean = 0, sd = 0;
    for (const std::string& l : r.out) {
        if (size_t at = l.find(", threshold "); at != std::string::npos) threshold = std::atoi(l.c_str() + at + 12);
        std::sscanf(l.c_str(), "Tones played %d, onsets found %d", &tones, &found);
        std::sscanf(l.c_str(), "Latency from capture: %lf ms, Standard Deviation: %lf ms", &mean, &sd);
    }
    EXPECT_GT(threshold, 0) << "the tone was heard when the signal strengths were measured";
    EXPECT_GE(tones, 10);
    EXPECT_GE(found, tones / 2) << "most tones are found";
    EXPECT_GT(mean, 0.0);
    EXPECT_LT(sd, 10.0) << "the latency is stable from tone to tone";
    EXPECT_NE(tickwise_test::slurp("lab.reg").find("\\Onset]"), std::string::npos);
}

}  // namespace
