// The simulated display: the vertical-blank model, the mode list, the flip chain in memory and
// the record of every page that became visible. Internal to the simulation.
//
// Flips take effect lazily: a flip due at a blank is applied (the chain rotated, the page
// recorded with the blank's time) by the first display call at or after that time (the
// retrace thread's status polls make that soon after the blank). Only one
// participant runs at a time, so no lock is needed, and every page access goes through a
// display call, which sees the chain as it stands at the virtual time of the call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/sim/sim.h"

namespace sim::detail {

class SimDisplay : public platform::Display {
public:
    std::vector<platform::DisplayDriver> enumerate_drivers() override;
    platform::VblankStatus vblank_status(int display) override;
    std::vector<platform::DisplayMode> list_modes(int display) override;
    long acquire_exclusive(int display) override;
    long release_exclusive() override;
    long set_mode(const platform::DisplayMode& mode) override;
    long restore_mode() override;
    long video_memory_total(uint64_t* bytes) override;
    long create_flip_chain(int back_buffers) override;
    void release_flip_chain() override;
    int back_buffer_count() override;
    platform::Image* page(int i) override;
    long flip() override;
    bool flip_pending() override;
    long blit(int page, int x, int y, const platform::Image& src, const platform::Rect& src_rect) override;
    long fill(int page, const platform::Rect& r, uint32_t pixel) override;
    long system_palette(std::vector<uint32_t>* entries) override;
    long set_palette(const std::vector<uint32_t>& entries) override;
    long show_desktop() override;
    std::vector<platform::DisplaySourceUse> sources_used(int64_t after) override;
    int64_t sources_used_serial() override;

    DisplayState state();
    const std::vector<VisiblePage>& visible();
    const std::vector<std::string>& calls() const { return calls_; }

private:
    void update();                         // applies a flip whose blank has come
    void source_change();                  // takes the configured change of source when its time has come
    long refuse(long code);                // a refused call: costs refusal_ns
    long log(const std::string& call, long code);
    void drop_chain();
    int chain_pages() const { return int(pages_.size()); }

    bool exclusive_ = false;
    int display_ = -1;
    bool mode_set_ = false;
    platform::DisplayMode mode_;
    std::vector<platform::Image> pages_;  // front and back pages; empty without a chain
    bool pending_ = false;
    int64_t pending_at_ns_ = 0;           // start of the blank that shows it
    int64_t pending_retrace_ = 0;
    bool desktop_ = false;
    bool palette_set_ = false;
    std::vector<uint32_t> palette_;
    int flips_ = 0;
    std::vector<VisiblePage> visible_;
    std::vector<std::string> calls_;
    platform::DisplaySourceLog sources_;
    bool source_changed_ = false;          // the mode's source is the changed one
};

// The display of the world being begun, and its end.
platform::Display* display_begin();
void display_end();

}  // namespace sim::detail
