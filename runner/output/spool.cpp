#include "runner/output/spool.h"

#include <cstdio>

#include "runner/shell/diag.h"

namespace runner {

namespace {

FILE* g_spool = nullptr;

void note_sink(const std::string& note) { spool_write(note); }

const char* const kAsterisks = "**********************************************************************";

}  // namespace

bool spool_open() {
    spool_close();
    g_spool = fopen(kSpoolFileName, "w+b");
    if (!g_spool) {
        diag_print("Cannot open response file");
        return false;
    }
    diag_set_note_sink(note_sink);
    return true;
}

bool spool_is_open() { return g_spool != nullptr; }

bool spool_write(const std::string& text) {
    if (!g_spool) return false;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    if (fwrite(out.data(), 1, out.size(), g_spool) != out.size()) {
        fatal_error("Write to output file failed, disk full?");
        return false;
    }
    return true;
}

void spool_abandon() {
    if (!g_spool) return;
    std::string mark = std::string("\n") + kAsterisks + "\nABORTED\n" + kAsterisks + "\n";
    spool_write(mark);
    spool_close();
}

void spool_flush() {
    if (g_spool) fflush(g_spool);
}

void spool_close() {
    if (!g_spool) return;
    diag_set_note_sink(nullptr);
    fclose(g_spool);
    g_spool = nullptr;
}

}  // namespace runner
