/*
 * Keeps text and binary values in two maps of keys and answers from memory, with failures that can
 * be planted per key. The text map alone decides whether a key exists, so a key holding only
 * binary values needs an entry there too. Setting a value of one kind removes the other kind under
 * the same name, so the two maps do not disagree. A planted failure stays until it is replaced,
 * removed with code 0 or cleared.
 */
#include "platform/sim/memory_settings.h"

#include <algorithm>

namespace platform {

namespace {

// Folds A to Z only; other bytes, such as those of accented letters, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_name(const std::string& a, const std::string& b) {
    // The size test must come first: std::equal would otherwise read past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The entry of a map whose key matches name case-blind; the exact spelling wins.
template <typename Map>
typename Map::iterator find_name(Map& map, const std::string& name) {
    auto it = map.find(name);
    if (it != map.end()) return it;
    return std::find_if(map.begin(), map.end(), [&](const auto& e) { return same_name(e.first, name); });
}

// Looks case-blind before inserting, so a second spelling reaches the existing entry, which keeps
// its first spelling.
template <typename Map>
typename Map::mapped_type& entry(Map& map, const std::string& name) {
    auto it = find_name(map, name);
    if (it != map.end()) return it->second;
    return map[name];
}

}  // namespace

bool MemorySettingsStore::key_exists(const std::string& key, int* code) {
    // Planted failures are not consulted: a key whose reads fail still exists.
    bool found = find_name(keys, key) != keys.end();
    if (code) *code = found ? kSettingsOk : kSettingsNotFound;
    return found;
}

int MemorySettingsStore::read(const std::string& key, const std::string& name, std::string* text) {
    auto k = find_name(keys, key);
    // Tested before the planted failure, so a missing key gives "not found" even when a failure is
    // planted for it.
    if (k == keys.end()) return kSettingsNotFound;
    if (auto f = find_name(read_faults_, key); f != read_faults_.end()) return f->second;
    if (auto v = find_name(k->second, name); v != k->second.end()) {
        if (text) *text = v->second;
        return kSettingsOk;
    }
    // The type of a value is not checked: a binary value reads as its bytes.
    if (auto b = find_name(binary, key); b != binary.end()) {
        if (auto v = find_name(b->second, name); v != b->second.end()) {
            if (text) text->assign(v->second.begin(), v->second.end());
            return kSettingsOk;
        }
    }
    return kSettingsNotFound;
}

int MemorySettingsStore::write(const std::string& key, const std::string& name, const std::string& text,
                               int* stage) {
    int dummy = 0;
    if (!stage) stage = &dummy;
    *stage = 1;
    auto f = find_name(write_faults_, key);
    // A stage 1 failure leaves the store untouched; with stage 2 the key is created, *stage is 2
    // and any old value stays.
    if (f != write_faults_.end() && f->second.stage <= 1) return f->second.code;
    auto& values = entry(keys, key);  // created even when setting the value fails, as the registry does
    *stage = 2;
    if (f != write_faults_.end()) return f->second.code;
    // read_binary looks at binary values first, so old bytes left here would hide the new text
    // from it.
    if (auto b = find_name(binary, key); b != binary.end()) {
        if (auto v = find_name(b->second, name); v != b->second.end()) b->second.erase(v);
    }
    entry(values, name) = text;
    return kSettingsOk;
}

int MemorySettingsStore::read_binary(const std::string& key, const std::string& name, size_t max,
                                     std::vector<uint8_t>* bytes) {
    std::string data;
    bool found = false;
    auto k = find_name(keys, key);
    if (k == keys.end()) return kSettingsNotFound;
    if (auto f = find_name(read_faults_, key); f != read_faults_.end()) return f->second;
    if (auto b = find_name(binary, key); b != binary.end()) {
        if (auto v = find_name(b->second, name); v != b->second.end()) {
            data.assign(v->second.begin(), v->second.end());
            found = true;
        }
    }
    // A text value is handed back as its bytes.
    if (!found) {
        auto v = find_name(k->second, name);
        if (v == k->second.end()) return kSettingsNotFound;
        data = v->second;
    }
    // As the registry: a value longer than the buffer gives "more data" and the part that fits.
    if (bytes) bytes->assign(data.begin(), data.begin() + std::min(max, data.size()));
    // With max 4 and six bytes stored, the caller gets four bytes and code 234.
    return data.size() > max ? kSettingsMoreData : kSettingsOk;
}

void MemorySettingsStore::set_binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes) {
    auto& values = entry(keys, key);
    // read looks at text first, so an old text would hide the new bytes.
    if (auto v = find_name(values, name); v != values.end()) values.erase(v);
    entry(entry(binary, key), name) = std::move(bytes);
}

void MemorySettingsStore::fail_reads(const std::string& key, int code) {
    // Erasing case-blind first keeps one failure per key, whatever the spelling; code 0 then
    // plants none.
    if (auto f = find_name(read_faults_, key); f != read_faults_.end()) read_faults_.erase(f);
    if (code != 0) read_faults_[key] = code;
}

void MemorySettingsStore::fail_writes(const std::string& key, int code, int stage) {
    if (auto f = find_name(write_faults_, key); f != write_faults_.end()) write_faults_.erase(f);
    if (code != 0) write_faults_[key] = WriteFault{code, stage};
}

void MemorySettingsStore::clear() {
    keys.clear();
    binary.clear();
    read_faults_.clear();
    write_faults_.clear();
}

}  // namespace platform
