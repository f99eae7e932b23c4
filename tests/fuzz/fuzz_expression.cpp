// libFuzzer harness of the expression evaluator and the counter texts. The first byte chooses
// what the rest of the input is: an expression, a SETCOUNTER value, a raw program (five bytes an
// instruction), a counter file text or an EMITCOUNTER value, or counter file name parts. Every
// run starts from the same counters and response figures, and checks that a failure is
// reported exactly once and a success not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "tests/fuzz/fuzz_platform.h"
#include "runner/language/counters.h"
#include "runner/language/expression.h"
#include "runner/language/response_state.h"
#include "runner/base/diag.h"
#include "runner/shell/job_runtime.h"

namespace {

using fuzz::PlainThreads;
using fuzz::CountingUi;

CountingUi g_ui;
PlainThreads g_threads;

void check(bool ok) {
    // A failure gives one box; a success none.
    if (g_ui.boxes != (ok ? 0 : 1)) abort();
}

void run_raw_program(std::string_view bytes) {
    runner::ExprProgram program;
    for (size_t i = 0; i + 5 <= bytes.size() && program.count < runner::kExprProgramMax; i += 5) {
        int32_t operand = 0;
        std::memcpy(&operand, bytes.data() + i + 1, 4);
        // Counter numbers near the ones that exist, so that references are exercised.
        if (bytes[i] == runner::EXPR_COUNTER) operand = operand % 4;
        program.code[program.count++] = runner::ExprInstruction{bytes[i], operand};
    }
    int32_t value = 0;
    check(runner::run_expression(program, &value));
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
    if (size == 0) return 0;

    runner::restore_defaults();
    runner::counter_set(1, 6);
    runner::counter_set(2, INT32_MIN);
    runner::counter_set(3, -1);
    runner::ResponseState& rs = runner::response_state();
    rs.last_rt = -4000.5;
    rs.correct_count = 3;
    rs.wrong_count = 1;
    g_ui.boxes = 0;

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int32_t value = 0;
    switch (data[0] % 5) {
    case 0:
        check(runner::evaluate_expression(text, &value));
        break;
    case 1:
        check(runner::set_counter_from_text(text));
        break;
    case 2:
        run_raw_program(text);
        break;
    case 3:
        check(runner::counters_read_text(text));
        g_ui.boxes = 0;
        check(runner::counter_emit(text));
        break;
    case 4: {
        // value, item file and subject ID separated by newlines.
        const size_t a = text.find('\n');
        const size_t b = a == std::string::npos ? std::string::npos : text.find('\n', a + 1);
        const std::string v = text.substr(0, a);
        const std::string item = a == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
        const std::string id = b == std::string::npos ? "" : text.substr(b + 1);
        const std::string safe = runner::file_safe_subject_id(id);
        if (safe.find('/') != std::string::npos || safe.find("..") != std::string::npos) abort();
        const std::string name = runner::counter_file_name(v, item, id);
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) abort();
        if (name.find(safe + ".txt") == std::string::npos) abort();
        break;
    }
    }
    return 0;
}
