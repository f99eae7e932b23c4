/*
 * Formats each message to a bounded length, keeps it in a process-wide list and passes it on to
 * the open diagnostics file, the echo and the shell's monitor. One mutex guards the list, the file
 * and the installed sinks and hooks. Sinks and hooks are copied under that mutex and called after
 * it is released, because it is not recursive and a callback may print a line itself. A fatal
 * error takes the same path, with a message box before it and the move to JOB_TERMINATE after it.
 */
#include "runner/base/diag.h"

#include <cstdarg>
#include <cstdio>  // vsnprintf
#include <deque>
#include <mutex>

#include "core/report.h"
#include "platform/platform.h"
#include "runner/base/job_state.h"
#include "runner/base/shell_hooks.h"

namespace runner {

namespace {

// The list and its file. The lock is never held across a call that blocks (file calls take
// no turn), so each line reaches the file in the order of the list.
struct DiagState {
    std::mutex mutex;
    std::deque<std::string> lines;
    platform::File file;
    bool file_failed = false;  // a write failed: the file is not used again
    DiagSink echo = nullptr;
    NoteSink note = nullptr;
    DiagBoxHook box_hook = nullptr;
};

DiagState g_diag;
std::atomic<int> g_fatal_count{0};

// Must be called without the mutex, which it takes itself to copy the hook.
void before_box() {
    DiagBoxHook hook;
    {
        std::lock_guard<std::mutex> g(g_diag.mutex);
        hook = g_diag.box_hook;
    }
    if (hook) hook();
}

// The buffer holds 1023 bytes, more than each limit passed in this file, so the limit decides the
// cut: a text of 900 bytes becomes a line of 797. The cut counts bytes and can split a multi-byte
// character.
std::string vformat(size_t limit, const char* format, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, ap);
    std::string s(buf);
    if (s.size() > limit) s.resize(limit);
    return s;
}

// Writes text to the open file; a failure closes it for good. The lock is held.
bool write_locked(const std::string& text) {
    if (platform::files().write(g_diag.file, text.data(), text.size()) == 0) return true;
    platform::files().close(&g_diag.file);
    g_diag.file_failed = true;
    return false;
}

// Call this only after the mutex is released, since before_box locks it again.
void report_write_failure() {
    before_box();
    core::report(nullptr, core::kError, "Write to diagnostics file failed");
}

// The list and the file are updated under one lock, so they agree on the order of lines. The echo
// and the monitor are called outside it, so lines from two threads may reach them in another
// order.
void add_line(const std::string& line) {
    bool write_failed = false;
    DiagSink echo;
    {
        std::lock_guard<std::mutex> g(g_diag.mutex);
        g_diag.lines.push_back(line);
        while (g_diag.lines.size() > kDiagListMax) g_diag.lines.pop_front();
        echo = g_diag.echo;
        // Each line reaches the file at once, so that a failed write is seen at its line.
        if (g_diag.file.is_open()) write_failed = !write_locked(line + "\r\n");
    }
    if (echo) echo(line);
    shell_hooks().monitor_line(line.c_str());
    // The box comes last, when the lock is free and the line has already gone to the other
    // outputs.
    if (write_failed) report_write_failure();
}

}  // namespace

void diag_print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = vformat(kDiagLineMax, format, ap);
    va_end(ap);
    add_line(line);
}

void diag_note(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(kDiagNoteMax, format, ap);
    va_end(ap);
    add_line(text);
    NoteSink note;
    {
        std::lock_guard<std::mutex> g(g_diag.mutex);
        note = g_diag.note;
    }
    // The prefix is added after the cut, so a note can be 4 bytes longer than kDiagNoteMax.
    if (note) note("\n!  " + text);
}

void fatal_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(kFatalErrorMax, format, ap);
    va_end(ap);
    g_fatal_count.fetch_add(1);
    before_box();
    // The text goes through "%s" so that a percent sign in it is not read as a format again.
    core::report(nullptr, core::kError, "%s", text.c_str());
    add_line(text);
    job_flags.bell_request.store(true);
    job_flags.current_item.store(0);
    // The state is set last, so the bell request and the item number are already stored when the
    // job is told to end.
    set_job_state(JOB_TERMINATE);
}

std::vector<std::string> diag_lines() {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    // Returns a copy, so the caller can walk it while other threads add lines.
    return {g_diag.lines.begin(), g_diag.lines.end()};
}

void diag_clear() {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    g_diag.lines.clear();
}

void diag_set_echo(DiagSink sink) {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    g_diag.echo = sink;
}

void diag_set_note_sink(NoteSink sink) {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    g_diag.note = sink;
}

bool diag_open_file(const std::string& path, bool append) {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    if (g_diag.file.is_open()) platform::files().close(&g_diag.file);
    platform::files().open(path, append ? platform::FileMode::Append : platform::FileMode::Write, &g_diag.file);
    g_diag.file_failed = false;
    return g_diag.file.is_open();
}

void diag_close_file() {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    if (g_diag.file.is_open()) platform::files().close(&g_diag.file);
}

// Adds no line end, leaves the list alone and shows no box: the caller learns of a failure only
// from the result.
bool diag_write_file_raw(const std::string& text) {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    if (!g_diag.file.is_open()) return false;
    return write_locked(text);
}

bool diag_file_open() {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    return g_diag.file.is_open();
}

void diag_set_box_hook(DiagBoxHook hook) {
    std::lock_guard<std::mutex> g(g_diag.mutex);
    g_diag.box_hook = hook;
}

int fatal_error_count() { return g_fatal_count.load(); }

void diag_flush_file() {
    // Carries the failure out of the locked block, because the report takes the same mutex.
    bool failed = false;
    {
        std::lock_guard<std::mutex> g(g_diag.mutex);
        if (g_diag.file.is_open() && platform::files().sync(g_diag.file) != 0) {
            platform::files().close(&g_diag.file);
            g_diag.file_failed = true;
            failed = true;
        }
    }
    if (failed) report_write_failure();
}

}  // namespace runner
