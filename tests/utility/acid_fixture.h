// The acid test's simulated machine: a world at a refresh rate with the 640x480x32 mode tuned
// (the values --tune stores there), and the blanks between the pages the display showed.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "core/settings.h"
#include "core/timebase.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"

class AcidSimTest : public SimTest {
protected:
    // A simulated machine at hz with the mode tuned; c brings the faults of the test.
    void begin_at(double hz, sim::Config c = {}) {
        const sim::Config machine = utility::simulated_machine(hz);
        c.display.refresh_ms = machine.display.refresh_ms;
        c.display.blit_ns_per_line = machine.display.blit_ns_per_line;
        c.display.refusal_ns = machine.display.refusal_ns;
        c.timer = machine.timer;
        c.record_switches = false;
        start(c);
        mode = {640, 480, 480, 32, int(hz)};
        const std::string key = core::key_name(core::kKeyVideoMode, "0 Primary Display", mode);
        ASSERT_TRUE(core::registry_write(nullptr, key, hz == 60 ? "13 16.967 480 16.667" : "3 7.244 480 6.944"));
        ASSERT_TRUE(core::timebase_init(nullptr));
    }
    // Blanks between the pages that became visible, from page `from` on.
    static std::vector<int64_t> gaps(size_t from = 0) {
        std::vector<int64_t> g;
        const std::vector<sim::VisiblePage> p = sim::visible_pages();
        for (size_t i = from + 1; i < p.size(); ++i) g.push_back(p[i].retrace - p[i - 1].retrace);
        return g;
    }
    core::VideoMode mode;
};
