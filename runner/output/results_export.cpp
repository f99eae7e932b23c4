/*
 * Turns saved results back into table rows. export_results picks a parser from the file name's
 * extension; each parser fills an ExportResult with the blocks it accepted and the problems it
 * met, and the blocks then pass through csv_rows under a single header. The text parser splits the
 * file into numbered lines, finds where each block opens and hands its lines to small helpers,
 * which copy RT and COT as text so that no digit is rounded. The binary parser first works
 * backwards from the end of the file to learn which block sizes can fit, then reads forwards. The
 * table is written only after the whole input has been parsed.
 */
#include "runner/output/results_export.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "runner/language/job_record.h"

namespace runner {

namespace {

// ---- Text ----

struct Line {
    std::string text;
    // Counted from 1 with empty lines included, because the problem messages quote it.
    int number = 0;
};

// Lines with CR LF or LF ends; *unterminated when the text does not end with a line end.
std::vector<Line> split_lines(const std::string& text, bool* unterminated) {
    std::vector<Line> lines;
    size_t pos = 0;
    int number = 0;
    *unterminated = false;
    // A text that ends in LF gives no empty last line: pos then equals the size and the loop
    // stops.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ++number;
        if (nl == std::string::npos) {
            *unterminated = true;
            lines.push_back(Line{text.substr(pos), number});
            break;
        }
        size_t end = nl;
        // Only one CR goes with its LF. The test against pos keeps an empty line from looking at
        // the character before it, which at the start of the text does not exist.
        if (end > pos && text[end - 1] == '\r') --end;
        lines.push_back(Line{text.substr(pos, end - pos), number});
        pos = nl + 1;
    }
    return lines;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A decimal number as the results file writes it: [-]digits[.digits]. *end: past it.
bool number_at(const std::string& s, size_t at, size_t* end) {
    // On false *end keeps its old value. "-" and "5." are both refused, so a number cut off right
    // after its point does not pass.
    size_t i = at;
    if (i < s.size() && s[i] == '-') ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
    if (i < s.size() && s[i] == '.') {
        const size_t frac = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == frac) return false;
    }
    *end = i;
    return true;
}

// The whole string must be the number: "-3" passes, "3.0" and "3 " do not.
bool whole_number(const std::string& s) {
    size_t end = 0;
    return number_at(s, 0, &end) && end == s.size() && s.find('.') == std::string::npos;
}

// Only blanks separate, and a run of them gives no empty word, so the padding of right-aligned
// columns drops out. A tab stays inside its word.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t b = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

std::string problem(int line, const std::string& why) { return "line " + std::to_string(line) + ": " + why; }

// "Subject %d, MM/DD/YYYY hh:mm:ss on NAME, refresh R.RRms[, ID X]".
bool parse_subject_line(const std::string& s, CsvRun* run) {
    int subject = 0, month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    // sscanf does not count %n, and it returns 7 even when the text after the seconds is not " on
    // ". Only used, still 0 in that case, tells the two apart.
    if (sscanf(s.c_str(), "Subject %d, %2d/%2d/%4d %2d:%2d:%2d on %n", &subject, &month, &day, &year, &hour, &minute,
               &second, &used) != 7 ||
        used == 0)
        return false;
    const std::string rest = s.substr(size_t(used));
    // Searched from the right, so a machine name that itself holds ", refresh " is kept whole.
    const size_t r = rest.rfind(", refresh ");
    if (r == std::string::npos) return false;
    run->machine = rest.substr(0, r);
    const size_t at = r + strlen(", refresh ");
    size_t end = 0;
    if (!number_at(rest, at, &end) || rest.compare(end, 2, "ms") != 0) return false;
    run->refresh_ms = rest.substr(at, end - at);
    const std::string tail = rest.substr(end + 2);
    if (!tail.empty()) {
        // ", ID " is five characters long, so a tail of just that length is an ID without text and
        // fails the line.
        if (!starts_with(tail, ", ID ") || tail.size() == 5) return false;
        run->subject_id = tail.substr(5);
    }
    run->subject = std::to_string(subject);
    RunStamp when;
    when.year = year, when.month = month, when.day = day, when.hour = hour, when.minute = minute, when.second = second;
    run->date_time = csv_date_time(when);
    return true;
}

const char* const kAborted = " *** ABORTED ***";

// Cuts *s only when the suffix matches; otherwise the string is left as it was.
bool strip_suffix(std::string* s, const char* suffix) {
    const size_t n = strlen(suffix);
    if (s->size() < n || s->compare(s->size() - n, n, suffix) != 0) return false;
    s->resize(s->size() - n);
    return true;
}

// An .azk item line: "%6ld %9.*f" [" %9.*f"] [" *** ABORTED ***"].
bool parse_azk_line(std::string s, bool with_cot, CsvTrial* t, std::string* why) {
    // The mark comes off before the split, since it would add three words to the count below. "
    // 3    512.40 *** ABORTED ***" gives aborted "1" and the words "3" and "512.40".
    t->aborted = strip_suffix(&s, kAborted) ? "1" : "0";
    const std::vector<std::string> w = words(s);
    if (w.size() != (with_cot ? 3u : 2u)) {
        *why = with_cot ? "an item line needs an item number, an RT and a COT" : "an item line needs an item number and an RT";
        return false;
    }
    if (!whole_number(w[0])) {
        *why = "item number <" + w[0] + "> is not a number";
        return false;
    }
    size_t end = 0;
    for (size_t k = 1; k < w.size(); ++k) {
        if (!number_at(w[k], 0, &end) || end != w[k].size()) {
            *why = std::string(k == 1 ? "RT" : "COT") + " <" + w[k] + "> is not a number";
            return false;
        }
    }
    t->item = w[0];
    t->rt = w[1];
    if (with_cot) t->cot = w[2];
    return true;
}

// A .zil item head: "Item %ld" [", COT %.*f"] [" *** ABORTED ***"] then ", No Responses." or
// [", (typed)"] [", RT"].
bool parse_zil_head(const std::string& s, CsvTrial* t, std::string* why) {
    size_t i = 5;  // after "Item "
    size_t end = 0;
    // number_at also accepts a fraction, so a point found before end refuses "Item 3.5". With no
    // point, find returns npos, which is never below end.
    if (!number_at(s, i, &end) || s.find('.', i) < end) {
        *why = "\"Item\" needs an item number";
        return false;
    }
    t->item = s.substr(i, end - i);
    i = end;
    t->zillion = true;
    // The parts are taken in one fixed order, each moving i past itself. A part out of its place
    // is left in rest and fails the checks at the end.
    if (s.compare(i, 6, ", COT ") == 0) {
        if (!number_at(s, i + 6, &end)) {
            *why = "COT is not a number";
            return false;
        }
        t->cot = s.substr(i + 6, end - i - 6);
        i = end;
    }
    t->aborted = "0";
    if (s.compare(i, strlen(kAborted), kAborted) == 0) {
        t->aborted = "1";
        i += strlen(kAborted);
    }
    std::string rest = s.substr(i);
    // Both forms leave rt and typed_text empty.
    if (rest.empty() || rest == ", No Responses.") return true;
    if (starts_with(rest, ", (")) {
        // The last parenthesis closes the text, so typed text may hold some of its own. For ",
        // (yes), 812.5" close is 6, typed_text is "yes" and the rest ", 812.5" gives the RT.
        const size_t close = rest.rfind(')');
        if (close == std::string::npos || close < 3) {
            *why = "typed text without its closing parenthesis";
            return false;
        }
        t->typed_text = rest.substr(3, close - 3);
        rest = rest.substr(close + 1);
    }
    if (!rest.empty()) {
        if (!starts_with(rest, ", ") || !number_at(rest, 2, &end) || end != rest.size()) {
            *why = "unexpected text <" + rest + "> after the item";
            return false;
        }
        t->rt = rest.substr(2);
    }
    return true;
}

// A line of zillion entries: " %.*f,%s" each (a button name may hold blanks).
bool parse_zil_entries(const std::string& s, std::vector<CsvEvent>* events, std::string* why) {
    std::vector<size_t> starts;  // of each entry's blank
    std::vector<size_t> commas;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != ' ') continue;
        size_t end = 0;
        // A blank opens an entry only when a number, a comma and a sign follow it. The blank in
        // "-Left Shift" fails this and stays part of the button name.
        if (number_at(s, i + 1, &end) && end + 1 < s.size() && s[end] == ',' && (s[end + 1] == '+' || s[end + 1] == '-')) {
            starts.push_back(i);
            commas.push_back(end);
            i = end;
        }
    }
    // The first entry must begin at the line's first character, otherwise the text before it would
    // be lost without a word.
    if (starts.empty() || starts[0] != 0) {
        *why = "not a line of events (\" time,+button\")";
        return false;
    }
    // An entry runs up to the blank of the next one. In " 812.5,+A 901.2,-Left Shift" the entries
    // start at 0 and 9 and the first comma is at 6, giving "812.5" with "+A", then "901.2" with
    // "-Left Shift".
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t stop = k + 1 < starts.size() ? starts[k + 1] : s.size();
        events->push_back(CsvEvent{s.substr(starts[k] + 1, commas[k] - starts[k] - 1),
                                   s.substr(commas[k] + 1, stop - commas[k] - 1)});
    }
    return true;
}

