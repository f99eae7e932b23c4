// What the parameter line and the items need from the input side, the voice key, the test
// mode and the user interface. One process-wide instance; the input and response code
// installs the full one, tests install fakes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runner/base/job_settings.h"

namespace runner {

// The six mapping lists of buttons.
enum ButtonList {
    kListRequest = 0,
    kListNegative = 1,
    kListPositive = 2,
    kListTapePulse = 3,
    kListVoiceKey = 4,
    kListZillionKeys = 5,  // the valid zillion keys (empty: every key is valid)
    kListCount = 6,
};

class JobServices {
public:
    virtual ~JobServices() = default;

    // --- Input devices ---
    // Sets up the device named by an INPUTDEVICE value (a name, or a quoted name, and up to
    // three numbers), with its button table and its default response mapping. Reports its
    // own failure.
    virtual bool setup_input_device(const std::string& text) = 0;
    // Devices set up so far in this job.
    virtual int input_device_count() = 0;
    // The button whose press or release name equals the cleaned name (case-insensitive,
    // press name first); nullptr, without a message, when none has it.
    virtual ButtonId find_button(const std::string& name) = 0;
    // A digital I/O board with output lines was set up.
    virtual bool has_digital_output() = 0;
    virtual void write_output(uint32_t value) = 0;
    // Stops and releases every device and empties the lists, the looking-time table and the
    // zillion response table (end of a job).
    virtual void release_input() = 0;

    // --- Response mapping (lists are changed under the input lock) ---
    // Adds the named button to a list: "Button name <%s> not found on input devices" fails;
    // "Button name <%s> already mapped" only informs.
    virtual bool map_button(ButtonList list, const std::string& name) = 0;
    virtual void unmap_list(ButtonList list) = 0;
    virtual void unmap_button(ButtonList list, const std::string& name) = 0;
    // The buttons mapped to a list, in slot order (empty slots left out).
    virtual std::vector<ButtonId> list_buttons(ButtonList list) = 0;
    // LOOKINGTIME: counter number (-1: none) and button name. Reports its own failure.
    virtual bool add_looking_time(int counter, const std::string& name) = 0;
    // Room for count zillion responses (count >= 1). False without a message.
    virtual bool allocate_zillion_table(int count) = 0;

    // --- Voice key ---
    // The job's timeout changed; reconfigures the voice key when it is in use. Reports its
    // own failure.
    // The shared ones below do what every implementation so far does: no voice key, the
    // test-mode statistics of test_stats.h, the platform's sleep and message box.
    virtual bool voice_key_timeout_changed(int timeout_ms);

    // --- Test mode ---
    virtual void print_test_mode_results();
    virtual void clear_test_mode_stats();

    // --- Platform ---
    virtual void sleep_ms(int ms);
    // A message box with an OK button and the icon of its caption ("Error", "Failure").
    virtual int message_box(const std::string& text, const std::string& caption);
};

// The installed instance (the default one until another is set).
JobServices& job_services();
// Installs s (nullptr: the default); returns the one installed before.
JobServices* set_job_services(JobServices* s);
// The built-in one: KEYBOARD and MOUSE devices with their buttons, no digital I/O, no voice
// key, no test-mode statistics.
JobServices& default_job_services();

// A button name as every lookup cleans it: a trailing '"' removed, then leading blanks, then
// one leading '"', then RTF formatting (groups, control words and symbols).
std::string clean_button_name(const std::string& name);

// The mapping rule of a response list, shared by every JobServices (the caller holds its input
// lock): a button already in the list is reported and kept once; otherwise it takes the first
// free slot (one an unmap left empty), else a new one at the end.
void map_into_list(std::vector<ButtonId>& slots, ButtonId id);
// Leaves the button's slots empty, so later mappings keep their places.
void unmap_from_list(std::vector<ButtonId>& slots, ButtonId id);

}  // namespace runner
