// Reports, error texts, list lines, debugger output and the host-name cache.
#include "core/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/error_tables.h"
#include "platform/platform.h"

namespace core {

namespace {

constexpr size_t kReportChars = 1024;  // longest report or debugger text
constexpr size_t kLineChars = 150;     // longest list or combo line

// The focus-keeper slot and the reports open at the moment. The slot's own value is saved
// when the first report opens and put back when the last one closes, so that reports shown
// from several threads at once still restore it.
platform::Lock g_focus_lock;
Window* g_focus_slot = nullptr;
Window g_focus_saved = nullptr;
int g_reports_open = 0;

// Host-name cache: a found name per IPv4 address.
platform::Lock g_host_lock;
std::vector<std::pair<uint32_t, std::string>> g_host_cache;

std::string format_text(size_t limit, const char* format, va_list args) {
    std::vector<char> buf(limit + 1);
    int n = std::vsnprintf(buf.data(), buf.size(), format, args);
    if (n < 0) return std::string();
    return std::string(buf.data());
}

platform::Icon icon_for(const char* title) {
    if (title && std::strcmp(title, kFailure) == 0) return platform::Icon::Exclamation;
    if (title && std::strcmp(title, kError) == 0) return platform::Icon::Stop;
    return platform::Icon::None;
}

int show_report(Window owner, const char* title, platform::Buttons buttons, const std::string& text) {
    {
        platform::LockGuard guard(g_focus_lock);
        if (g_focus_slot) {
            if (g_reports_open == 0) g_focus_saved = *g_focus_slot;
            *g_focus_slot = owner;
        }
        ++g_reports_open;
    }
    // The lock is not held while the box is open: it blocks the calling thread.
    int answer = platform::ui().message_box(owner, text, title ? title : "", icon_for(title), buttons);
    {
        platform::LockGuard guard(g_focus_lock);
        --g_reports_open;
        if (g_focus_slot && g_reports_open == 0) *g_focus_slot = g_focus_saved;
    }
    return answer;
}

std::string error_text(const ErrorTable& table, long code) {
    char buf[256];
    const unsigned full = static_cast<unsigned>(code & 0xFFFFFFFFL);
    if (const ErrorEntry* e = error_find(table, code)) {
        std::snprintf(buf, sizeof buf, "\n%s (%x)\n%s", e->name, full, e->description);
    } else {
        std::snprintf(buf, sizeof buf, "\n Unknown %s Error (%x [%d])", table.service, full,
                      static_cast<int>(code & 0xFFFF));
    }
    return buf;
}

// Adds a line, dropping the control's oldest lines while it has no room. A control that
// refuses the line even when it has no lines left (or whose count does not shrink) is left
// without the line.
void add_line(ListControl& list, const std::string& line) {
    int deletions_left = list.count();
    while (!list.add(line)) {
        if (deletions_left <= 0 || list.count() <= 0) return;
        list.delete_first();
        --deletions_left;
    }
    list.select_last();
}

}  // namespace

int report(Window owner, const char* title, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(kReportChars, format, args);
    va_end(args);
    return show_report(owner, title, platform::Buttons::Ok, text);
}

int report_buttons(Window owner, const char* title, platform::Buttons buttons, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(kReportChars, format, args);
    va_end(args);
    return show_report(owner, title, buttons, text);
}

void register_focus_keeper(Window* slot) {
    platform::LockGuard guard(g_focus_lock);
    g_focus_slot = slot;
}

std::string display_error_text(long code) { return error_text(kDisplayErrors, code); }
std::string sound_error_text(long code) { return error_text(kSoundErrors, code); }
std::string input_error_text(long code) { return error_text(kInputErrors, code); }
std::string network_error_text(long code) { return error_text(kNetworkErrors, code); }

std::string media_error_text(long code) {
    if (error_find(kMediaErrors, code)) return error_text(kMediaErrors, code);
    if (error_find(kSoundErrors, code)) return error_text(kSoundErrors, code);
    return error_text(kMediaErrors, code);
}

void list_add_line(ListControl& list, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_text(kLineChars, format, args);
    va_end(args);
    add_line(list, line);
}

void combo_add_line(ListControl& combo, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_text(kLineChars, format, args);
    va_end(args);
    add_line(combo, line);
}

void debug_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(kReportChars, format, args);
    va_end(args);
    platform::ui().debug_output(text);
}

std::string host_name(uint32_t ipv4) {
    {
        platform::LockGuard guard(g_host_lock);
        for (const auto& entry : g_host_cache) {
            if (entry.first == ipv4) return entry.second;
        }
    }
    // The lookup may take long: it runs without the lock.
    std::string name;
    if (platform::net().reverse_lookup(ipv4, &name)) {
        platform::LockGuard guard(g_host_lock);
        bool cached = false;
        for (const auto& entry : g_host_cache) cached = cached || entry.first == ipv4;
        if (!cached) g_host_cache.emplace_back(ipv4, name);
        return name;
    }
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF,
                  (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    return dotted;
}

void host_cache_free() {
    platform::LockGuard guard(g_host_lock);
    g_host_cache.clear();
    g_host_cache.shrink_to_fit();
}

}  // namespace core
