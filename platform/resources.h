// The program's built-in resources: dialog templates (type 5, by number) and menus (type 4, by
// name), compiled at build time from the text files in resources/ (resources/builtin.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr int kResourceMenu = 4;
inline constexpr int kResourceDialog = 5;

struct Resource {
    int type = 0;
    int id = -1;                   // number, -1 when named
    const char* name = nullptr;    // name, nullptr when numbered
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

struct ResourceTable {
    const Resource* entries = nullptr;
    size_t count = 0;
};

// Installs the table the lookups search; returns the previous one. Set once at start-up (a
// test may install its own fixtures and put the previous table back).
ResourceTable install_resources(ResourceTable table);
// The resource of that type and number, or nullptr.
const Resource* find_resource(int type, int id);
// The resource of that type and name, or nullptr.
const Resource* find_resource(int type, const char* name);

}  // namespace platform
