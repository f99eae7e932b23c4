// libFuzzer harness of the item parser: the input is one item's text after its start. It is
// put into the item buffer of a syntax-check job and goes through the item start, the media
// pre-scan and build_item. Each run starts from the same settings and counters; a run must
// report at most one message box, and must leave the frame pool's item list empty.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "tests/fuzz/fuzz_platform.h"
#include "platform/sim/sim.h"
#include "runner/language/counters.h"
#include "runner/language/expression.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/language/media_cache.h"
#include "runner/language/response_state.h"
#include "runner/base/frame.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/shell/job_runtime.h"

namespace {

using fuzz::PlainThreads;
using fuzz::CountingUi;

CountingUi g_ui;
PlainThreads g_threads;

// Counter files are written where the fuzzer runs: such inputs are not run.
bool writes_files(const std::string& text) {
    std::string lower;
    for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("savecounters") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::Services s = platform::g_services;
        s.ui = &g_ui;
        s.threads = &g_threads;
        platform::install(s);
    });
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (writes_files(text)) return 0;

    runner::Job& j = runner::job();
    runner::restore_defaults();
    runner::free_macros();
    runner::counter_set(1, 6);
    runner::counter_set(2, -3);
    g_ui.boxes = 0;

    j.syntax_check = true;
    j.diagnostic = true;
    j.skip_display = false;
    j.tuning.refresh_ms = 16.667;
    j.chosen_path = "/nonexistent/items.itm";
    j.chosen_folder = "/nonexistent";
    if (j.item_buf.capacity == 0) runner::item_buffer_init(j.item_buf);
    // The item buffer ends at the first ';', as read_next_item copies it.
    const size_t semi = text.find(';');
    j.item_buf.text = semi == std::string::npos ? text + ";" : text.substr(0, semi + 1);
    j.item_buf.capacity = std::max(j.item_buf.capacity, j.item_buf.text.size() + 1);
    j.file.bytes.assign(text.begin(), text.end());
    j.item_end = std::min(j.item_buf.text.size(), j.file.size());

    runner::force_job_state(runner::JOB_NEXT_ITEM);
    runner::ItemStart start;
    const int kind = runner::read_item_start(j.item_buf.text, 0, j.item_buf.text.substr(0, 149), &start);
    if (kind == runner::kItemNumbered) {
        j.after_number = start.after;
        j.cr_indicator = start.cr_indicator;
        j.skip_display = start.skip_display;
        runner::job_flags.current_item.store(start.number);
        if (runner::preload_media()) {
            // Response-contingent parts come back to JOB_BUILD_ITEM; each part moves on.
            runner::force_job_state(runner::JOB_BUILD_ITEM);
            for (int part = 0; part < 1000 && runner::job_state.load() == runner::JOB_BUILD_ITEM; ++part)
                runner::build_item();
        }
    }
    if (g_ui.boxes > 1) abort();
    if (runner::frame_pool().item_first) abort();
    runner::release_media();
    return 0;
}
