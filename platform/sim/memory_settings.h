// The settings store of the simulation: keys and values in memory, with fault injection.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace platform {

// Keys and value names compare case-blind, as in the file store; the maps keep the spelling
// they were first given. Lookups scan the maps, so tests may fill them directly.
class MemorySettingsStore : public SettingsStore {
public:
    // key -> value name -> text; "" is the default value. A key with an empty map exists and
    // has no values.
    std::map<std::string, std::map<std::string, std::string>> keys;
    // Binary values: key -> value name -> bytes. The key must also be in keys to exist
    // (set_binary adds it).
    std::map<std::string, std::map<std::string, std::vector<uint8_t>>> binary;

    bool key_exists(const std::string& key, int* code) override;
    int read(const std::string& key, const std::string& name, std::string* text) override;
    int write(const std::string& key, const std::string& name, const std::string& text, int* stage) override;
    int read_binary(const std::string& key, const std::string& name, size_t max,
                    std::vector<uint8_t>* bytes) override;

    // Sets a binary value, creating the key; a text value of the same name is removed.
    void set_binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes);
    // Reads of key (text and binary) fail with code; code 0 lets them succeed again.
    void fail_reads(const std::string& key, int code);
    // Writes to key fail with code at stage 1 (create/open) or 2 (set); code 0 clears.
    void fail_writes(const std::string& key, int code, int stage);
    // Forgets every key, value and fault.
    void clear();

private:
    struct WriteFault {
        int code;
        int stage;
    };
    std::map<std::string, int> read_faults_;
    std::map<std::string, WriteFault> write_faults_;
};

}  // namespace platform
