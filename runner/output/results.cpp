/*
 * Turns one run's results into text, with the caller supplying all that varies: the time stamp,
 * the subject number, the COT and the judged item. The builders share text_format for their
 * numbers and leave plain line feeds in what they return, so the text must pass through crlf once,
 * on its way to a file. No state is kept between calls. Records begin with their line feed rather
 * than relying on the one before to end it.
 */
#include "runner/output/results.h"

#include <cstdarg>
#include <cstdio>

namespace runner {

// Not repeatable: a carriage return already present is kept, so a second pass would give two
// before each line feed.
std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 4);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string text_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The measuring pass uses up its argument list, so the writing pass needs a copy taken
    // beforehand.
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        // One extra byte for the terminating null, cut off again below. A formatting error
        // (negative n) yields an empty string.
        out.resize(size_t(n) + 1);
        vsnprintf(out.data(), out.size(), format, again);
        out.resize(size_t(n));
    }
    va_end(again);
    return out;
}

std::string results_file_name(const std::string& item_path, int response_format) {
    const size_t slash = item_path.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = item_path.substr(base);
    if (name.empty() || name == "." || name == "..") return "";
    const char* ext = response_format == kFormatZillion ? ".zil" : ".azk";
    // Only the last component's extension; a dot that opens the name (".hidden") is not one.
    const size_t dot = name.find_last_of('.');
    // The dot's index counts from the name, so base is added: for "data/run.itm", 5 + 3 keeps
    // "data/run".
    if (dot != std::string::npos && dot > 0) return item_path.substr(0, base + dot) + ext;
    return item_path + ext;
}

std::string azk_item_line(long item, double rt, int precision, const double* cot, bool aborted) {
    std::string line = text_format("\n%6ld %9.*f", item, precision, rt);
    if (cot) line += text_format(" %9.*f", precision, *cot);
    if (aborted) line += " *** ABORTED ***";
    return line;
}

ZilItemLine zil_item_line(long item, const ItemResult& r, int precision, const double* cot, bool typed_text,
                          bool one_response, int capacity) {
    ZilItemLine out;
    out.head = text_format("\nItem %ld", item);
    if (cot) out.head += text_format(", COT %.*f", precision, *cot);
    if (r.aborted) out.head += " *** ABORTED ***";
    // Returning here leaves entries and loss_block empty, and omits typed text and RT even when
    // asked for.
    if (r.events.empty()) {
        out.head += ", No Responses.";
        return out;
    }
    if (typed_text) out.head += text_format(", (%s)", r.typed_text.c_str());
    if (one_response) out.head += text_format(", %.*f", precision, r.rt);
    // The count starts above the limit, so the first entry always opens a new line.
    size_t on_line = 150;
    for (const ZillionEvent& e : r.events) {
        std::string entry = text_format(" %.*f,%s", precision, e.time_ms - r.clock_on_ms, e.button ? e.button : "");
        // Tested before the entry is added, so lines may run past the limit: at 120 characters a
        // 15-character entry still fits on, making 135, and the next one wraps.
        if (on_line > size_t(kZilWrapAfter)) {
            out.entries += '\n';
            on_line = 0;
        }
        out.entries += entry;
        on_line += entry.size();
    }
    // A buffer exactly at capacity already counts as loss, since it cannot show whether more
    // events came. A capacity of 0 or less turns the check off.
    if (capacity > 0 && r.events.size() >= size_t(capacity)) {
        out.loss_block = text_format("\n%s\nTHERE WERE MORE THAN %d EVENTS, DATA LOSS WILL HAVE OCCURED\n%s",
                                     kAsteriskLine, capacity, kAsteriskLine);
    }
    return out;
}

std::string results_file_header(const std::string& computer) {
    return text_format("\nSubjects incorporated to date: 001\nData file started on machine %s\n", computer.c_str());
}

std::string run_header(int subject, const RunStamp& when, const std::string& computer, double refresh_ms,
                       const std::string& subject_id, bool azk, bool clock_on_time) {
    std::string date = text_format("%02d/%02d/%d %02d:%02d:%02d", when.month, when.day, when.year, when.hour,
                                   when.minute, when.second);
    std::string out = text_format("\n%s\nSubject %d, %s", kAsteriskLine, subject, date.c_str());
    out += text_format(" on %s, refresh %.2fms", computer.c_str(), refresh_ms);
    if (!subject_id.empty()) out += text_format(", ID %s", subject_id.c_str());
    if (azk) {
        out += "\n  Item       RT";
        if (clock_on_time) out += "       COT";
    }
    return out;
}

int next_subject_number(const SubjectCounter& c) {
    if (!c.found) return 0;
    const int64_t next = c.value + 1;
    // Keeps the number within three digits: 998 gives 999, while 999 or an overlong 1234 gives 0.
    return next > kSubjectMax ? 0 : int(next);
}

std::string kept_spool_name(const RunStamp& when, int attempt, const char* extension) {
    std::string name = text_format("job1-%04d%02d%02d-%02d%02d%02d", when.year, when.month, when.day, when.hour,
                                   when.minute, when.second);
    // Stamps resolve only to the second, so the suffix separates names made within the same one.
    if (attempt > 1) name += text_format("-%d", attempt);
    return name + extension;
}

}  // namespace runner
