#include "platform/spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

bool run_program(const std::vector<std::string>& argv, int* exit_status, std::string* error) {
    if (argv.empty()) {
        *error = "no program named";
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        *error = argv[0] + ": " + (rc == ENOENT ? std::string("not installed") : std::string(strerror(rc)));
        return false;
    }
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) {
            *error = argv[0] + ": " + strerror(errno);
            return false;
        }
    }
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return true;
}

}  // namespace platform
