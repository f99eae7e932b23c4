// The settings store kept in a text file in the layout of a registry export:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tickwise\2\Priorities]
//   @="0 1 2 3"
//   "01"="/home/lab/items/a.rtf"
//   "0000"=hex:10,00,00,00
//
// Written atomically (temporary file, then rename) under an advisory lock on a
// companion lock file; a path that is a symbolic link is written and locked at the link's
// target. A write changes only the lines of its own value: comments and every line that is
// not read stay as they are. A missing file is an empty store.
//
// A line that cannot be read (a damaged value, a value before any section, a section line
// without its closing bracket) is reported once, with its line number, and otherwise ignored.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"

namespace platform {

class FileSettingsStore : public SettingsStore {
public:
    // Receives the text of each report. Without one a report is a "Failure" message box of
    // the installed platform (standard error when there is none).
    using Reporter = std::function<void(const std::string& text)>;
    explicit FileSettingsStore(std::string path, Reporter reporter = nullptr);
    const std::string& path() const { return path_; }

    bool key_exists(const std::string& key, int* code) override;
    int read(const std::string& key, const std::string& name, std::string* text) override;
    int write(const std::string& key, const std::string& name, const std::string& text, int* stage) override;
    int read_binary(const std::string& key, const std::string& name, size_t max,
                    std::vector<uint8_t>* bytes) override;
    // Sets a binary value (written as hex:..). Same results as write().
    int write_binary(const std::string& key, const std::string& name, const std::vector<uint8_t>& bytes,
                     int* stage);

private:
    // Reports the lines not reported before (line number, text).
    void report_problems(const std::vector<std::pair<int, std::string>>& problems);
    int update(const std::string& key, const std::string& name, bool binary, const std::string& data, int* stage);

    std::string path_;
    Reporter reporter_;
    std::mutex reported_lock_;
    std::set<std::pair<int, std::string>> reported_;  // guarded by reported_lock_
};

}  // namespace platform
