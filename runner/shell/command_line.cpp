/*
 * Turns the program's argument words into a CommandLine, or into one error message, and holds the
 * usage text. A single pass from left to right stores each option as it is met, with its value
 * taken from the following word; words without a leading dash gather into one file name, and -run
 * takes the rest of the line. Only after that pass are the combinations tested, because options
 * may come in any order. The first problem found ends the work, so the order of the later tests
 * decides which message a line with several mistakes gets.
 */
#include "runner/shell/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace runner {

namespace {

// Accepts a text only if the whole of it is a decimal number that fits an int; "12x" and "" fail.
// *value is written only on success, so a default already in it survives a failure.
bool parse_int(const std::string& text, int* value) {
    if (text.empty()) return false;
    // strtol reports overflow through errno and does not clear it on success, so an older error
    // would otherwise be taken for one of this call.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The INT_MIN and INT_MAX tests matter where long is wider than int: 3000000000 then converts
    // without an error but does not fit. Where long is as narrow as int, errno catches it.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// "N@T1,T2,...": N ms (above 0) at the ticks T (0 or more), given in any order.
bool parse_load(const std::string& text, int* ms, std::vector<int>* ticks) {
    // For "20@5,9" the part before the '@' gives 20 ms, then the loop cuts out "5" and "9". The
    // upper limit of the time is not tested here but by the caller.
    size_t at = text.find('@');
    if (at == std::string::npos || !parse_int(text.substr(0, at), ms) || *ms <= 0) return false;
    // Clearing makes a second --load replace the ticks of the first instead of adding to them.
    ticks->clear();
    size_t pos = at + 1;
    for (;;) {
        size_t comma = text.find(',', pos);
        int tick = 0;
        // The piece runs up to the comma, or to the end of the text when there is none. An empty
        // piece fails in parse_int, so "20@", "20@5," and "20@5,,9" are refused.
        if (!parse_int(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), &tick) ||
            tick < 0)
            return false;
        // Ticks are kept in the order given, repeats included; nothing here sorts them.
        ticks->push_back(tick);
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

// A file name given in double quotes, as a shortcut or a script may pass it: the quotes go.
std::string unquoted(const std::string& name) {
    // At least two characters are needed, since in a lone quote the first and the last are the
    // same character and size() - 2 would wrap round. A quote at one end only is part of the name
    // and stays.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

// Returns a string literal, so the caller must not free it. The parser does not read this text: a
// new option, or a changed limit such as the 1 to 500 Hz of --refresh, has to be entered both here
// and in parse_command_line.
const char* command_line_usage() {
    return "usage: stimora [-subjid ID] [-buffer N] [-display N] [-settings FILE]\n"
           "               [--ignore-unknown-rtf] [-run FILE | FILE]\n"
           "       stimora [--ignore-unknown-rtf] --check FILE   syntax check, without a window\n"
           "       stimora --simulate [--monitor A.B.C.D:PORT] [--frames-log FILE] [--frames-dir DIR]\n"
           "                        [--sound-log FILE] [--refresh HZ]\n"
           "               [--load N@T1,T2,...] [--subject FILE] [--request-delay MS] [--seed N]\n"
           "               [--kill-after N] [--ignore-unknown-rtf] [-subjid ID] [-buffer N]\n"
           "               [-settings FILE] [--subject-model SPEC] [-run FILE | FILE]\n"
           "       a run, simulated or not, also takes [--timing-log FILE] [--timing-plot FILE.png]\n"
           "               [--strict-timing]\n"
           "       stimora --export FILE.azk|FILE.zil|FILE.dtp [-o OUT.csv] [--force]\n"
           "       stimora --report FILE.csv [-o DIR] [--timing-log FILE]\n"
           "       stimora --help | -h | -help | --version\n"
           "\n"
           "  -run FILE       run FILE at once and close when it is done (the rest of the\n"
           "                  arguments, joined by blanks, is the file name, so -run comes last)\n"
           "  FILE            the same as -run FILE (words without a leading '-' that follow\n"
           "                  one another are one name; surrounding double quotes are dropped)\n"
           "  -subjid ID      subject ID of the run\n"
           "  -buffer N       number of back buffers of the display\n"
           "  -display N      display driver number (0 is the primary display)\n"
           "  -settings FILE  the settings file, also --settings FILE (default: $TICKWISE_SETTINGS,\n"
           "                  else $XDG_CONFIG_HOME/tickwise/settings.reg or ~/.config/tickwise/settings.reg)\n"
           "  --monitor A.B.C.D:PORT\n"
           "                  reports to the remote monitor at that address (stimora-monitor)\n"
           "                  instead of the one of the Monitor_Address setting\n"
           "  --ignore-unknown-rtf\n"
           "                  as the \"Ignore unknown RTF\" box: formatting words inside quoted\n"
           "                  text that the runner does not support (LibreOffice and Word write\n"
           "                  them) are dropped instead of failing the RTF conversion; for this\n"
           "                  run only, the IgnoreRTFcheckbox setting stays as it is\n"
           "  --check FILE    runs the Syntax Check on the simulated platform; every diagnostic\n"
           "                  line is printed to standard output, message boxes to standard error.\n"
           "                  Exit status 0: no error, 1: an error was found, 2: the file could not\n"
           "                  be prepared\n"
           "  --simulate      runs FILE on the simulated platform in virtual time, without a\n"
           "                  window, and saves its data; the output goes as with --check.\n"
           "                  Exit status 0: the run ended and was saved, 1: an error, or the\n"
           "                  data were not saved, 2: the file could not be prepared\n"
           "  --frames-log FILE\n"
           "                  one line per page that became visible: the tick (refreshes since\n"
           "                  the job's retrace thread started), the time in ms of the job's\n"
           "                  clock, the frame's text in quotes, the item number\n"
           "  --frames-dir DIR\n"
           "                  each visible page as DIR/NNNNN.png, numbered as the log's lines\n"
           "  --sound-log FILE\n"
           "                  one line per sound start: the time in ms of the job's clock at\n"
           "                  which its first sample and its visual probe point are heard, the\n"
           "                  file in quotes, the item number, the sound frame's tick and its\n"
           "                  display time as the runner expects it (the clock-on time)\n"
           "  --timing-log FILE\n"
           "                  one line per visible frame: its tick, scheduled time, frame, item,\n"
           "                  onset (as the display measured it) and the onset's error in ms\n"
           "  --timing-plot FILE.png\n"
           "                  the run's onset errors drawn: a histogram and a strip over time\n"
           "  --strict-timing a run whose display onsets would be modelled does not start\n"
           "  --refresh HZ    the simulated display's refresh rate, 1 to 500 (default 60; 59.94 too)\n"
           "  --load N@T1,T2,...\n"
           "                  the retrace thread loses the CPU for N ms (1 to 60000) after its\n"
           "                  work at each of the ticks T1, T2, ... (late frames, on purpose)\n"
           "  --subject FILE  what the simulated subject does, one rule a line:\n"
           "                  ITEM RESPONSE [RT]  (ITEM a number or *, RESPONSE correct, wrong,\n"
           "                  none or a button such as +A; RT in ms after the clock-on frame,\n"
           "                  negative before it;\n"
           "                  ITEM keys +H@400 +I@520 ... for typed responses; # comments).\n"
           "                  Without it every item is answered correctly after 600 ms\n"
           "  --kill-after N  the dry run kills itself after N item lines are written (as a crash\n"
           "                  would end it), to show that the spool file keeps every finished item\n"
           "  --request-delay MS\n"
           "                  the subject presses the request button MS after an item waits\n"
           "                  for it (default 300)\n"
           "  --subject-model SPEC\n"
           "                  the simulated subject draws its answers, e.g.\n"
           "                  \"exgauss:mu=450,sigma=50,tau=120;errors=0.06;misses=0.01\"\n"
           "                  (exgauss+: / exgauss-: for one response type; anticipations=P,\n"
           "                  anticipation_ms=MS); items with a line in --subject keep it; the\n"
           "                  draws come from --seed\n"
           "  --export FILE   writes every subject block of a results file as a table, one row\n"
           "                  per trial (FILE with .csv, or -o OUT.csv; --force to replace it)\n"
           "  --report FILE.csv\n"
           "                  plots (PNG, by gnuplot) and a summary of a results table, into\n"
           "                  FILE-report/ or -o DIR; with the frame-onset errors of the timing\n"
           "                  log FILE.timing.log beside it, or of --timing-log FILE\n"
           "  --seed N        another legal run of the simulated machine: threads due at the same\n"
           "                  time go in an order drawn from N, the display's refreshes start at\n"
           "                  a drawn phase (the log's times move by it; the refresh rate stays)\n"
           "                  and its status queries take drawn times. A failing simulation\n"
           "                  prints its seed; the same N replays the run. 0 (the default): the\n"
           "                  fixed run\n";
}

// False means that *error holds the message and that *out may be partly filled and is not to be
// used. error must not be null, as the failure paths write through it without a test. *out starts
// from its defaults, so nothing remains from an earlier call. An option given twice keeps its last
// value.
bool parse_command_line(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
    *out = CommandLine{};
    std::string bare;
    int bare_count = 0;
    // Shows whether the next bare word follows directly. In "my file.azk" the first word sets this
    // to 1 and the second has index 1, so they are joined. In "my -buffer 2 file.azk" the second
    // word has index 3, and the line is refused.
    size_t bare_end = 0;  // just after the last word of the bare file name
    // Kept as a name and not as a flag, so that the message after the loop can say which option
    // was out of place.
    std::string sim_only;  // the last option that only a simulated run takes
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the word after the option as its value and moves i on, so the loop does not read
        // that word as an option of its own. The value may begin with a dash, which lets a
        // negative number through to parse_int. The reference a still names the option afterwards,
        // so later messages can quote it.
        auto next = [&](std::string* value) {
            if (i + 1 >= args.size()) {
                *error = a + " needs an argument";
                return false;
            }
            *value = args[++i];
            return true;
        };
        if (a == "-run") {
            std::string file;
            // Words after -run are not looked at as options: "-run my file.azk -buffer 2" asks for
            // a file named "my file.azk -buffer 2". They are joined by one blank each.
            for (size_t k = i + 1; k < args.size(); ++k) {
                if (!file.empty()) file += ' ';
                file += args[k];
            }
            if (file.empty()) {
                *error = "-run needs a file name";
                return false;
            }
            // The quotes are dropped after joining, because a quoted name that was split at its
            // blank has its opening quote in the first word and its closing one in the last.
            out->run_file = unquoted(file);
            // The loop ends here since the rest of the line is used up; the tests below it still
            // run.
            break;
        } else if (a == "-buffer" || a == "-display") {
            std::string text;
            if (!next(&text)) return false;
            int v = 0;
            if (!parse_int(text, &v)) {
                *error = a + " needs a number, not \"" + text + "\"";
                return false;
            }
            (a == "-buffer" ? out->buffers : out->display) = v;
        } else if (a == "-subjid") {
            if (!next(&out->subject_id)) return false;
        } else if (a == "-settings" || a == "--settings") {
            if (!next(&out->settings_file)) return false;
        } else if (a == "--monitor") {
            std::string text;
            if (!next(&text)) return false;
            int* o = out->monitor_octets;
            int used = 0;
            if (sscanf(text.c_str(), "%d.%d.%d.%d:%d%n", &o[0], &o[1], &o[2], &o[3], &out->monitor_port, &used) != 5 ||
                size_t(used) != text.size()) {
                *error = "--monitor needs an address and port A.B.C.D:PORT, not \"" + text + "\"";
                return false;
            }
            // Tells the caller that the address and port came from the command line. sim_only is
            // left alone, so a run that is not simulated takes --monitor too.
            out->monitor_given = true;
        } else if (a == "--check") {
            if (!next(&out->check_file)) return false;
        } else if (a == "--ignore-unknown-rtf") {
            out->ignore_unknown_rtf = true;
        } else if (a == "--simulate") {
            out->simulate = true;
        } else if (a == "--frames-log" || a == "--frames-dir") {
            if (!next(a == "--frames-log" ? &out->frames_log : &out->frames_dir)) return false;
            sim_only = a;
        } else if (a == "--sound-log") {
            if (!next(&out->sound_log)) return false;
            sim_only = a;
        } else if (a == "--kill-after") {
            std::string text;
            if (!next(&text)) return false;
            // parse_int comes first, so the test for 1 or more sees the number just read and not
            // the default.
            if (!parse_int(text, &out->kill_after_items) || out->kill_after_items < 1) {
                *error = "--kill-after needs a number of items above 0, not \"" + text + "\"";
                return false;
            }
            sim_only = a;
        } else if (a == "--subject") {
            if (!next(&out->subject_file)) return false;
            sim_only = a;
        } else if (a == "--request-delay") {
            std::string text;
            if (!next(&text)) return false;
            char* end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            // strtod also reads "nan" and "inf". Writing the lower limit as !(v >= 0.0) refuses a
            // NaN, for which v < 0.0 would be false; the upper limit of 1e7 ms refuses infinity
            // and overflowing numbers. The empty text needs its own test, because there *end is
            // the terminator, as after a good number.
            if (text.empty() || *end != '\0' || !(v >= 0.0) || v > 1e7) {
                *error = "--request-delay needs a time in ms of 0 or more, not \"" + text + "\"";
                return false;
            }
            out->request_delay_ms = v;
            sim_only = a;
        } else if (a == "--seed") {
            std::string text;
            if (!next(&text)) return false;
            // Cleared because strtoull marks a number too large for it only through errno.
            errno = 0;
            char* end = nullptr;
            out->seed = std::strtoull(text.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the value round, so "-1" would become the
            // largest seed there is; a text that begins with '-' is therefore refused.
            if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) {
                *error = "--seed needs a whole number of 0 or more, not \"" + text + "\"";
                return false;
            }
            sim_only = a;
        } else if (a == "--refresh") {
            std::string text;
            if (!next(&text)) return false;
            char* end = nullptr;
            errno = 0;
            out->refresh_hz = std::strtod(text.c_str(), &end);
            // The range is written as a negated "inside" test so that a NaN, which fails both
            // comparisons, is refused as well. Both limits are allowed, and so are fractions such
            // as 59.94.
            if (text.empty() || *end != '\0' || errno != 0 || !(out->refresh_hz >= 1.0 && out->refresh_hz <= 500.0)) {
                *error = "--refresh needs a rate from 1 to 500 Hz, not \"" + text + "\"";
                return false;
            }
            sim_only = a;
        } else if (a == "--load") {
            std::string text;
            if (!next(&text)) return false;
            if (!parse_load(text, &out->load_ms, &out->load_ticks)) {
                *error = "--load needs N@T1,T2,... (N ms above 0 at ticks T), not \"" + text + "\"";
                return false;
            }
            // Tested apart from the form so that a well-formed but too long load gets a message
            // naming the limit. The usage text states that limit as a plain number, so a change of
            // kMaxLoadMs has to be carried there.
            if (out->load_ms > kMaxLoadMs) {
                *error = "--load takes at most " + std::to_string(kMaxLoadMs) + " ms at a tick, not \"" + text + "\"";
                return false;
            }
            sim_only = a;
        } else if (a == "--timing-log" || a == "--timing-plot") {
            // These do not set sim_only, because a run with a window takes them as well; the tests
            // after the loop refuse them where there is no run to time.
            if (!next(a == "--timing-log" ? &out->timing_log : &out->timing_plot)) return false;
        } else if (a == "--strict-timing") {
            out->strict_timing = true;
        } else if (a == "--subject-model") {
            if (!next(&out->subject_model)) return false;
            sim_only = a;
        } else if (a == "--export" || a == "--report") {
            if (!next(a == "--export" ? &out->export_file : &out->report_file)) return false;
        } else if (a == "-o") {
            if (!next(&out->output)) return false;
        } else if (a == "--force") {
            out->force = true;
        } else if (a == "--help" || a == "-h" || a == "-help") {
            // Only a flag is set, here and for --version: parsing goes on, and a mistake elsewhere
            // on the line still makes the call fail.
            out->help = true;
        } else if (a == "--version") {
            // Reached only by words that matched no option above. A file name that begins with a
            // dash ends up here too and has to be given after -run.
            out->version = true;
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        } else {
            // Words that are no switch, one after the other, are one file name with blanks.
            if (bare_count > 0 && bare_end != i) {
                *error = "a file name is split by an option (a name with blanks goes last, or after -run)";
                return false;
            }
            if (!bare.empty()) bare += ' ';
            bare += a;
            ++bare_count;
            // The index the next word must have to continue this name. Option values are skipped
            // by next(), so any option in between, with or without a value, makes the indexes
            // differ.
            bare_end = i + 1;
        }
    }
    if (bare_count > 0) {
        bare = unquoted(bare);
        // run_file can be set at this point only by -run, as in "a.azk -run b.azk". Neither name
        // is preferred; the line is refused.
        if (!out->run_file.empty()) {
            *error = "a file name and -run both given";
            return false;
        }
        out->run_file = bare;
    }
    // True for the two commands that work on a results file and start no run. The tests that
    // follow use it to keep their options and those of a run apart.
    const bool results_command = !out->export_file.empty() || !out->report_file.empty();
    if (!out->export_file.empty() && !out->report_file.empty()) {
        *error = "--export and --report both given";
        return false;
    }
    // Both names cannot be set here, as that was refused just above, so an empty export_file means
    // that --report was the command.
    if (results_command && (out->simulate || !out->check_file.empty() || !out->run_file.empty())) {
        *error = std::string(out->export_file.empty() ? "--report" : "--export") + " takes no run or check";
        return false;
    }
    // --report reads a timing log (--timing-log FILE); the other timing options belong to a run.
    if (results_command && (!out->timing_plot.empty() || out->strict_timing)) {
        *error = "--timing-plot and --strict-timing need a run";
        return false;
    }
    // --report is let through, since there the option names a log to read; for a run it names the
    // log to write.
    if (!out->export_file.empty() && !out->timing_log.empty()) {
        *error = "--timing-log needs a run or --report";
        return false;
    }
    // Covers lines with neither command. When -o and --force are both present the message names
    // --force.
    if (!results_command && (!out->output.empty() || out->force)) {
        *error = std::string(out->force ? "--force" : "-o") + " needs --export or --report";
        return false;
    }
    // What is left for this test is --force with --report, because the test above has already
    // refused it without either command.
    if (out->force && out->export_file.empty()) {
        *error = "--force needs --export";
        return false;
    }
    if (!out->check_file.empty() && !out->run_file.empty()) {
        *error = "--check and a file to run both given";
        return false;
    }
    // A line that also names a file to run was refused by the test before, so this one catches
    // --simulate beside --check alone.
    if (out->simulate && !out->check_file.empty()) {
        *error = "--simulate and --check both given";
        return false;
    }
    if (out->simulate && out->run_file.empty()) {
        *error = "--simulate needs a file to run";
        return false;
    }
    // The option affects how a file is read, so it needs one. A results command is refused here
    // too, since by now it is known to have neither a check nor a run file.
    if (out->ignore_unknown_rtf && out->check_file.empty() && out->run_file.empty()) {
        *error = "--ignore-unknown-rtf needs --check FILE or a file to run";
        return false;
    }
    if (!out->check_file.empty() && (!out->timing_log.empty() || !out->timing_plot.empty() || out->strict_timing)) {
        *error = "--timing-log, --timing-plot and --strict-timing need a run, not --check";
        return false;
    }
    // This has to wait until the whole line is read, because --simulate may stand after the option
    // that needs it. Of several such options the last is named: "--seed 5 --frames-log f"
    // complains about --frames-log. It also refuses them beside --check, --export and --report.
    if (!out->simulate && !sim_only.empty()) {
        *error = sim_only + " needs --simulate";
        return false;
    }
    // A line without a file, even an empty one, can succeed: apart from --simulate and
    // --ignore-unknown-rtf, nothing above insists on one. The caller has to handle an empty
    // run_file.
    return true;
}

}  // namespace runner
