#include "runner/output/spool.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include <unistd.h>  // fsync: the one system call of this file, see default_sync

#include "runner/language/job_settings.h"
#include "runner/shell/diag.h"
#include "runner/shell/job.h"
#include "runner/shell/job_state.h"

namespace runner {

namespace {

const char* const kWriteFailed = "Write to output file failed, disk full?";

struct SpoolState {
    FILE* file = nullptr;
    bool failed = false;       // a write failed and was reported: later writes are refused
    bool dirty = false;        // written since it was last put on disk
    int item_lines = 0;        // item lines written since the spool was opened
    bool have_cot_reference = false;
    double cot_reference = 0.0;
    // "job1.zil" holds the data of a run that could not be saved nor moved away: it must not
    // be recreated.
    bool unsaved_left = false;
};

SpoolState g_spool;

size_t default_write(const void* data, size_t size, FILE* file) {
    size_t n = fwrite(data, 1, size, file);
    if (fflush(file) != 0) return 0;
    return n;
}

// Puts what the file holds on disk. Files that cannot be synchronised (devices, pipes) have
// nothing to put there. The system call belongs in the platform layer, which offers no file
// service yet.
bool default_sync(FILE* file) {
    if (fflush(file) != 0) return false;
    if (fsync(fileno(file)) == 0) return true;
    return errno == EINVAL || errno == EROFS;
}

ResultsWriteFn g_write = default_write;
ResultsSyncFn g_sync = default_sync;
bool (*g_recording_saver)() = nullptr;
bool g_fixed_machine = false;
std::string g_fixed_computer;
RunStamp g_fixed_when;

RunStamp local_stamp() {
    if (g_fixed_machine) return g_fixed_when;
    RunStamp s;
    std::time_t now = std::time(nullptr);
    if (const std::tm* t = std::localtime(&now)) {
        s.year = t->tm_year + 1900;
        s.month = t->tm_mon + 1;
        s.day = t->tm_mday;
        s.hour = t->tm_hour;
        s.minute = t->tm_min;
        s.second = t->tm_sec;
    }
    return s;
}

// Writes bytes as they stand; a failure is reported once per file (through *failed).
bool write_bytes(FILE* file, bool* failed, const std::string& bytes) {
    if (*failed) return false;
    if (bytes.empty()) return true;
    if (g_write(bytes.data(), bytes.size(), file) == bytes.size()) return true;
    *failed = true;
    fatal_error("%s", kWriteFailed);
    return false;
}

void note_sink(const std::string& note) { spool_write(note); }

double cot_of(const ItemResult& r) {
    if (!g_spool.have_cot_reference) {
        g_spool.cot_reference = r.clock_on_display_ms;
        g_spool.have_cot_reference = true;
    }
    return r.clock_on_display_ms - g_spool.cot_reference;
}

bool path_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Moves "job1.zil" to a name of its own so that the next job, which recreates the spool,
// cannot empty it; says where it went. When it cannot be moved, the spool is not recreated
// until it has been moved away.
bool keep_unsaved_spool(const RunStamp& when) {
    if (!path_exists(kSpoolFileName)) {
        g_spool.unsaved_left = false;
        return true;
    }
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string name = kept_spool_name(when, attempt);
        if (path_exists(name)) continue;
        std::error_code ec;
        std::filesystem::rename(kSpoolFileName, name, ec);
        if (ec) break;
        std::filesystem::path full = std::filesystem::absolute(name, ec);
        diag_print("Unsaved data of job1.zil moved to <%s>", ec ? name.c_str() : full.string().c_str());
        g_spool.unsaved_left = false;
        return true;
    }
    g_spool.unsaved_left = true;
    diag_print("job1.zil holds data that was not saved and cannot be renamed: move it away before the next job");
    return false;
}

// The results file, opened for reading and writing, created when missing, never truncated.
FILE* open_results_file(const std::string& name) {
    std::error_code ec;
    if (name.empty() || std::filesystem::is_directory(name, ec)) return nullptr;
    FILE* f = fopen(name.c_str(), "r+b");
    if (!f && errno == ENOENT) {
        f = fopen(name.c_str(), "w+bx");
        if (!f && errno == EEXIST) f = fopen(name.c_str(), "r+b");
    }
    return f;
}

// The first run of digits, read one byte at a time from the current position; at most four
// digits are read (more than three already means more than 999). False on a read error.
bool read_subject_counter(FILE* file, SubjectCounter* c) {
    *c = SubjectCounter{};
    int64_t pos = 0;
    int ch;
    while ((ch = fgetc(file)) != EOF && !(ch >= '0' && ch <= '9')) ++pos;
    if (ch == EOF) return !ferror(file);
    c->found = true;
    c->offset = pos;
    while (ch != EOF && ch >= '0' && ch <= '9') {
        c->value = c->value * 10 + (ch - '0');
        if (++c->digits > kSubjectCounterDigits) break;
        ch = fgetc(file);
    }
    return !ferror(file);
}

// Steps 3 to 7 of the save: header or counter, the run's block header, the spool, the
// closing line feed. Reports its own failure.
bool write_results_block(FILE* out, const std::string& name, const SaveInfo& info) {
    auto seek_failed = [] {
        diag_print("Cannot seek ascii output file, data left in job1.zil");
        return false;
    };
    auto read_failed = [] {
        diag_print("read file failed, data left in job1.zil");
        return false;
    };
    const JobSettings& st = job_settings();
    bool failed = false;

    if (fseek(out, 0, SEEK_END) != 0) return seek_failed();
    long size = ftell(out);
    if (size < 0) return seek_failed();
    int subject = 1;
    if (size == 0) {
        if (!write_bytes(out, &failed, crlf(results_file_header(info.computer)))) return false;
    } else {
        if (fseek(out, 0, SEEK_SET) != 0) return seek_failed();
        SubjectCounter counter;
        if (!read_subject_counter(out, &counter)) return read_failed();
        subject = next_subject_number(counter);
        if (counter.found && counter.digits == kSubjectCounterDigits) {
            if (fseek(out, long(counter.offset), SEEK_SET) != 0) return seek_failed();
            if (!write_bytes(out, &failed, text_format("%03d", subject))) return false;
        } else if (counter.found) {
            // Not a field this program wrote: overwriting it could run into the text after it.
            diag_print("Subject counter of <%s> is not 3 digits, not updated", name.c_str());
        }
    }

    // An end-of-file mark (Ctrl-Z) left by an editor is overwritten.
    if (fseek(out, 0, SEEK_END) != 0) return seek_failed();
    if (ftell(out) > 0) {
        if (fseek(out, -1, SEEK_END) != 0) return seek_failed();
        int last = fgetc(out);
        if (last == EOF) return read_failed();
        if (fseek(out, last == kCtrlZ ? -1 : 0, SEEK_END) != 0) return seek_failed();
    }

    std::string header = run_header(subject, info.when, info.computer, info.refresh_ms, info.subject_id,
                                     st.response_format == kFormatAzk, job_flag(kFlagRecordClockOnTime));
    if (!write_bytes(out, &failed, crlf(header))) return false;

    std::vector<char> chunk;
    try {
        chunk.resize(kCopyChunkBytes);
    } catch (const std::bad_alloc&) {
        diag_print("Internal Failure, data is in JOB1.ZIL");
        return false;
    }
    FILE* spool = g_spool.file;
    if (fseek(spool, 0, SEEK_SET) != 0) return seek_failed();
    for (;;) {
        size_t n = fread(chunk.data(), 1, chunk.size(), spool);
        if (n > 0 && g_write(chunk.data(), n, out) != n) {
            diag_print("Disk Full, data is in JOB1.ZIL");
            return false;
        }
        if (n < chunk.size()) {
            if (ferror(spool)) return read_failed();
            break;
        }
    }
    if (!write_bytes(out, &failed, crlf("\n"))) return false;
    if (!g_sync(out)) {
        fatal_error("%s", kWriteFailed);
        return false;
    }
    return true;
}

}  // namespace

