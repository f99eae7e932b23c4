// The display server going away in the middle of a run (a crash, a killed X server).
//
// Xlib's own handler of a lost connection calls exit(), which runs the program's static
// destructors on whichever thread noticed, while the other threads still run: the display's
// destructor then waits for its presenter thread, which may be that very thread, and the
// process hangs. This handler ends the process at once instead. Nothing is lost that was
// recorded: the spool file is written unbuffered, holds every finished item, and the next job
// keeps it under a name of its own; the folder's and the instance's locks are flocks, released
// with the process.
// The platform's headers first: Xlib's macros (None, Status, ...) would break them.
#include "platform/linux/backend.h"

#include <SDL.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstring>

namespace platform::linux_backend {

namespace {

int connection_lost(::Display*) {
    static const char text[] =
        "stimora: the connection to the display server was lost; the job ends here. The items that were "
        "finished are in the spool file job1.zil, which the next job keeps under a name of its own.\n";
    ssize_t r = ::write(2, text, sizeof text - 1);
    (void)r;
    _exit(kDisplayLostExitStatus);
}

}  // namespace

void install_display_loss_handler() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::strcmp(driver, "x11") == 0) XSetIOErrorHandler(connection_lost);
}

}  // namespace platform::linux_backend
