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

}  // namespace

const char* command_line_usage() {
    return "usage: stimora [-subjid ID] [-buffer N] [-display N] [-settings FILE] [-run FILE | FILE]\n"
           "       stimora --check FILE   syntax check of an item file, without a window\n"
           "       stimora --help | --version\n"
           "\n"
           "  -run FILE       run FILE at once and close when it is done (the rest of the\n"
           "                  arguments, joined by blanks, is the file name, so -run comes last)\n"
           "  FILE            the same as -run FILE\n"
           "  -subjid ID      subject ID of the run\n"
           "  -buffer N       number of back buffers of the display\n"
           "  -display N      display driver number (0 is the primary display)\n"
           "  -settings FILE  the settings file (default: $TICKWISE_SETTINGS, else\n"
           "                  $XDG_CONFIG_HOME/tickwise/settings.reg or ~/.config/tickwise/settings.reg)\n"
           "  --check FILE    runs the Syntax Check on the simulated platform; every diagnostic\n"
           "                  line is printed to standard output, message boxes to standard error.\n"
           "                  Exit status 0: no error, 1: an error was found, 2: the file could not\n"
           "                  be prepared\n";
}

bool parse_command_line(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
    *out = CommandLine{};
    std::string bare;
    int bare_count = 0;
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
            out->run_file = file;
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
        } else if (a == "--help" || a == "-h" || a == "-help") {
            out->help = true;
        } else if (a == "--version") {
            out->version = true;
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        } else {
            bare = a;
            ++bare_count;
        }
    }
    if (bare_count > 1) {
        *error = "more than one file name (use -run for a name with blanks)";
        return false;
    }
    if (bare_count == 1) {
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
    return true;
}

}  // namespace runner
