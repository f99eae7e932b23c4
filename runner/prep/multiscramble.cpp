/*
 * Alternates scramble passes with rewrites of the text until no further pass is asked for. Each
 * round, multiscramble scrambles the current file, borrows the result through mread, and lets
 * multiscramble_convert turn the keywords numbered n into ordinary scramble syntax while those of
 * other iterations stay in place. The rewritten text is saved and becomes the next round's input.
 * Converter collects the output and the two flags that steer the loop: any, without which the
 * rewrite is discarded, and more, without which the next scramble is the last.
 */
#include "runner/prep/multiscramble.h"

#include <cstdio>

#include "platform/platform.h"
#include "core/text_chars.h"
#include "runner/base/keywords.h"
#include "runner/prep/mapped_file.h"
#include "runner/prep/scramble.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

using core::ascii_upper;
using core::is_c_space;

// The whole family; anything else passes through the conversion as it was read.
bool is_multiscramble_keyword(int k) {
    return k == KW_MULTISCRAMBLEG || k == KW_MULTISCRAMBLES || k == KW_MULTISCRAMBLEI ||
           k == KW_MULTISCRAMBLEVARIABLEGROUP || k == KW_MULTISCRAMBLEDOLLARS || k == KW_MULTISCRAMBLEBACKSLASH;
}

// State of one conversion, shared by the parameter section and the item text, so a keyword in
// either can set any and more.
struct Converter {
    int n = 1;
    bool any = false;
    bool more = false;
    bool announced = false;
    CrlfText out;

    // Several keywords can match the same iteration, but the line is logged once per conversion.
    void announce() {
        if (announced) return;
        announced = true;
        diag_print("Multi-Scrambling iteration %d", n);
    }

    // A '<' that starts no keyword: it and the '<' and blanks the lexer skipped after it are
    // copied (a keyword read from any of them fails the same way), and the walk goes on at
    // the token. stop_at_lf: a line feed is left for the caller (it may end the parameters).
    const char* copy_failed(const char* lt, const char* end, bool stop_at_lf) {
        // For "<< abc" this copies "<< " and resumes at 'a'. Resuming at the second '<' would only
        // repeat the failed read.
        const char* q = lt + 1;
        while (q < end && (*q == '<' || is_c_space(*q)) && !(stop_at_lf && *q == '\n')) ++q;
        out.put(lt, q);
        return q;
    }

    // The keyword read at [lt, q) with number k: its text for this iteration. False after
    // "Invalid multiscramble keyword". in_parameters: the valued keywords are read there only.
    bool keyword(int k, const char* lt, const char* q, const std::string& value, int ivalue, bool in_parameters) {
        bool valued = k == KW_MULTISCRAMBLEG || k == KW_MULTISCRAMBLES || k == KW_MULTISCRAMBLEI ||
                      k == KW_MULTISCRAMBLEVARIABLEGROUP;
        // Valued keywords met in the item text are copied, not rejected, and do not count towards
        // any or more.
        if (!is_multiscramble_keyword(k) || (valued && !in_parameters)) {
            out.put(lt, q);
            return true;
        }
        // The '$' and backslash keywords carry just the iteration, in ivalue. The valued ones
        // carry a pair: "2 , 5" means setting 5 for iteration 2, and a lone "2" is an error.
        int iteration = ivalue;
        int setting = 0;
        if (valued && sscanf(value.c_str(), " %d , %d", &iteration, &setting) != 2) {
            diag_print("Invalid multiscramble keyword <%s %s>", keyword_name(k), value.c_str());
            return false;
        }
        // Set before the iteration is compared, so a keyword for another iteration counts as well.
        any = true;
        // Only the very next number asks for a further rewrite, so iterations must be numbered
        // without gaps: with 1 and 3 alone, round 1 leaves more false and 3 is never converted.
        if (iteration == n + 1) more = true;
        if (iteration != n) {
            out.put(lt, q);
            return true;
        }
        announce();
        // The longest result, "<vg -2147483648>", takes 16 characters and the NUL.
        char text[32];
        switch (k) {
        case KW_MULTISCRAMBLEG: snprintf(text, sizeof text, "G%d", setting); break;
        case KW_MULTISCRAMBLES: snprintf(text, sizeof text, "S%d", setting); break;
        case KW_MULTISCRAMBLEI: snprintf(text, sizeof text, "I%d", setting); break;
        case KW_MULTISCRAMBLEVARIABLEGROUP: snprintf(text, sizeof text, "<vg %d>", setting); break;
        case KW_MULTISCRAMBLEDOLLARS: snprintf(text, sizeof text, "$"); break;
        // Only the backslash keyword gets here, the others being filtered out above. The line feed
        // puts the separator at the start of a line.
        default: snprintf(text, sizeof text, "\n\\"); break;
        }
        out.put(text);
        return true;
    }
};

}  // namespace

