#include "runner/shell/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace runner {

namespace {

bool parse_int(const std::string& text, int* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// "N@T1,T2,...": N ms (above 0) at the ticks T (0 or more), given in any order.
bool parse_load(const std::string& text, int* ms, std::vector<int>* ticks) {
    size_t at = text.find('@');
    if (at == std::string::npos || !parse_int(text.substr(0, at), ms) || *ms <= 0) return false;
    ticks->clear();
    size_t pos = at + 1;
    for (;;) {
        size_t comma = text.find(',', pos);
        int tick = 0;
        if (!parse_int(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), &tick) ||
            tick < 0)
            return false;
        ticks->push_back(tick);
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

// A file name given in double quotes, as a shortcut or a script may pass it: the quotes go.
std::string unquoted(const std::string& name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

const char* command_line_usage() {
    return "usage: stimora [-subjid ID] [-buffer N] [-display N] [-settings FILE]\n"
           "               [--ignore-unknown-rtf] [-run FILE | FILE]\n"
           "       stimora [--ignore-unknown-rtf] --check FILE   syntax check, without a window\n"
           "       stimora --simulate [--frames-log FILE] [--frames-dir DIR] [--refresh HZ]\n"
           "               [--load N@T1,T2,...] [--subject FILE] [--request-delay MS] [--seed N]\n"
           "               [--ignore-unknown-rtf] [-subjid ID] [-buffer N] [-run FILE | FILE]\n"
           "       stimora --help | --version\n"
           "\n"
           "  -run FILE       run FILE at once and close when it is done (the rest of the\n"
           "                  arguments, joined by blanks, is the file name, so -run comes last)\n"
           "  FILE            the same as -run FILE (words without a leading '-' that follow\n"
           "                  one another are one name; surrounding double quotes are dropped)\n"
           "  -subjid ID      subject ID of the run\n"
           "  -buffer N       number of back buffers of the display\n"
           "  -display N      display driver number (0 is the primary display)\n"
           "  -settings FILE  the settings file (default: $TICKWISE_SETTINGS, else\n"
           "                  $XDG_CONFIG_HOME/tickwise/settings.reg or ~/.config/tickwise/settings.reg)\n"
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
           "  --refresh HZ    the simulated display's refresh rate, 1 to 500 (default 60)\n"
           "  --load N@T1,T2,...\n"
           "                  the retrace thread loses the CPU for N ms (1 to 60000) after its\n"
           "                  work at each of the ticks T1, T2, ... (late frames, on purpose)\n"
           "  --subject FILE  what the simulated subject does, one rule a line:\n"
           "                  ITEM RESPONSE [RT]  (ITEM a number or *, RESPONSE correct, wrong,\n"
           "                  none or a button such as +A; RT in ms after the clock-on frame;\n"
           "                  ITEM keys +H@400 +I@520 ... for typed responses; # comments).\n"
           "                  Without it every item is answered correctly after 600 ms\n"
           "  --kill-after N  the dry run kills itself after N item lines are written (as a crash\n"
           "                  would end it), to show that the spool file keeps every finished item\n"
           "  --request-delay MS\n"
           "                  the subject presses the request button MS after an item waits\n"
           "                  for it (default 300)\n"
           "  --seed N        another legal run of the simulated machine: threads due at the same\n"
           "                  time go in an order drawn from N, the display's refreshes start at\n"
           "                  a drawn phase (the log's times move by it; the refresh rate stays)\n"
           "                  and its status queries take drawn times. A failing simulation\n"
           "                  prints its seed; the same N replays the run. 0 (the default): the\n"
           "                  fixed run\n";
}

bool parse_command_line(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
    *out = CommandLine{};
    std::string bare;
    int bare_count = 0;
    size_t bare_end = 0;  // just after the last word of the bare file name
    std::string sim_only;  // the last option that only a simulated run takes
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
            for (size_t k = i + 1; k < args.size(); ++k) {
                if (!file.empty()) file += ' ';
                file += args[k];
            }
            if (file.empty()) {
                *error = "-run needs a file name";
                return false;
            }
            out->run_file = unquoted(file);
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
        } else if (a == "--check") {
            if (!next(&out->check_file)) return false;
        } else if (a == "--ignore-unknown-rtf") {
            out->ignore_unknown_rtf = true;
        } else if (a == "--simulate") {
            out->simulate = true;
        } else if (a == "--frames-log" || a == "--frames-dir") {
            if (!next(a == "--frames-log" ? &out->frames_log : &out->frames_dir)) return false;
            sim_only = a;
        } else if (a == "--kill-after") {
            std::string text;
            if (!next(&text)) return false;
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
            if (text.empty() || *end != '\0' || !(v >= 0.0) || v > 1e7) {
                *error = "--request-delay needs a time in ms of 0 or more, not \"" + text + "\"";
                return false;
            }
            out->request_delay_ms = v;
            sim_only = a;
        } else if (a == "--seed") {
            std::string text;
            if (!next(&text)) return false;
            errno = 0;
            char* end = nullptr;
            out->seed = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) {
                *error = "--seed needs a whole number of 0 or more, not \"" + text + "\"";
                return false;
            }
            sim_only = a;
        } else if (a == "--refresh") {
            std::string text;
            if (!next(&text)) return false;
            if (!parse_int(text, &out->refresh_hz) || out->refresh_hz < 1 || out->refresh_hz > 500) {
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
            if (out->load_ms > kMaxLoadMs) {
                *error = "--load takes at most " + std::to_string(kMaxLoadMs) + " ms at a tick, not \"" + text + "\"";
                return false;
            }
            sim_only = a;
        } else if (a == "--help" || a == "-h" || a == "-help") {
            out->help = true;
        } else if (a == "--version") {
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
            bare_end = i + 1;
        }
    }
    if (bare_count > 0) {
        bare = unquoted(bare);
        if (!out->run_file.empty()) {
            *error = "a file name and -run both given";
            return false;
        }
        out->run_file = bare;
    }
    if (!out->check_file.empty() && !out->run_file.empty()) {
        *error = "--check and a file to run both given";
        return false;
    }
    if (out->simulate && !out->check_file.empty()) {
        *error = "--simulate and --check both given";
        return false;
    }
    if (out->simulate && out->run_file.empty()) {
        *error = "--simulate needs a file to run";
        return false;
    }
    if (out->ignore_unknown_rtf && out->check_file.empty() && out->run_file.empty()) {
        *error = "--ignore-unknown-rtf needs --check FILE or a file to run";
        return false;
    }
    if (!out->simulate && !sim_only.empty()) {
        *error = sim_only + " needs --simulate";
        return false;
    }
    return true;
}

}  // namespace runner
