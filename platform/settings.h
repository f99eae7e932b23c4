// The machine's settings store: keys holding a default value and named text values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Result codes of the store, numbered as the system error codes the reports print.
enum SettingsCode {
    kSettingsOk = 0,
    kSettingsNotFound = 2,      // the key or value does not exist
    kSettingsAccessDenied = 5,  // the store cannot be read or written
    kSettingsMoreData = 234,    // the value is longer than the caller's buffer
};

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // Whether the key exists (can be opened). *code gets kSettingsOk, kSettingsNotFound or the
    // failure code when the store itself cannot be read.
    virtual bool key_exists(const std::string& key, int* code) = 0;
    // Reads a value of a key; name "" is the default value. Returns a SettingsCode.
    virtual int read(const std::string& key, const std::string& name, std::string* text) = 0;
    // Creates the key when needed and sets the value. Returns a SettingsCode; *stage is 1 when
    // the key could not be created or opened, 2 when the value could not be set.
    virtual int write(const std::string& key, const std::string& name, const std::string& text, int* stage) = 0;
    // Reads a binary value (at most max bytes). Returns a SettingsCode.
    virtual int read_binary(const std::string& key, const std::string& name, size_t max,
                            std::vector<uint8_t>* bytes) = 0;
};

}  // namespace platform
