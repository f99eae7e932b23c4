// Checks of the contracts a run depends on: a lock held, a state move that the job's table
// allows, an index inside its table. A fault there would corrupt a run without a word, so the
// check stops the program at the fault instead.
//
// RUNNER_CHECK(condition, format, ...) is on in every build but a release one (the CMake option
// RELEASE defines RUNNER_RELEASE): a failed check prints what failed and where on stderr and
// aborts, so a test, a simulated run or a sanitizer run ends at the fault with its stack. In a
// release build a failed check writes one line to the diagnostic list and the run goes on as
// the code before the check would have it. The condition is evaluated in every build; keep it
// cheap and free of side effects.
#pragma once

namespace runner {

// Reports a failed check (see above). Returns only in a release build.
[[gnu::cold]] void check_failed(const char* file, int line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Whether a failed check stops the program (every build but a release one).
inline constexpr bool kChecksStop =
#ifdef RUNNER_RELEASE
    false;
#else
    true;
#endif

// What a failed check does in this process: stop (kChecksStop) or write its line. Tests of the
// release behaviour turn stopping off for their own run.
void set_checks_stop(bool stop);

}  // namespace runner

#define RUNNER_CHECK(condition, ...)                                                          \
    do {                                                                                      \
        if (__builtin_expect(!(condition), 0))                                                \
            ::runner::check_failed(__FILE__, __LINE__, #condition, __VA_ARGS__);              \
    } while (0)