bool asterisk_line(const std::string& s) { return s == kAsteriskLine; }

}  // namespace

// Each block is judged as a unit: ok, why and bad_line carry its first fault to the end of the
// loop body, where the block is either moved into *out or reported once.
bool parse_text_results(const std::string& text, bool zil, ExportResult* out) {
    *out = ExportResult{};
    bool unterminated = false;
    const std::vector<Line> lines = split_lines(text, &unterminated);
    size_t i = 0;
    while (i < lines.size() && lines[i].text.empty()) ++i;
    if (i >= lines.size() || !starts_with(lines[i].text, "Subjects incorporated to date: ")) {
        out->problems.push_back(problem(i < lines.size() ? lines[i].number : 1,
                                        "not a results file of this program (no \"Subjects incorporated to date\" line)"));
        return false;
    }
    std::string machine;
    ++i;
    if (i < lines.size() && starts_with(lines[i].text, "Data file started on machine ")) ++i;

    // The blocks: an asterisk line followed by a "Subject" line opens each.
    auto opens_block = [&](size_t k) {
        // Both lines are needed, because asterisk lines also frame the data-loss warning inside a
        // block and must not end it there.
        return k + 1 < lines.size() && asterisk_line(lines[k].text) && starts_with(lines[k + 1].text, "Subject ");
    };
    // Text before the first block that is not empty.
    for (; i < lines.size() && !opens_block(i); ++i) {
        // One problem stands for the whole stretch up to the first block, however many lines it
        // has.
        if (!lines[i].text.empty()) {
            out->problems.push_back(problem(lines[i].number, "text outside a subject block"));
            while (i < lines.size() && !opens_block(i)) ++i;
            break;
        }
    }
    while (i < lines.size()) {
        // head is the "Subject" line and next the opening of the following block, or the line
        // count. Nothing below reads items past next, so a damaged block cannot take lines from
        // its neighbour.
        const size_t head = i + 1;
        size_t next = head + 1;
        while (next < lines.size() && !opens_block(next)) ++next;
        ExportBlock b;
        b.line = lines[head].number;
        std::string why;
        int bad_line = b.line;
        bool ok = parse_subject_line(lines[head].text, &b.run);
        if (!ok) why = "malformed \"Subject\" line";
        size_t k = head + 1;
        bool with_cot = false;
        // The heading decides for this block alone whether its lines carry a COT. Zillion blocks
        // have no heading and go straight to their items.
        if (ok && !zil) {
            if (k < next && lines[k].text == "  Item       RT") {
                ++k;
            } else if (k < next && lines[k].text == "  Item       RT       COT") {
                with_cot = true;
                ++k;
            } else {
                ok = false;
                bad_line = k < next ? lines[k].number : lines[head].number;
                why = "the block has no \"  Item       RT\" heading";
            }
        }
        for (; ok && k < next; ++k) {
            const std::string& s = lines[k].text;
            bad_line = lines[k].number;
            // Empty lines are dropped here, so s[0] further down always exists.
            if (s.empty() || starts_with(s, "!  ")) continue;
            if (!zil) {
                CsvTrial t;
                if (!parse_azk_line(s, with_cot, &t, &why)) {
                    ok = false;
                    break;
                }
                b.trials.push_back(std::move(t));
                continue;
            }
            if (starts_with(s, "Item ")) {
                CsvTrial t;
                if (!parse_zil_head(s, &t, &why)) {
                    ok = false;
                    break;
                }
                b.trials.push_back(std::move(t));
                continue;
            }
            // The three lines are recognised together; a lone asterisk line falls through to the
            // error below.
            if (asterisk_line(s) && k + 2 < next && starts_with(lines[k + 1].text, "THERE WERE MORE THAN ") &&
                asterisk_line(lines[k + 2].text)) {
                k += 2;  // the data-loss warning of a full event buffer
                continue;
            }
            // Entries belong to the latest item, and several such lines add up in its events.
            // Before the first item there is nothing to attach them to, and the line is an error.
            if (s[0] == ' ' && !b.trials.empty()) {
                if (!parse_zil_entries(s, &b.trials.back().events, &why)) {
                    ok = false;
                    break;
                }
                continue;
            }
            // Clearing ok ends the loop through its condition, with bad_line still on this line.
            ok = false;
            why = "not an item line: <" + s.substr(0, 60) + ">";
        }
        // Only the last block can be cut. Its final line may have parsed all the same, as when
        // "512.43" lost its last digit, so the block is refused. A fault found earlier keeps its
        // own reason.
        if (ok && next == lines.size() && unterminated) {
            ok = false;
            bad_line = lines.back().number;
            why = "the file ends inside this line (truncated)";
        }
        if (ok && b.trials.empty()) {
            ok = false;
            bad_line = b.line;
            why = "the subject block holds no item lines";
        }
        if (ok) {
            // Trial numbers are positions within the block, starting at 1 for each subject.
            for (size_t n = 0; n < b.trials.size(); ++n) b.trials[n].trial = std::to_string(n + 1);
            out->blocks.push_back(std::move(b));
        } else {
            out->problems.push_back(problem(bad_line, why + "; block of subject line " + std::to_string(b.line) + " skipped"));
        }
        i = next;
    }
    // A file with its first line but no block still returns true; the caller sees the empty block
    // list.
    if (out->blocks.empty() && out->problems.empty())
        out->problems.push_back(problem(lines.empty() ? 1 : lines.back().number, "the file holds no subject block"));
    return true;
}

