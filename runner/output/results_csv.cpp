/*
 * Collects what was judged for each trial during a run and appends it as rows to a CSV table
 * beside the results file. Trials are noted one at a time into a shared table, which a save
 * function later joins with the run's own columns, formats and appends. Text formats keep every
 * noted trial in order; binary mode keeps one judgement per item number and merges it with the
 * rows read back from the saved block. The table has to be reset between runs, because saving does
 * not empty it. A parser for the same CSV form is here too.
 */
#include "runner/output/results_csv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/language/job_record.h"
#include "runner/output/dtp.h"
#include "runner/output/results_export.h"
#include "runner/output/time_sources.h"

namespace runner {

namespace {

// The correct-response indicators of the item language.
constexpr int kExpectNone = 0, kExpectPositive = 1, kExpectNegative = 2, kExpectNoResponse = 3, kExpectAny = 4;

// The run's trials, in the order their lines were written (job loop's thread only).
struct RunTable {
    std::vector<CsvTrial> trials;
    // Ordered by item number, which the range lookup in csv_save_binary relies on.
    std::map<long, CsvTrial> binary;  // binary mode: the last judgement of each item number
};

RunTable g_table;

std::string indicator_mark(int indicator) {
    switch (indicator) {
    case kExpectPositive: return "+";
    case kExpectNegative: return "-";
    case kExpectNoResponse: return "^";
    case kExpectAny: return "=";
    default: return "";
    }
}

// 1 correct, 0 not, empty for no response (except where none was the correct answer) and for
// an item that expected nothing.
std::string judgement(const ItemResult& r) {
    // The order of the tests matters: an item without an expectation is left blank even if a
    // button was pressed, and response code 0 is settled before the sign of the RT is taken as the
    // verdict. With indicator 3, no response and an RT of 2000 give 1; with indicator 1 the same
    // input gives an empty cell.
    if (r.indicator == kExpectNone) return "";
    if (r.response_code == 0) {
        if (r.indicator == kExpectNoResponse && r.rt > 0.0) return "1";
        return "";
    }
    return (r.rt > 0.0 && !std::signbit(r.rt)) ? "1" : "0";
}

// The columns every text-format and binary trial shares.
CsvTrial judged_trial(long item, const ItemResult& r) {
    // Leaves trial, rt and cot for the caller, because text and binary modes get them from
    // different places.
    CsvTrial t;
    t.item = text_format("%ld", item);
    t.cr_indicator = indicator_mark(r.indicator);
    t.response = r.response_button ? r.response_button : "";
    t.correct = judgement(r);
    if (r.clock_started) t.clock_on_ms = text_format("%.3f", r.clock_on_ms);
    // Response code 0 also covers a window that was aborted, so such a row shows 1 here and 1
    // under aborted. An item that expected nothing leaves the cell empty.
    if (r.indicator != kExpectNone) t.timed_out = r.response_code == 0 ? "1" : "0";
    t.aborted = r.aborted ? "1" : "0";
    return t;
}

CsvRun run_columns(const std::string& item_path, const std::string& subject_id, double refresh_ms,
                   const std::string& computer, const RunStamp& when) {
    // The subject column stays unset here; each save function finds its number in its own way.
    CsvRun run;
    run.subject_id = subject_id;
    run.date_time = csv_date_time(when);
    run.machine = computer;
    run.refresh_ms = text_format("%.2f", refresh_ms);
    run.item_file = item_path;
    run.clock_units = text_format("%d", int(job_settings().clock_units));
    const TimeSources& s = run_time_sources();
    run.display_source = s.display;
    run.input_source = s.input;
    run.sound_source = s.sound;
    return run;
}

// A failure ends in a diagnostic message and is not passed back, so the callers cannot tell that
// the rows are missing.
void append_or_say(const std::string& path, const std::string& rows) {
    std::string why;
    if (!csv_append(path, rows, &why))
        diag_print("Results table <%s> not written (%s): \"stimora --export\" makes it from the results file",
                   path.c_str(), why.c_str());
}

}  // namespace

std::string csv_field(const std::string& value) {
    // Quoting is needed only when the value holds a comma, a quote or a line break. Inside the
    // quotes each quote is doubled, so a"b becomes "a""b".
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_header() {
    std::string out;
    for (size_t i = 0; i < kCsvColumnCount; ++i) {
        if (i) out += ',';
        out += kCsvColumns[i];
    }
    return out + "\r\n";
}

std::string csv_rows(const CsvRun& run, const std::vector<CsvTrial>& trials) {
    std::string out;
    auto row = [&](const CsvTrial& t, const std::string& event, const CsvEvent* e) {
        // The order must match kCsvColumns. The assertion below catches a wrong count but not two
        // swapped entries. The three null entries are the event number, time and button, which
        // differ from row to row of one trial.
        const std::string* cells[] = {
            &run.subject, &run.subject_id, &run.date_time, &run.machine, &run.refresh_ms, &run.item_file,
            &t.item, &t.trial, &t.cr_indicator, &t.response, &t.correct, &t.rt,
            &run.clock_units, &t.cot, &t.clock_on_ms, &t.timed_out, &t.aborted, &run.display_source,
            &run.input_source, &run.sound_source, nullptr, nullptr, nullptr, &t.typed_text,
        };
        static_assert(sizeof cells / sizeof cells[0] == kCsvColumnCount);
        for (size_t i = 0; i < kCsvColumnCount; ++i) {
            if (i) out += ',';
            // Indexes 20 to 22 have to be handled before the general case, which would dereference
            // their null pointers.
            if (i == 20) out += event;
            else if (i == 21) out += e ? csv_field(e->time_ms) : "";
            else if (i == 22) out += e ? csv_field(e->button) : "";
            else out += csv_field(*cells[i]);
        }
        out += "\r\n";
    };
    for (const CsvTrial& t : trials) {
        // A zillion trial without events still gets one row, with its event cells empty. One with
        // three events gets three rows numbered 1 to 3, each repeating the trial's other columns.
        if (!t.zillion || t.events.empty()) {
            row(t, "", nullptr);
            continue;
        }
        for (size_t k = 0; k < t.events.size(); ++k) row(t, text_format("%zu", k + 1), &t.events[k]);
    }
    return out;
}

// Reads one field per pass of the outer loop and then decides by the character after it: comma,
// line end or end of text. Both CR LF and a bare LF end a record, while a CR without LF is kept as
// data. Empty text gives no records and succeeds. On failure the records completed so far stay in
// the output and error names the line.
bool csv_parse(const std::string& text, std::vector<std::vector<std::string>>* records, std::string* error) {
    records->clear();
    std::vector<std::string> record;
    std::string field;
    int line = 1;
    size_t i = 0;
    const size_t n = text.size();
    if (n == 0) return true;
    for (;;) {
        // One field.
        field.clear();
        if (i < n && text[i] == '"') {
            // Remembered because a quoted field may span lines; an unclosed one is reported where
            // it began, not at the end of the text.
            const int opened = line;
            ++i;
            for (;;) {
                if (i >= n) {
                    *error = text_format("line %d: a quoted field is not closed", opened);
                    return false;
                }
                const char c = text[i++];
                if (c == '"') {
                    // Two quotes in a row stand for one quote in the value; a single one closes
                    // the field.
                    if (i < n && text[i] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    break;
                }
                if (c == '\n') ++line;
                field += c;
            }
            if (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
                *error = text_format("line %d: text after a closing quote", line);
                return false;
            }
        } else {
            while (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
                if (text[i] == '"') {
                    *error = text_format("line %d: a quote inside a field that is not quoted", line);
                    return false;
                }
                field += text[i++];
            }
        }
        record.push_back(field);
        if (i >= n) {
            records->push_back(std::move(record));
            return true;
        }
        // A comma at the very end of the text still leads to another pass, which adds an empty
        // field: "a," gives two fields.
        if (text[i] == ',') {
            ++i;
            continue;
        }
        // The end of a record.
        i += text[i] == '\r' ? 2 : 1;
        ++line;
        records->push_back(std::move(record));
        // The vector was moved from, so it is cleared to a known empty state before the next
        // record.
        record.clear();
        // A line end that closes the text does not start an extra empty record.
        if (i >= n) return true;
    }
}

std::string csv_file_name(const std::string& results_path) {
    const size_t slash = results_path.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // The dot must come after the first character of the last path component, so neither a dot in
    // a folder name nor one that opens the file name counts as an extension.
    const size_t dot = results_path.find_last_of('.');
    if (dot != std::string::npos && dot > base) return results_path.substr(0, dot) + ".csv";
    return results_path + ".csv";
}

// Adds rows to a table that either is empty or already begins with exactly this header. The size
// read at the start serves twice: zero means the header has to be written first, and it is the
// length to return to if the write fails.
bool csv_append(const std::string& path, const std::string& rows, std::string* error) {
    platform::Files& files = platform::files();
    platform::File f;
    int rc = files.open(path, platform::FileMode::Append, &f);
    if (rc != 0) {
        *error = "cannot open it";
        return false;
    }
    uint64_t size = 0;
    if (files.size(f, &size) != 0) {
        files.close(&f);
        *error = "cannot read its size";
        return false;
    }
    std::string bytes;
    const std::string header = csv_header();
    if (size == 0) {
        bytes = header;
    } else {
        std::string head(header.size(), '\0');
        platform::File r;
        size_t got = 0;
        // Compares through a second handle opened for reading. A file shorter than the header
        // fails on the byte count, and any difference in the columns refuses the append, so rows
        // never land under headings they do not match.
        bool same = files.open(path, platform::FileMode::Read, &r) == 0 &&
                    files.read_at(r, 0, head.data(), head.size(), &got) == 0 && got == head.size() && head == header;
        // The open itself may have been what failed, so the handle is closed only if it is open.
        if (r.is_open()) files.close(&r);
        if (!same) {
            files.close(&f);
            *error = "its first line is not this program's header";
            return false;
        }
    }
    bytes += rows;
    // One write; a failed one is taken back out, so no half row is left behind.
    if (files.write(f, bytes.data(), bytes.size()) != 0 || files.sync(f) != 0) {
        // For a table that was empty this cuts it back to zero length, so the next call writes the
        // header again.
        files.truncate(f, size);
        files.close(&f);
        *error = "the write failed";
        return false;
    }
    if (files.close(&f) != 0) {
        *error = "the write failed";
        return false;
    }
    return true;
}

std::string csv_date_time(const RunStamp& when) {
    return text_format("%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month, when.day, when.hour, when.minute,
                       when.second);
}

// Without this call before a run, the trials of the previous run would be saved a second time and
// the trial numbers would go on from them.
void csv_run_reset() { g_table = RunTable{}; }

void csv_note_trial(long item, const ItemResult& r, const double* cot) {
    const JobSettings& st = job_settings();
    const int precision = st.output_file_precision;
    CsvTrial t = judged_trial(item, r);
    // Counts from 1 in the order of the calls, so an item shown twice gets two trial numbers.
    t.trial = text_format("%zu", g_table.trials.size() + 1);
    if (cot) t.cot = text_format("%.*f", precision, *cot);
    if (st.response_format == kFormatZillion) {
        t.zillion = true;
        // The zillion line holds the RT only under ZILLIONONERESPONSE; the judgement is the run's.
        if (!r.events.empty() && job_flag(kFlagZillionOneResponse)) t.rt = text_format("%.*f", precision, r.rt);
        if (!r.events.empty() && job_flag(kFlagZillionEnterKey)) t.typed_text = r.typed_text;
        // Event times are stored relative to the response clock: an event at 1530.5 with the clock
        // on at 1200.0 is written as 330.5 at precision 1.
        for (const ZillionEvent& e : r.events)
            t.events.push_back(CsvEvent{text_format("%.*f", precision, e.time_ms - r.clock_on_ms),
                                        e.button ? e.button : ""});
    } else {
        t.rt = text_format("%.*f", precision, r.rt);
    }
    g_table.trials.push_back(std::move(t));
}

void csv_note_binary_trial(long item, const ItemResult& r) {
    // Item numbers count from 1 and index the response table at item - 1, so the range check also
    // guards the read below.
    if (r.indicator == kExpectNone || item < 1 || item > kResponseSlots) return;  // nothing recorded
    ItemResult judged = r;
    // Set on a copy before judged_trial runs, because the verdict depends on the sign of this
    // value. A repeated item number replaces its earlier judgement.
    judged.rt = job().responses[item - 1];  // binary mode keeps the RT in the response table
    g_table.binary[item] = judged_trial(item, judged);
}

void csv_save_text(const std::string& results_path, int subject, const std::string& item_path,
                   const std::string& subject_id, double refresh_ms, const std::string& computer,
                   const RunStamp& when) {
    CsvRun run = run_columns(item_path, subject_id, refresh_ms, computer, when);
    run.subject = text_format("%d", subject);
    append_or_say(csv_file_name(results_path), csv_rows(run, g_table.trials));
}

// Starts from the rows that the block itself yields and fills in what the run noted about each
// item. The block must already be in the file, since the subject number is the count of blocks
// found there.
void csv_save_binary(const std::string& dtp_path, const std::vector<int16_t>& values, const std::string& item_path,
                     const std::string& subject_id, double refresh_ms, const std::string& computer,
                     const RunStamp& when) {
    // The last item's judgement, whose line no item after it has taken.
    csv_note_binary_trial(job_flags.current_item.load(), item_result());
    CsvRun run = run_columns(item_path, subject_id, refresh_ms, computer, when);
    // The block's number in the file, as an export counts it.
    std::string bytes;
    // If the file cannot be read or parsed, or has problems, the subject column stays empty and
    // the rows are still written.
    ExportResult blocks;
    if (platform::read_all(platform::files(), dtp_path, &bytes) == 0 && parse_dtp_results(bytes, &blocks) &&
        blocks.problems.empty())
        run.subject = text_format("%zu", blocks.blocks.size());
    // The rows the block holds, in item-number order, with what the run knew of each.
    std::vector<CsvTrial> trials = dtp_block_trials(values);
    for (CsvTrial& t : trials) {
        auto it = g_table.binary.find(std::strtol(t.item.c_str(), nullptr, 10));
        // A row for which the run noted no judgement keeps just the cells that came from the
        // block.
        if (it == g_table.binary.end()) continue;
        CsvTrial judged = it->second;
        // The noted trial has neither a trial number nor an RT, so both are carried over from the
        // block's row before it is replaced.
        judged.trial = t.trial;
        judged.rt = t.rt;
        t = judged;
    }
    // The block's last two values are the ID's first character and the size mark, not the times
    // of their item numbers: the run still knows those times, and keeps them here.
    const long n = long(values.size());
    // For a block of 256 values this visits items 255 and 256, where they were noted, and adds
    // them after the block's rows.
    for (auto it = g_table.binary.lower_bound(n - 1); it != g_table.binary.end() && it->first <= n; ++it) {
        CsvTrial t = it->second;
        t.trial = text_format("%zu", trials.size() + 1);
        // Goes through dtp_value so that these times are truncated and clamped in the same way as
        // those stored in the block.
        t.rt = text_format("%d", int(dtp_value(job().responses[it->first - 1])));
        trials.push_back(std::move(t));
    }
    append_or_say(csv_file_name(dtp_path), csv_rows(run, trials));
}

}  // namespace runner
