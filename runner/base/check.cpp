#include "runner/base/check.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/base/diag.h"

namespace runner {

namespace {
// Set by tests on the main thread; read by any thread whose check fails.
std::atomic<bool> g_checks_stop{kChecksStop};
}  // namespace

void set_checks_stop(bool stop) { g_checks_stop.store(stop); }

void check_failed(const char* file, int line, const char* condition, const char* format, ...) {
    char what[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    const char* slash = strrchr(file, '/');
    const char* name = slash ? slash + 1 : file;
    if (!g_checks_stop.load()) {
        diag_print("*** CHECK FAILED (%s:%d): %s", name, line, what);
        return;
    }
    // Nothing that takes a lock: the check may have failed with one held.
    fprintf(stderr, "check failed: %s (%s:%d): %s\n", condition, name, line, what);
    fflush(stderr);
    std::abort();
}

}  // namespace runner