std::vector<CsvTrial> dtp_block_trials(const std::vector<int16_t>& values) {
    std::vector<CsvTrial> trials;
    const size_t n = values.size();
    // Written as k + 2 < n because n - 2 would wrap round for fewer than two values.
    for (size_t k = 0; k + 2 < n; ++k) {
        if (values[k] == 0) continue;
        CsvTrial t;
        t.item = std::to_string(k + 1);
        // Trials count only the values kept: 0, 450, 0, -300 gives item 2 as trial 1 and item 4 as
        // trial 2.
        t.trial = std::to_string(trials.size() + 1);
        t.rt = std::to_string(values[k]);
        trials.push_back(std::move(t));
    }
    return trials;
}

bool parse_dtp_results(const std::string& bytes, ExportResult* out) {
    *out = ExportResult{};
    const size_t small = size_t(kResponseSlotsSmall) * 2, large = size_t(kResponseSlots) * 2;
    // Going through uint8_t stops a byte above 127 from spreading its sign into the high half. The
    // bytes D4 FE make FED4, which is -300.
    auto value_at = [&](size_t byte) { return int16_t(uint16_t(uint8_t(bytes[byte])) | uint16_t(uint8_t(bytes[byte + 1])) << 8); };
    if (bytes.empty()) {
        out->problems.push_back("block 1 at byte 0: the file is empty");
        return true;
    }
    // Not fatal: the odd bytes at the end are left out and the whole units are still read. With
    // 1300 bytes the cut is reported at byte 1024.
    if (bytes.size() % small != 0) {
        out->problems.push_back("block at byte " + std::to_string(bytes.size() / small * small) +
                                ": the file is cut inside a block (its size, " + std::to_string(bytes.size()) +
                                " bytes, is not a whole number of 256-value blocks)");
    }
    const size_t units = bytes.size() / small;
    // Which sequences of 256- and 512-value blocks, each with its size mark (0 or 1) as its last
    // value, cover the rest of the file from each 256-value unit.
    std::vector<char> fits(units + 1, 0);
    // Nothing left to cover counts as a fit, which is the base the backward pass builds on.
    fits[units] = 1;
    // Say three units end in 0, 450 and 1. Unit 2 fits neither size, unit 1 fits as a large block
    // ending in the 1, and unit 0 fits as a small block before it. The u + 2 test comes first
    // because it guards both reads after it.
    for (size_t u = units; u-- > 0;) {
        const bool is_small = value_at(u * small + small - 2) == 0 && fits[u + 1];
        const bool is_large = u + 2 <= units && value_at(u * small + large - 2) == 1 && fits[u + 2];
        fits[u] = is_small || is_large;
    }
    size_t u = 0;
    int number = 0;
    while (u < units) {
        ++number;
        const size_t at = u * small;
        size_t count = 0;
        // Where both sizes fit, the small one is taken. Either choice lands on a unit that fits
        // too, so the branch without a size mark can only be met at the first block.
        if (fits[u]) {
            // A 512-value block marks itself with 1; its value 255 (item 256) is not 0 then.
            const bool is_large = u + 2 <= units && value_at(at + large - 2) == 1 && fits[u + 2] &&
                                  (value_at(at + small - 2) != 0 || !fits[u + 1]);
            count = is_large ? size_t(kResponseSlots) : size_t(kResponseSlotsSmall);
        } else {
            out->problems.push_back("block " + std::to_string(number) + " at byte " + std::to_string(at) +
                                    ": no block size mark (0 or 1) where a block of 256 or 512 values ends; the rest "
                                    "of the file is skipped");
            break;
        }
        std::vector<int16_t> values(count);
        for (size_t k = 0; k < count; ++k) values[k] = value_at(at + 2 * k);
        ExportBlock b;
        b.line = number;
        // The subject is the block's position in the file, as no value is read as a subject
        // number.
        b.run.subject = std::to_string(number);
        const int16_t id = values[count - 2];
        // Only a visible ASCII character becomes the ID; for other values it stays empty.
        if (id > 32 && id < 127) b.run.subject_id = std::string(1, char(id));
        b.trials = dtp_block_trials(values);
        // A block of zeros (no item holds a value) is no subject's run: a file padded or
        // overwritten with zeros, or not a results file. Reported and skipped, as a text
        // format's block without item lines; its number stays its own.
        if (b.trials.empty())
            out->problems.push_back("block " + std::to_string(number) + " at byte " + std::to_string(at) +
                                    ": no item holds a value; the block is skipped");
        else
            out->blocks.push_back(std::move(b));
        // Moves on by one unit for a small block and two for a large one.
        u += count / kResponseSlotsSmall;
    }
    return true;
}

