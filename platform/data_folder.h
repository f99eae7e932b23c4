// Where an installed program finds the files installed with it (examples, help text): the
// folder share/stimora under its install prefix, found from the program's own location, so a
// tree installed or copied anywhere works without settings.
#pragma once
#include <string>

namespace platform {

// PREFIX/share/stimora when the program runs as PREFIX/bin/NAME and that folder exists; empty
// when it does not (a program run from the build folder).
std::string data_folder();

// The same for a program at exe_path (an absolute path without symbolic links, as the kernel
// gives the running program's).
std::string data_folder_of(const std::string& exe_path);

}  // namespace platform
