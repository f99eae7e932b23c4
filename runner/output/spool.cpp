#include "runner/output/spool.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"
#include "runner/base/job_state.h"
#include "runner/output/results_csv.h"

namespace runner {

namespace {

const char* const kWriteFailed = "Write to output file failed, disk full?";

using platform::File;
using platform::FileInfo;
using platform::FileKind;
using platform::FileMode;

platform::Files& files() { return platform::files(); }

struct SpoolState {
    File file;                 // read and write; every write goes to its end
    bool failed = false;       // a write failed and was reported: later writes are refused
    bool dirty = false;        // written since it was last put on disk
    int item_lines = 0;        // item lines written since the spool was opened
    bool have_cot_reference = false;
    double cot_reference = 0.0;
};

SpoolState g_spool;
int g_saved_subject = 0;  // the subject number of the block the last save wrote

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

// Writes bytes as they stand, at *offset (which moves past them) or, when offset is null,
// at the file's position; a failure is reported once per file (through *failed).
bool write_bytes(File file, uint64_t* offset, bool* failed, const std::string& bytes) {
    if (*failed) return false;
    if (bytes.empty()) return true;
    const int rc = offset ? files().write_at(file, *offset, bytes.data(), bytes.size())
                          : files().write(file, bytes.data(), bytes.size());
    if (rc == 0) {
        if (offset) *offset += bytes.size();
        return true;
    }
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

// Why a save failed and where that leaves the data: the text up to the place, and the
// spool's name as the text spells it when the data stay in it.
struct SaveFailure {
    const char* text = nullptr;  // nullptr: reported already (a write failure's fatal_error)
    const char* spool_spelling = kSpoolFileName;
};

// Moves "job1.zil" to a name of its own so that the next job, which recreates the spool,
// cannot empty it, and says where it went: in the failure's own line when there is one.
// When it cannot be moved the data stay in "job1.zil", which carries no end mark, so no
// later job recreates it until it has been moved away.
bool keep_unsaved_spool(const RunStamp& when, const SaveFailure& failure = {}) {
    if (!files().exists(kSpoolFileName)) {
        if (failure.text) diag_print("%s%s", failure.text, failure.spool_spelling);
        return true;
    }
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string name = kept_spool_name(when, attempt);
        if (files().exists(name)) continue;
        // Never over a file: a name taken meanwhile gets the next attempt.
        const int rc = files().rename(kSpoolFileName, name, false);
        if (rc == EEXIST) continue;
        if (rc != 0) break;
        const std::string shown = platform::absolute_path(files(), name);
        if (failure.text) diag_print("%s<%s>", failure.text, shown.c_str());
        else diag_print("Unsaved data of job1.zil moved to <%s>", shown.c_str());
        return true;
    }
    if (failure.text) diag_print("%s%s", failure.text, failure.spool_spelling);
    diag_print("job1.zil holds data that was not saved and cannot be renamed: move it away before the next job");
    return false;
}

// The results file, opened for reading and writing, created when missing (*created), never
// truncated below what it held. False when it cannot be opened.
bool open_results_file(const std::string& name, File* out, bool* created) {
    *created = false;
    if (name.empty()) return false;
    FileInfo st;
    if (files().info(name, &st) == 0 && st.kind == FileKind::Folder) return false;
    int rc = files().open(name, FileMode::Update, out);
    if (rc == ENOENT) {
        rc = files().open(name, FileMode::CreateNew, out);
        if (rc == 0) *created = true;
        else if (rc == EEXIST) rc = files().open(name, FileMode::Update, out);
    }
    return rc == 0;
}

// The first run of digits from the start of the file; at most four digits are read (more
// than three already means more than 999). False on a read error.
bool read_subject_counter(File file, SubjectCounter* c) {
    *c = SubjectCounter{};
    char buf[4096];
    uint64_t at = 0;  // offset of buf[0]
    for (;;) {
        size_t got = 0;
        if (files().read_at(file, at, buf, sizeof buf, &got) != 0) return false;
        for (size_t i = 0; i < got; ++i) {
            const char ch = buf[i];
            if (!c->found) {
                if (!(ch >= '0' && ch <= '9')) continue;
                c->found = true;
                c->offset = int64_t(at + i);
            } else if (!(ch >= '0' && ch <= '9')) {
                return true;
            }
            c->value = c->value * 10 + (ch - '0');
            if (++c->digits > kSubjectCounterDigits) return true;
        }
        if (got < sizeof buf) return true;  // the end of the file
        at += got;
    }
}

const SaveFailure kCannotSeek{"Cannot seek ascii output file, data left in "};
const SaveFailure kReadFailed{"read file failed, data left in "};
const SaveFailure kDiskFull{"Disk Full, data is in ", "JOB1.ZIL"};
const SaveFailure kInternalFailure{"Internal Failure, data is in ", "JOB1.ZIL"};

// Takes a block that broke off back out of the results file: the file is cut to where the
// block began and an end-of-file mark the block overwrote is put back, so the file holds
// exactly what it held before the save. Quietly: the failure has its own message.
void roll_back_block(File out, uint64_t block_start, bool had_ctrl_z) {
    if (files().truncate(out, block_start) != 0) return;
    if (had_ctrl_z) {
        const char mark = kCtrlZ;
        files().write_at(out, block_start, &mark, 1);
    }
}

// Steps 3 to 7 of the save: the header of a new file, the run's block, the closing line feed,
// and only once all of that is on disk the subject counter, so that a save that fails leaves
// the file as it was (the block is taken back out, the counter never moved). Reports its own
// failure: a write failure through fatal_error, the others in *failure.
bool write_results_block(File out, const std::string& name, const SaveInfo& info, SaveFailure* failure) {
    auto failed_with = [failure](const SaveFailure& f) {
        *failure = f;
        return false;
    };
    const JobSettings& st = job_settings();
    bool failed = false;

    uint64_t size = 0;
    if (files().size(out, &size) != 0) return failed_with(kCannotSeek);
    int subject = 1;
    bool update_counter = false;
    SubjectCounter counter;
    if (size > 0) {
        if (!read_subject_counter(out, &counter)) return failed_with(kReadFailed);
        subject = next_subject_number(counter);
        if (counter.found && counter.digits == kSubjectCounterDigits) {
            update_counter = true;
        } else if (counter.found) {
            // Not a field this program wrote: overwriting it could run into the text after it.
            diag_print("Subject counter of <%s> is not 3 digits, not updated", name.c_str());
        }
    }

    // The block begins at the end, on an end-of-file mark (Ctrl-Z) left by an editor.
    uint64_t block_start = size;
    bool had_ctrl_z = false;
    if (size > 0) {
        char last = 0;
        size_t got = 0;
        if (files().read_at(out, size - 1, &last, 1, &got) != 0 || got != 1) return failed_with(kReadFailed);
        had_ctrl_z = last == kCtrlZ;
        if (had_ctrl_z) block_start = size - 1;
    }
    uint64_t at = block_start;  // where the next bytes of the block go

    auto broke_off = [&](const SaveFailure* f) {
        roll_back_block(out, block_start, had_ctrl_z);
        if (f) *failure = *f;
        return false;
    };
    if (size == 0 && !write_bytes(out, &at, &failed, crlf(results_file_header(info.computer))))
        return broke_off(nullptr);
    std::string header = run_header(subject, info.when, info.computer, info.refresh_ms, info.subject_id,
                                     st.response_format == kFormatAzk, job_flag(kFlagRecordClockOnTime));
    if (!write_bytes(out, &at, &failed, crlf(header))) return broke_off(nullptr);

    std::vector<char> chunk;
    try {
        chunk.resize(kCopyChunkBytes);
    } catch (const std::bad_alloc&) {
        return broke_off(&kInternalFailure);
    }
    for (uint64_t from = 0;;) {
        size_t n = 0;
        if (files().read_at(g_spool.file, from, chunk.data(), chunk.size(), &n) != 0) return broke_off(&kReadFailed);
        if (n > 0 && files().write_at(out, at, chunk.data(), n) != 0) return broke_off(&kDiskFull);
        from += n;
        at += n;
        if (n < chunk.size()) break;  // the end of the spool
    }
    if (!write_bytes(out, &at, &failed, crlf("\n"))) return broke_off(nullptr);
    if (files().sync(out) != 0) {
        fatal_error("%s", kWriteFailed);
        return broke_off(nullptr);
    }

    if (update_counter) {
        const std::string old_digits = text_format("%03d", int(counter.value));
        uint64_t digits_at = uint64_t(counter.offset);
        if (!write_bytes(out, &digits_at, &failed, text_format("%03d", subject)) || files().sync(out) != 0) {
            if (!failed) fatal_error("%s", kWriteFailed);
            files().write_at(out, uint64_t(counter.offset), old_digits.data(), old_digits.size());
            return broke_off(nullptr);
        }
    }
    g_saved_subject = subject;
    return true;
}

// The last line of a spool whose data need no keeping: saved into the results file, or a job
// that ended without an item line. It is written after the copy, so no results file holds it.
// A spool without it (a run killed, a save or an abort that kept nothing elsewhere) is kept by
// the next job instead of being recreated over it.
const std::string& spool_end_mark() {
    static const std::string mark = crlf("\n!  Job ended, nothing in job1.zil is left unsaved\n");
    return mark;
}

// Quietly: a spool that cannot take the mark is kept at the next start, which is the safe side.
void write_end_mark() {
    if (!g_spool.file.is_open() || g_spool.failed) return;
    const std::string& mark = spool_end_mark();
    files().write(g_spool.file, mark.data(), mark.size());  // the spool's position is its end
    g_spool.dirty = true;
}

bool spool_left_unsaved() {
    FileInfo st;
    if (files().info(kSpoolFileName, &st) != 0 || st.kind != FileKind::Regular || st.size == 0) return false;
    const std::string& mark = spool_end_mark();
    if (st.size < mark.size()) return true;
    File f;
    if (files().open(kSpoolFileName, FileMode::Read, &f) != 0) return true;
    std::string tail(mark.size(), '\0');
    size_t got = 0;
    const int rc = files().read_at(f, st.size - mark.size(), tail.data(), tail.size(), &got);
    files().close(&f);
    return rc != 0 || got != tail.size() || tail != mark;
}

}  // namespace

RunStamp results_now() { return local_stamp(); }

bool spool_open() {
    spool_close();
    item_result_reset();
    g_spool = SpoolState{};
    if (spool_left_unsaved() && !keep_unsaved_spool(local_stamp())) {
        diag_print("Cannot open response file");
        return false;
    }
    File f;
    if (files().open(kSpoolFileName, FileMode::WriteRead, &f) != 0) {
        diag_print("Cannot open response file");
        return false;
    }
    // The end-mark file of earlier versions of this program; the mark is in the spool now.
    files().remove("job1.zil.ended");
    g_spool.file = f;
    JobSettings& st = job_settings();
    if (st.response_format == kFormatZillion && st.job_flags == 0) st.job_flags = kFlagNoFeedback;
    diag_set_note_sink(note_sink);
    return true;
}

bool spool_is_open() { return g_spool.file.is_open(); }

bool spool_write(const std::string& text) {
    if (!g_spool.file.is_open()) return false;
    if (!write_bytes(g_spool.file, nullptr, &g_spool.failed, crlf(text))) return false;
    g_spool.dirty = true;
    return true;
}

void spool_write_item_line() {
    // The item's result is consumed whether or not a line comes of it.
    ItemResult r = std::move(item_result());
    item_result_reset();
    const JobSettings& st = job_settings();
    const long item = job_flags.current_item.load();
    if (st.response_format == kFormatBinary) {
        if (item != 0) csv_note_binary_trial(item, r);
        return;
    }
    if (item == 0) return;
    if (g_recording_saver && !g_recording_saver()) return;
    if (!g_spool.file.is_open()) return;
    const int precision = st.output_file_precision;
    double cot = 0.0;
    const bool with_cot = job_flag(kFlagRecordClockOnTime);

    if (st.response_format == kFormatAzk) {
        if (!r.rt_recorded) return;
        if (with_cot) cot = cot_of(r);
        const long number = job_flag(kFlagResponseContingent) ? item - 1 : item;
        if (spool_write(azk_item_line(number, r.rt, precision, with_cot ? &cot : nullptr, r.aborted))) {
            ++g_spool.item_lines;
            csv_note_trial(number, r, with_cot ? &cot : nullptr);
        }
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
    if (ok) {
        ++g_spool.item_lines;
        csv_note_trial(item, r, with_cot ? &cot : nullptr);
    }
}

bool results_save(const SaveInfo& info) {
    spool_write_item_line();
    if (!g_spool.file.is_open()) return false;
    bool saved = false;
    SaveFailure failure;
    if (!g_spool.failed) {
        const std::string name = results_file_name(info.item_path, job_settings().response_format);
        bool created = false;
        File out;
        if (!open_results_file(name, &out, &created)) {
            failure.text = "Cannot open ascii output file, data left in ";
        } else {
            saved = write_results_block(out, name, info, &failure);
            if (files().close(&out) != 0 && saved) {
                // Whether the block reached the disk is not known: it stays where it is, and
                // the spool is kept as well.
                fatal_error("%s", kWriteFailed);
                saved = false;
            }
            FileInfo st;
            if (!saved && created && files().info(name, &st) == 0 && st.kind == FileKind::Regular && st.size == 0)
                files().remove(name);
        }
    }
    if (saved) write_end_mark();
    spool_close();
    if (saved)
        csv_save_text(results_file_name(info.item_path, job_settings().response_format), g_saved_subject,
                      info.item_path, info.subject_id, info.refresh_ms, info.computer, info.when);
    if (!saved) keep_unsaved_spool(info.when, failure);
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
    if (!g_spool.file.is_open()) {
        item_result_reset();
        return;
    }
    spool_write_item_line();
    spool_write(text_format("\n%s\nABORTED\n%s\n", kAsteriskLine, kAsteriskLine));
    // Recorded trials are never left where the next job recreates the spool.
    const bool keep = g_spool.item_lines > 0;
    if (!keep) write_end_mark();
    spool_flush();
    spool_close();
    if (keep) keep_unsaved_spool(local_stamp());
}

bool spool_flush() {
    if (!g_spool.file.is_open()) return true;
    if (g_spool.failed) return false;
    if (!g_spool.dirty) return true;
    if (files().sync(g_spool.file) != 0) {
        g_spool.failed = true;
        fatal_error("%s", kWriteFailed);
        return false;
    }
    g_spool.dirty = false;
    return true;
}

void spool_close() {
    if (!g_spool.file.is_open()) return;
    diag_set_note_sink(nullptr);
    // Quietly: a job that is ending has reported its write failures already.
    if (g_spool.dirty && !g_spool.failed) files().sync(g_spool.file);
    files().close(&g_spool.file);
    g_spool.dirty = false;
}

std::string machine_name() {
    if (g_fixed_machine) return g_fixed_computer;
    std::string name;
    if (const char* h = std::getenv("HOSTNAME"); h && *h) name = h;
    else if (files().host_name(&name) != 0) name.clear();
    if (name.empty()) return "<unidentified>";
    return name.substr(0, 150);
}

void results_fix_machine(const char* computer, const RunStamp* when) {
    g_fixed_machine = computer != nullptr;
    g_fixed_computer = computer ? computer : "";
    g_fixed_when = when ? *when : RunStamp{};
}

void results_set_recording_saver(bool (*save)()) { g_recording_saver = save; }

}  // namespace runner