// Walks the text once, in two phases that share one Converter. The result parameters are assigned
// only at the end, so a failure leaves them as they were.
bool multiscramble_convert(const char* start, const char* end, int n, std::string* text, size_t* param_size,
                           bool* any, bool* more) {
    Converter c;
    c.n = n;
    // Decides where the parameters end: at the first line feed while false, at the
    // end-of-parameters keyword once true.
    bool extended = false;
    const char* p = start;
    // The parameter section.
    while (p < end) {
        char ch = *p;
        if (ch == '<') {
            const char* q = p;
            std::string value;
            int ivalue = 0;
            int k = read_keyword(true, &q, end, &value, &ivalue);
            if (k < 0) {
                p = c.copy_failed(p, end, !extended);
                continue;
            }
            if (!c.keyword(k, p, q, value, ivalue, true)) return false;
            p = q;
            // Both section keywords were already copied by keyword(), so the next scramble still
            // finds them.
            if (k == KW_EXTENDEDPARAMETERS) extended = true;
            if (k == KW_ENDOFPARAMETERS) break;
            continue;
        }
        char u = ascii_upper(ch);
        if (ch == '\n' && !extended) {
            c.out.put(ch);
            ++p;
            break;
        }
        // "G12" or "g12" goes with its digits. The "G5" made from a keyword is safe from this,
        // because it is written straight to the output and not read again in this pass.
        if (u == 'G' || u == 'I' || u == 'S') {
            // The old letter parameters do not carry into the next pass.
            ++p;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            continue;
        }
        // Dropped from a one-line parameter section, but in an extended one they suggest that the
        // item text has begun without the closing keyword.
        if (ch == '"' || ch == ';') {
            if (extended) {
                diag_print("Illegal parameter character '%c', missing </ep> maybe?", ch);
                return false;
            }
            ++p;
            continue;
        }
        c.out.put(ch);
        ++p;
    }
    // Measured in the output, because dropped letters and replaced keywords make it differ from
    // the position in the input.
    size_t params_end = c.out.text.size();
    // The item text: only the '$' and block-separator keywords are converted here.
    while (p < end) {
        const char* lt = p;
        while (p < end && *p != '<') ++p;
        c.out.put(lt, p);
        if (p >= end) break;
        const char* q = p;
        std::string value;
        int ivalue = 0;
        int k = read_keyword(true, &q, end, &value, &ivalue);
        if (k < 0) {
            // Line feeds have no special role in the item text, so they may be copied along with
            // the blanks.
            p = c.copy_failed(p, end, false);
            continue;
        }
        if (!c.keyword(k, p, q, value, ivalue, false)) return false;
        p = q;
    }
    *text = std::move(c.out.text);
    *param_size = params_end;
    *any = c.any;
    *more = c.more;
    return true;
}

bool multiscramble(const std::string& path, std::string* result) {
    int n = 1;
    // Starts true so that the first scramble's result is always searched for keywords.
    bool more = true;
    std::string current = path;
    for (;;) {
        std::string scrambled;
        if (!scramble(current, &scrambled)) return false;
        // The last rewrite saw nothing for a following iteration, so this scramble was the final
        // one. With keywords for 1 and 2, scramble runs three times: before, between and after the
        // two rewrites.
        if (!more) {
            *result = scrambled;
            return true;
        }
        size_t size = 0;
        const char* text = mread(scrambled, size);
        if (!text) {
            diag_print("Unable to open file for multiscrambling <%s>", scrambled.c_str());
            return false;
        }
        char name[64];
        snprintf(name, sizeof name, "multiscramble%d.itm", n);
        std::string out_path = work_file_path(name);
        std::string converted;
        size_t param_size = 0;
        bool any = false;
        bool ok = multiscramble_convert(text, text + size, n, &converted, &param_size, &any, &more);
        // Released before ok is tested, so that no exit keeps the slot busy and the next round's
        // mread can succeed. converted holds its own text by now.
        mread_release(text);
        if (!ok) return false;
        if (!any) {
            // No pass follows: the intermediate file is not kept (unless it is the result itself).
            if (!platform::files().same_file(out_path, scrambled)) platform::files().remove(out_path);
            *result = scrambled;
            return true;
        }
        platform::Files& files = platform::files();
        platform::File file;
        if (files.open(out_path, platform::FileMode::Write, &file) != 0) {
            diag_print("Unable to open output file for multiscrambling <%s>", out_path.c_str());
            return false;
        }
        // Written in two parts so that a failure can be reported against the parameters or the
        // body.
        if (files.write(file, converted.data(), param_size) != 0) {
            diag_print("Error writing multiscramble parameter line <%s>", out_path.c_str());
            files.close(&file);
            return false;
        }
        const size_t body = converted.size() - param_size;
        bool written = files.write(file, converted.data() + param_size, body) == 0;
        // close comes first in the condition, so the file is closed even when the write failed.
        written = files.close(&file) == 0 && written;
        if (!written) {
            diag_print("Error writing multiscramble item file body <%s>", out_path.c_str());
            return false;
        }
        ++n;
        current = out_path;
    }
}

std::string multiscramble_file(const std::string& converted) {
    std::string result;
    if (!multiscramble(converted, &result)) return std::string();
    return result;
}

}  // namespace runner