// Beside a spool file whose run ended (saved, abandoned or failed, but closed by this program).
// A spool file without it was left by a run that never ended (a crash, a kill, a power cut):
// its items were not saved, so the next job keeps it instead of recreating it over them.
constexpr const char* kSpoolEndedMark = "job1.zil.ended";

bool spool_left_by_unended_run() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(kSpoolFileName, ec)) return false;
    if (std::filesystem::file_size(kSpoolFileName, ec) == 0 || ec) return false;
    return !path_exists(kSpoolEndedMark);
}

bool spool_open() {
    spool_close();
    item_result_reset();
    const bool unsaved_left = g_spool.unsaved_left || spool_left_by_unended_run();
    g_spool = SpoolState{};
    g_spool.unsaved_left = unsaved_left;
    if (g_spool.unsaved_left && !keep_unsaved_spool(local_stamp())) {
        diag_print("Cannot open response file");
        return false;
    }
    FILE* f = fopen(kSpoolFileName, "w+b");
    if (!f) {
        diag_print("Cannot open response file");
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(kSpoolEndedMark, ec);
    // Unbuffered: every line is handed to the system as it is written.
    setvbuf(f, nullptr, _IONBF, 0);
    if (fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        diag_print("Cannot seek response file");
        return false;
    }
    g_spool.file = f;
    JobSettings& st = job_settings();
    if (st.response_format == kFormatZillion && st.job_flags == 0) st.job_flags = kFlagNoFeedback;
    diag_set_note_sink(note_sink);
    return true;
}

bool spool_is_open() { return g_spool.file != nullptr; }

bool spool_write(const std::string& text) {
    if (!g_spool.file) return false;
    if (!write_bytes(g_spool.file, &g_spool.failed, crlf(text))) return false;
    g_spool.dirty = true;
    return true;
}

void spool_write_item_line() {
    // The item's result is consumed whether or not a line comes of it.
    ItemResult r = std::move(item_result());
    item_result_reset();
    const JobSettings& st = job_settings();
    if (st.response_format == kFormatBinary) return;
    const long item = job_flags.current_item.load();
    if (item == 0) return;
    if (g_recording_saver && !g_recording_saver()) return;
    if (!g_spool.file) return;
    const int precision = st.output_file_precision;
    double cot = 0.0;
    const bool with_cot = job_flag(kFlagRecordClockOnTime);

    if (st.response_format == kFormatAzk) {
        if (!r.rt_recorded) return;
        if (with_cot) cot = cot_of(r);
        const long number = job_flag(kFlagResponseContingent) ? item - 1 : item;
        if (spool_write(azk_item_line(number, r.rt, precision, with_cot ? &cot : nullptr, r.aborted)))
            ++g_spool.item_lines;
        return;
    }

    if (!r.clock_started) return;
    if (job_flag(kFlagResponseContingent)) {
        fatal_error("RC not allowed with Multiple Responses");
        return;
    }
    if (with_cot) cot = cot_of(r);
    ZilItemLine line = zil_item_line(item, r, precision, with_cot ? &cot : nullptr, job_flag(kFlagZillionEnterKey),
                                     job_flag(kFlagZillionOneResponse), st.zillion_limit);
    bool ok = spool_write(line.head);
    if (!line.entries.empty() && !spool_write(line.entries)) {
        fatal_error("DISK FULL, No room for output");
        ok = false;
    }
    if (!line.loss_block.empty()) spool_write(line.loss_block);
    if (ok) ++g_spool.item_lines;
}

bool results_save(const SaveInfo& info) {
    spool_write_item_line();
    if (!g_spool.file) return false;
    bool saved = false;
    if (!g_spool.failed) {
        const std::string name = results_file_name(info.item_path, job_settings().response_format);
        FILE* out = open_results_file(name);
        if (!out) {
            diag_print("Cannot open ascii output file, data left in job1.zil");
        } else {
            saved = write_results_block(out, name, info);
            if (fclose(out) != 0 && saved) {
                fatal_error("%s", kWriteFailed);
                saved = false;
            }
        }
    }
    spool_close();
    if (!saved) keep_unsaved_spool(info.when);
    return saved;
}

bool spool_save_results() {
    const Job& j = job();
    SaveInfo info;
    info.item_path = j.chosen_path;
    info.subject_id = j.subject_id;
    info.refresh_ms = j.tuning.refresh_ms;
    info.computer = machine_name();
    info.when = local_stamp();
    return results_save(info);
}

void spool_abandon() {
    if (!g_spool.file) {
        item_result_reset();
        return;
    }
    spool_write_item_line();
    spool_write(text_format("\n%s\nABORTED\n%s\n", kAsteriskLine, kAsteriskLine));
    spool_flush();
    // A chained job starts at once and would recreate the spool over this run's data.
    const bool keep = g_spool.item_lines > 0 && !job_settings().chain_target.empty();
    spool_close();
    if (keep) keep_unsaved_spool(local_stamp());
}

bool spool_flush() {
    if (!g_spool.file) return true;
    if (g_spool.failed) return false;
    if (!g_spool.dirty) return true;
    if (!g_sync(g_spool.file)) {
        g_spool.failed = true;
        fatal_error("%s", kWriteFailed);
        return false;
    }
    g_spool.dirty = false;
    return true;
}

void spool_close() {
    if (!g_spool.file) return;
    diag_set_note_sink(nullptr);
    // Quietly: a job that is ending has reported its write failures already.
    if (g_spool.dirty && !g_spool.failed) g_sync(g_spool.file);
    fclose(g_spool.file);
    g_spool.file = nullptr;
    g_spool.dirty = false;
    if (FILE* mark = fopen(kSpoolEndedMark, "wb")) fclose(mark);
}

std::string machine_name() {
    if (g_fixed_machine) return g_fixed_computer;
    std::string name;
    if (const char* h = std::getenv("HOSTNAME"); h && *h) {
        name = h;
    } else {
        std::ifstream f("/etc/hostname");
        if (!f || !std::getline(f, name)) name.clear();
    }
    if (name.empty()) return "<unidentified>";
    return name.substr(0, 150);
}

void results_set_write_fn(ResultsWriteFn fn) { g_write = fn ? fn : default_write; }
void results_set_sync_fn(ResultsSyncFn fn) { g_sync = fn ? fn : default_sync; }

void results_fix_machine(const char* computer, const RunStamp* when) {
    g_fixed_machine = computer != nullptr;
    g_fixed_computer = computer ? computer : "";
    g_fixed_when = when ? *when : RunStamp{};
}

void results_set_recording_saver(bool (*save)()) { g_recording_saver = save; }

}  // namespace runner
