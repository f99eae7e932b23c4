// The simulated platform: a scripted world on a virtual clock.
//
// Every thread started through the platform is a participant. Exactly one participant runs at
// a time; it hands the baton on only at a platform call that blocks or takes time (sleep, event
// wait, thread join, vertical-blank query, a lock held by another participant). The next
// participant is the runnable one first by (wake time, creation order). When none is runnable,
// virtual time jumps to the earliest timed wake-up; when none has one, that is a deadlock and
// the run fails with a dump of every participant.
//
// Millisecond-timer callbacks run inline from the scheduler, as participants of their own, so
// they must not block.
//
// A non-zero Config::seed explores another legal run of the same world: participants due at the
// same virtual time go in an order drawn from the seed instead of creation order, the first
// retrace starts up to one refresh interval later, and each vertical-blank status query costs a
// drawn time near poll_ns. The refresh interval never changes. A run is fully determined by its
// seed, and a failing one (a deadlock, a failed check, a crash) prints the seed to be replayed.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/platform.h"
#include "platform/sim/sim_file.h"
#include "platform/sim/sim_input.h"
#include "platform/sim/sim_net.h"
#include "platform/sim/sim_sound.h"
#include "platform/sim/sim_panels.h"
#include "platform/sim/sim_work_lock.h"

namespace sim {

// A page that became visible: at the start of the blank of retrace `retrace` (numbered as the
// vertical-blank model counts them: retrace k starts at phase_ms + k * refresh_ms).
struct VisiblePage {
    int64_t retrace = 0;
    int64_t time_ns = 0;    // virtual time of that blank's start
    uint64_t hash = 0;      // platform::image_hash of the page
    int flip = 0;           // 1 for the chain's first flip, 2 for the next, ...
    std::shared_ptr<const platform::Image> pixels;  // the page itself, with keep_pixels
};

// A time window [from_ns, until_ns) of virtual time.
struct TimeWindow {
    int64_t from_ns = 0;
    int64_t until_ns = 0;
};

struct DisplayConfig {
    std::vector<platform::DisplayDriver> drivers = {{0, "Primary Display", ""}};
    double refresh_ms = 1000.0 / 60.0;   // retrace interval
    double blank_fraction = 0.05;        // vertical blank length as a part of the interval
    double phase_ms = 0.0;               // time of the first retrace's start
    int64_t poll_ns = 5000;              // cost of one vertical-blank status query
    bool fail_first_query = false;       // the first status query fails
    int64_t fail_from_ns = -1;           // queries fail from this virtual time on (-1: never)
    long fail_code = 0x88760219;         // code of a failing query (a generic display error)
    std::vector<int64_t> invisible_retraces;  // indices of retraces whose blank is never seen
    int64_t no_blank_from_ns = -1;       // from this time the blank never comes
    int64_t endless_blank_from_ns = -1;  // from this time the display stays in its blank
    // The faults above concern the status query only: flips become visible at every retrace.

