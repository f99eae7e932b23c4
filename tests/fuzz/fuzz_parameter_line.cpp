// libFuzzer harness of the parameter-line pass. The first byte chooses the world (a digital
// output board, a keyboard to find, a font table); the rest is the item text. Every run starts
// from fresh settings and devices, and checks the settings the pass lets through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "tests/fuzz/fuzz_platform.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/language/parameter_line.h"
#include "runner/prep/document_tables.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"

namespace {

using fuzz::PlainThreads;
using QuietUi = fuzz::CountingUi;

// The built-in services, with the board chosen per run and a zillion table that is only
// checked (a huge limit must not make the harness allocate gigabytes).
class FuzzServices : public runner::JobServices {
public:
    bool digital_output = false;
    bool keyboard = true;

    runner::JobServices& d() { return runner::default_job_services(); }
    bool setup_input_device(const std::string& text) override {
        if (!keyboard) {
            runner::diag_print("Input Device <%s> selection failed", text.c_str());
            return false;
        }
        return d().setup_input_device(text);
    }
    int input_device_count() override { return d().input_device_count(); }
    runner::ButtonId find_button(const std::string& name) override { return d().find_button(name); }
    bool has_digital_output() override { return digital_output; }
    void write_output(uint32_t) override {}
    void release_input() override { d().release_input(); }
    bool map_button(runner::ButtonList list, const std::string& name) override { return d().map_button(list, name); }
    void unmap_list(runner::ButtonList list) override { d().unmap_list(list); }
    void unmap_button(runner::ButtonList list, const std::string& name) override { d().unmap_button(list, name); }
    std::vector<runner::ButtonId> list_buttons(runner::ButtonList list) override { return d().list_buttons(list); }
    bool add_looking_time(int counter, const std::string& name) override { return d().add_looking_time(counter, name); }
    bool allocate_zillion_table(int count) override {
        if (count < 1) abort();  // refused before it gets here
        return true;
    }
    bool voice_key_timeout_changed(int ms) override {
        if (ms < 0) abort();
        return true;
    }
    void print_test_mode_results() override {}
    void clear_test_mode_stats() override {}
    void sleep_ms(int) override {}
    int message_box(const std::string&, const std::string&) override { return platform::kOk; }
};

QuietUi g_ui;
PlainThreads g_threads;
FuzzServices g_services;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (!platform::g_services.ui) {
        platform::Services s = platform::g_services;
        s.ui = &g_ui;
        s.threads = &g_threads;
        platform::install(s);
        runner::set_job_services(&g_services);
    }
    const uint8_t world = data[0];
    g_services.digital_output = world & 1;
    g_services.keyboard = (world & 2) == 0;
    runner::DocumentTables& doc = runner::document_tables();
    doc = runner::DocumentTables{};
    if (world & 4) doc.fonts = {{0, "Arial", 0, 0, 0}, {1, "Times New Roman ", 0, 0, 0}, {0, "", 0, 0, 0}};

    // An exact-size copy, so that any read past the end is caught.
    const size_t n = size - 1;
    std::unique_ptr<char[]> text(new char[n ? n : 1]);
    if (n) std::memcpy(text.get(), data + 1, n);
    const char* cursor = nullptr;
    const bool ok = runner::parse_parameter_line(text.get(), text.get() + n, &cursor);

    const runner::JobSettings& s = runner::job_settings();
    if (ok) {
        if (!cursor || cursor < text.get() || cursor >= text.get() + n) abort();
        if (s.clock_units < 1 || s.timeout_ms < 0 || s.zillion_limit < 1) abort();
        if (s.feedback_precision < 0 || s.feedback_precision > runner::kPrecisionMax) abort();
        if (s.output_file_precision < 0 || s.output_file_precision > runner::kPrecisionMax) abort();
        if (s.writing_color > 0xFFFFFF || s.background_color > 0xFFFFFF) abort();
    }
    if (s.chain_target.size() > runner::kChainTargetMax) abort();

    g_services.release_input();
    runner::diag_clear();
    runner::set_job_state(runner::JOB_STOPPED);
    return 0;
}
