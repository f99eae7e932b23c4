// The utility shell's decisions.
#include "utility/shell_logic.h"

#include "core/format.h"

namespace utility {

bool has_device_override(const std::string& command_line) {
    return command_line.find("-deviceoverride") != std::string::npos;
}

void apply_char(KeyFlags* f, char c) {
    switch (c) {
    case '+':
    case '=': f->step = 1; break;
    case '-':
    case '_': f->step = -1; break;
    case '0': f->step = 10; break;
    case 'a':
    case 'A': f->adjust++; break;
    case 'r':
    case 'R': f->repeat = true; break;
    default:
        if (c >= '1' && c <= '9') f->step = c - '0';
        break;
    }
}

DriverDialogDecision driver_dialog_open(const DriverDialogInput& in) {
    DriverDialogDecision d;
    const bool video = in.kind == DriverKind::Video;
    const int n = int(in.lines.size());
    if (n == 0) {
        d.result = 0;
        d.message = video ? "No DirectX Video Drivers!" : "No DirectX Sound Drivers!";
        return d;
    }
    if (n == 1) {
        d.result = 1;
        d.chosen = in.lines[0];
        d.store = true;
        return d;
    }
    if (in.first_opening) {
        if (in.has_stored && !(video && in.device_override)) {
            for (const std::string& l : in.lines) {
                if (l == in.stored) {
                    d.result = 1;
                    d.chosen = l;
                    return d;
                }
            }
            d.message = core::format_text(video ? "Invalid Video Driver Name <%s> from Registry Key <%s>"
                                                : "Invalid Sound Driver Name <%s> from Registry Key <%s>",
                                          in.stored.c_str(), in.key.c_str());
        }
        d.preselect = 0;
        return d;
    }
    // Later openings: the driver in use; without it the last line added stays selected.
    d.preselect = n - 1;
    for (int i = 0; i < n; ++i) {
        if (in.lines[i] == in.current) {
            d.preselect = i;
            break;
        }
    }
    return d;
}

}  // namespace utility
