// Runs of tickwise's own entry in this process, with what it printed.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utility/batch.h"

namespace tickwise_test {

using Lines = std::vector<std::string>;

// `out` is stdout split into lines without their newlines; `err` is stderr in one piece.
struct TickwiseRun {
    int status;
    Lines out;
    std::string err;
};

inline TickwiseRun run_tickwise(std::vector<std::string> args) {
    args.insert(args.begin(), "tickwise");
    // The pointers lead into the strings of `args`, so they are taken only after the insert, which
    // may move those strings.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = utility::tickwise_main(int(argv.size()), argv.data());
    // Reading a capture also ends it; gtest allows one capture per stream at a time, so the next
    // run depends on this.
    TickwiseRun r{status, {}, ::testing::internal::GetCapturedStderr()};
    std::istringstream s(::testing::internal::GetCapturedStdout());
    // "a\n\nb\n" gives "a", "", "b": blank lines stay, and the last newline adds no entry.
    for (std::string line; std::getline(s, line);) r.out.push_back(line);
    return r;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Matches `text` anywhere within a single line, so text spanning a line break is not found.
inline bool has_line(const Lines& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace tickwise_test
