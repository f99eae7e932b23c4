// The settings store kept in a text file in the layout of a registry export:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tickwise\2\Priorities]
//   @="0 1 2 3"
//   "01"="/home/lab/items/a.rtf"
//   "0000"=hex:10,00,00,00
//
// Written atomically (temporary file, then rename) under an advisory lock on a
// companion lock file. A missing file is an empty store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace platform {

class FileSettingsStore : public SettingsStore {
public:
    explicit FileSettingsStore(std::string path);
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
    std::string path_;
};

}  // namespace platform
