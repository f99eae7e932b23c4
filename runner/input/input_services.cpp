// The job services of a real run: the input devices of devices.cpp, the mapping lists, the
// looking-time table and the zillion response table.
#include <memory>
#include <mutex>
#include <new>

#include "core/report.h"
#include "platform/platform.h"
#include "runner/input/devices.h"
#include "runner/input/voice_capture.h"
#include "runner/language/test_stats.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// The input lock: the six lists and the looking-time table. Held only for short lookups and
// changes, never across a platform call that blocks.
struct Lists {
    std::mutex lock;
    std::vector<ButtonId> slots[kListCount];  // an empty slot is nullptr
    std::vector<LookingTimeNode> looking_time;
};

Lists g_lists;
ZillionTable g_zillion;
// Owns the array that g_zillion.entries points at. Code that replaces or frees the array has to
// set entries and capacity along with it, since the collecting side indexes through the bare
// pointer.
std::unique_ptr<ZillionEntry[]> g_zillion_owner;

bool holds(const std::vector<ButtonId>& list, ButtonId id) {
    for (ButtonId s : list)
        if (s == id) return true;
    return false;
}

class InputJobServices : public JobServices {
public:
    bool setup_input_device(const std::string& text) override { return runner::setup_input_device(text); }
    int input_device_count() override { return runner::input_device_count(); }
    ButtonId find_button(const std::string& name) override { return runner::find_button(name); }
    bool has_digital_output() override { return has_output_writer(); }
    bool voice_key_timeout_changed(int timeout_ms) override { return voice_capture_resize(timeout_ms); }
    void write_output(uint32_t value) override { write_output_lines(value); }

    void release_input() override {
        // The threads first: they read the lists.
        shutdown_input();
        std::lock_guard<std::mutex> g(g_lists.lock);
        for (auto& l : g_lists.slots) l.clear();
        g_lists.looking_time.clear();
        // The pointer and the capacity are cleared before the owner frees the array, so that the
        // table does not describe memory that is gone.
        g_zillion.entries = nullptr;
        g_zillion.capacity = 0;
        g_zillion.count.store(0);
        g_zillion_owner.reset();
    }

    bool map_button(ButtonList list, const std::string& name) override {
        // The device search runs before the lock is taken, which keeps the locked part down to the
        // list change. An unknown name is reported and leaves the list as it was.
        const ButtonId id = runner::find_button(name);
        if (!id) {
            diag_print("Button name <%s> not found on input devices", clean_button_name(name).c_str());
            return false;
        }
        std::lock_guard<std::mutex> g(g_lists.lock);
        map_into_list(g_lists.slots[list], id);
        return true;
    }

    void unmap_list(ButtonList list) override {
        std::lock_guard<std::mutex> g(g_lists.lock);
        g_lists.slots[list].clear();
    }

    void unmap_button(ButtonList list, const std::string& name) override {
        const ButtonId id = runner::find_button(name);
        // Unlike in map_button, an unknown name is passed over in silence, since there is nothing
        // to take out of the list.
        if (!id) return;
        std::lock_guard<std::mutex> g(g_lists.lock);
        unmap_from_list(g_lists.slots[list], id);
    }

    // The caller gets a copy without the empty slots. It can be walked without the lock, but an
    // index in it need not match the slot index.
    std::vector<ButtonId> list_buttons(ButtonList list) override {
        std::lock_guard<std::mutex> g(g_lists.lock);
        std::vector<ButtonId> out;
        for (ButtonId id : g_lists.slots[list])
            if (id) out.push_back(id);
        return out;
    }

    bool add_looking_time(int counter, const std::string& name) override {
        const ButtonRecord* r = button_record(runner::find_button(name));
        if (!r) {
            diag_print("Button name <%s> not found on input devices", clean_button_name(name).c_str());
            return false;
        }
        std::lock_guard<std::mutex> g(g_lists.lock);
        // The address of the record is kept, not a copy of it, so the entries have to go when the
        // devices do; release_input clears them.
        g_lists.looking_time.push_back({r, counter});
        return true;
    }

    bool allocate_zillion_table(int count) override {
        if (count < 1) return false;
        std::unique_ptr<ZillionEntry[]> table(new (std::nothrow) ZillionEntry[size_t(count)]);
        // The new table is made outside the lock. When memory is short, the previous table stays
        // in place unchanged.
        if (!table) return false;
        std::lock_guard<std::mutex> g(g_lists.lock);
        g_zillion_owner = std::move(table);
        g_zillion.entries = g_zillion_owner.get();
        g_zillion.capacity = count;
        g_zillion.count.store(0);
        return true;
    }

};

}  // namespace

int response_class_list(ButtonId id) {
    if (!id) return -1;
    std::lock_guard<std::mutex> g(g_lists.lock);
    // The lists are tried in enumerator order and the first hit wins: a button mapped to both
    // request and positive response counts as a request.
    for (int l = kListRequest; l <= kListVoiceKey; ++l)
        if (holds(g_lists.slots[l], id)) return l;
    return -1;
}

bool list_holds(ButtonList list, ButtonId id) {
    if (!id) return false;
    std::lock_guard<std::mutex> g(g_lists.lock);
    return holds(g_lists.slots[list], id);
}

bool zillion_key_valid(ButtonId id) {
    std::lock_guard<std::mutex> g(g_lists.lock);
    const auto& keys = g_lists.slots[kListZillionKeys];
    bool any = false;
    for (ButtonId s : keys) {
        // Empty slots do not make the list restrictive. With {nullptr}, any stays false and every
        // key is valid; with {nullptr, A}, A is valid and B is not.
        if (!s) continue;
        any = true;
        if (s == id) return true;
    }
    return !any;
}

std::vector<LookingTimeNode> looking_time_nodes() {
    std::lock_guard<std::mutex> g(g_lists.lock);
    // Copied under the lock, so the evaluation can run over the nodes without holding up the input
    // threads. The button pointers in the copy still refer to the devices' records.
    return g_lists.looking_time;
}

ZillionTable& zillion_table() { return g_zillion; }

JobServices& input_job_services() {
    // Built on the first call. The object has no data of its own: its state is g_lists and
    // g_zillion, which the free functions below read too.
    static InputJobServices services;
    return services;
}

void install_input_services() { set_job_services(&input_job_services()); }

}  // namespace runner
