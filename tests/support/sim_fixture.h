// Test fixture that runs each test in a fresh simulated world.
#pragma once
#include <gtest/gtest.h>

#include "platform/sim/sim.h"

class SimTest : public ::testing::Test {
protected:
    // Tests change config before calling start(), or call start() with their own.
    void SetUp() override {}
    void TearDown() override {
        if (sim::active()) sim::end();
    }
    void start(const sim::Config& c = {}) { sim::begin(c); }
};