    // Modes offered; empty: the common sizes from 640x480 to 2560x1440 at 8, 16, 24 and 32
    // bpp, at the rate of refresh_ms.
    std::vector<platform::DisplayMode> modes;
    uint64_t video_memory_bytes = uint64_t(64) << 20;  // what the memory query reports
    // Fault injection: a non-zero code makes that operation fail with it.
    long video_memory_fail_code = 0;
    long exclusive_fail_code = 0;        // acquire_exclusive
    long release_fail_code = 0;          // release_exclusive (the screen is given back anyway)
    long set_mode_fail_code = 0;
    long restore_mode_fail_code = 0;     // (the mode is restored anyway)
    long chain_fail_code = 0;            // create_flip_chain, with any n
    int oom_from_buffers = 0;            // chains of this many back buffers or more: out of video memory
    bool no_flip = false;                // chains are refused: no flipping hardware
    int missing_page = -1;               // page(i) answers nullptr for this index
    long system_palette_fail_code = 0;
    long set_palette_fail_code = 0;
    std::vector<TimeWindow> flip_busy;   // flips in these windows are refused (still drawing)
    int64_t flip_fail_from_ns = -1;      // from this time flips fail with flip_fail_code
    long flip_fail_code = 0x887601C2;    // (surface lost)
    int64_t refusal_ns = 2000;           // virtual time a refused flip, blit or fill costs
    bool keep_pixels = false;            // keep a copy of every page that became visible
    // Virtual time a blit takes: blit_ns, plus blit_ns_per_line for each line copied.
    int64_t blit_ns = 0;
    int64_t blit_ns_per_line = 0;
    // A driver whose flip does not wait: a flip while one is pending is accepted at once (the
    // pending one is not shown on its own), while flip_pending() still tells the truth.
    bool cheating_flip = false;
    // Called when a page becomes visible (for writing pictures); must not block.
    std::function<void(const VisiblePage&, const platform::Image&)> on_visible;
    // The time source the display says it took at each set_mode (sources_used): its own
    // blanks, exact in virtual time, by default. A test names a modelled one, or a change to
    // another while a mode is set, as a real display falls back when its clock stops
    // answering (the blanks themselves stay as they are).
    std::string time_source = "simulated vertical blank (virtual time)";
    bool time_source_measured = true;
    int64_t source_change_at_ns = -1;  // from this time on (-1: never) the display takes:
    std::string changed_source = "modelled";
    bool changed_source_measured = false;
};

struct TimerConfig {
    bool fail_caps = false;    // the capabilities cannot be read
    bool fail_create = false;  // starting a periodic timer fails
    unsigned min_period_ms = 1;
    // Late calls: the call due at a millisecond (counted from the timer's start, from 1)
    // comes this many ns late. Calls due while it is late are skipped (one call, re-grid).
    std::map<int64_t, int64_t> late_ns;
    // Jitter: every call comes a drawn 0 to jitter_ns - 1 ns late (a draw fixed by jitter_seed
    // and the call's index), on top of late_ns.
    int64_t jitter_ns = 0;
    uint64_t jitter_seed = 1;
};

struct MessageBox;

struct Config {
    DisplayConfig display;
    TimerConfig timer;
    std::string settings_path;  // empty: an in-memory store
    // The lock on folders' working files; null: the in-memory one (sim_work_lock.h), which
    // refuses with work_lock_error when that is not empty.
    platform::WorkLock* work_lock = nullptr;
    std::string work_lock_error;
    bool no_frequency = false;  // the clock reports no high-resolution counter
    int priority_error = 0;     // errno returned by every set_priority (0: success)
    int process_priority_error = 0;
    bool fail_thread_start = false;
    // Late wakes: for a participant of that name, its n-th sleep that takes time (counted from
    // 1 over the participant's life) ends this many ns late.
    std::map<std::string, std::map<int64_t, int64_t>> late_sleeps;
    // Message-box answers by caption, and the answer for any other caption.
    std::map<std::string, int> answers;
    int default_answer = platform::kOk;
    // When set, answers every box (and may look at the world as it stands when it is shown).
    std::function<int(const MessageBox&)> answer_with;
    // When set, what the display's window hands the shell (Ui::next_window_event): called at
    // each read, true with the event when there is one (the experimenter's Escape, say).
    std::function<bool(platform::ScreenEvent*)> window_events;
    std::map<uint32_t, std::string> host_names;  // reverse lookups that succeed
    NetConfig net;                               // the network peer (sim_net.h)
    // The network service instead of the simulated peer (a run on the simulated machine that
    // reports to a real monitor); null: the peer.
    platform::Net* real_net = nullptr;
    InputConfig input;                           // attached input devices (sim_input.h)
    DioConfig dio;                               // the digital I/O board and the game port
    FileConfig files;                            // file faults and the machine's name (sim_file.h)
    SoundConfig sound;                           // the sound device (sim_sound.h)
    PanelConfig panels;                          // windows, panels and the operator (sim_panels.h)
    bool record_switches = true;                 // keep the trace of baton hand-overs
    // 0: ties go by creation order, phase_ms and poll_ns as given. Otherwise ties are shuffled,
    // phase_ms gets a drawn offset in [0, refresh_ms) (config() shows the phase in force) and
    // each status query costs a drawn time from poll_ns / 2 to 2 x poll_ns, more than poll_ns
    // only while under a quarter of the blank, so no blank goes unseen.
    uint64_t seed = 0;
};

struct MessageBox {
    platform::Window owner;
    std::string caption;
    platform::Icon icon;
    std::string text;
    platform::Buttons buttons;
    std::string thread;  // name of the calling participant
    int64_t time_ns;
};

// One baton hand-over, or one timer call.
struct Switch {
    int64_t time_ns;
    std::string to;
};

struct TimerCall {
    unsigned id;
    int64_t time_ns;
};

// Starts the simulation: installs the simulated backend and makes the calling thread the
// participant "main". The clock starts at start_ns.
void begin(const Config& config = {}, int64_t start_ns = 1000000000);
// Ends it: participants still alive are unwound, the previous backend is restored.
void end();
bool active();

// The world as it stands. Valid between begin() and end().
Config& config();
int64_t now_ns();
// Moves the clock by running the world (the calling participant sleeps).
void run_for_ns(int64_t ns);
void run_for_ms(double ms);

const std::vector<MessageBox>& message_boxes();
void clear_message_boxes();
const std::vector<Switch>& switches();
const std::vector<TimerCall>& timer_calls();
std::vector<std::string> debug_lines();
int timer_period_depth();                 // begin_period calls less end_period calls
platform::ThreadPriority priority_of(const std::string& thread_name);  // last priority set
platform::ProcessPriority process_priority();
int vblank_queries();                     // status queries made so far

// The simulated display as it stands.
struct DisplayState {
    bool exclusive = false;
    int display = -1;               // driver index taken, -1 when none
    bool mode_set = false;
    platform::DisplayMode mode;     // the mode set
    int back_buffers = 0;           // n of the flip chain, 0 without one
    bool flip_pending = false;
    bool desktop_shown = false;     // show_desktop, until the next visible flip
    bool palette_set = false;
    std::vector<uint32_t> palette;  // the installed palette
    int flips = 0;                  // flips that became visible since the chain was made
};
// Each brings the display up to date with the virtual time first (a flip due is applied).
DisplayState display_state();
// Every page that became visible, oldest first, over the world's life.
std::vector<VisiblePage> visible_pages();
// The display operations that change its state, in order, as text: "acquire_exclusive 0",
// "set_mode 640x480x8@60", "create_flip_chain 3", "set_palette", "show_desktop",
// "release_flip_chain", "restore_mode", "release_exclusive"; a failed one ends in " -> %lx".
std::vector<std::string> display_calls();
// Every participant with its state, as the deadlock report prints it.
std::string dump();

// In-memory settings (when no file was named): direct access and fault injection.
std::map<std::string, std::map<std::string, std::string>>& settings_keys();
void settings_set_binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes);
void settings_fail_reads(const std::string& key, int code);   // reads of key fail with code
void settings_fail_writes(const std::string& key, int code, int stage);

}  // namespace sim
