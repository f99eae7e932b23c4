/*
 * Takes the running program's path from the kernel, strips it textually to the install prefix, and
 * checks the disk only for the resulting folder.
 */
#include "platform/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace platform {

namespace {

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash);
}

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string data_folder_of(const std::string& exe_path) {
    if (exe_path.empty() || exe_path[0] != '/') return "";
    const std::string bin = parent_of(exe_path);
    if (bin.empty() || bin.substr(bin.find_last_of('/') + 1) != "bin") return "";
    // For /bin/prog the prefix is empty, which still gives the absolute path /share/stimora.
    const std::string folder = parent_of(bin) + "/share/stimora";
    return is_folder(folder) ? folder : "";
}

std::string data_folder() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    // readlink writes no terminating null, so the string's length must come from n.
    return data_folder_of(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace platform