int export_results(const std::string& in, const std::string& out_path, bool force, std::string* messages) {
    platform::Files& files = platform::files();
    auto say = [&](const std::string& where, const std::string& what) { *messages += where + ": " + what + "\n"; };
    const size_t dot = in.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : in.substr(dot);
    // Lowers ASCII letters only, so "JOB.AZK" is accepted whatever the locale.
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext != ".azk" && ext != ".zil" && ext != ".dtp") {
        say(in, "not a results file name (.azk, .zil or .dtp)");
        return 1;
    }
    const std::string out = out_path.empty() ? csv_file_name(in) : out_path;
    std::string bytes;
    if (platform::read_all(files, in, &bytes) != 0) {
        say(in, "cannot be read");
        return 1;
    }
    // Tested before parsing, so a refusal reports no problems of the input.
    if (!force && files.exists(out)) {
        say(out, "exists; give --force to write over it");
        return 1;
    }
    ExportResult r;
    const bool recognised = ext == ".dtp" ? parse_dtp_results(bytes, &r) : parse_text_results(bytes, ext == ".zil", &r);
    for (const std::string& p : r.problems) say(in, p);
    // Returning here leaves an existing table as it was, even with --force.
    if (!recognised || r.blocks.empty()) {
        say(in, "nothing exported");
        return 1;
    }
    std::string table = csv_header();
    size_t rows = 0;
    for (const ExportBlock& b : r.blocks) {
        table += csv_rows(b.run, b.trials);
        // Counts trials, not table rows: a zillion item with four events is one trial on four
        // rows.
        rows += b.trials.size();
    }
    if (platform::replace_file(files, out, table) != 0) {
        say(out, "cannot be written");
        return 1;
    }
    say(out, std::to_string(r.blocks.size()) + " subject block(s), " + std::to_string(rows) + " trial(s) written" +
                 (r.problems.empty() ? "" : ", " + std::to_string(r.problems.size()) + " problem(s) above"));
    // Status 1 here does not mean there is no table: the readable blocks have been written, and
    // the status tells of those left out.
    return r.problems.empty() ? 0 : 1;
}

}  // namespace runner
