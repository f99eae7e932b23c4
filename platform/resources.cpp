/*
 * Keeps one process-wide resource table and searches it from the front, so the first of two equal
 * entries wins. Only the pointer is stored: the entries must outlive their installation.
 */
#include "platform/resources.h"

#include <cstring>

namespace platform {

namespace {
ResourceTable g_table;
}

ResourceTable install_resources(ResourceTable table) {
    ResourceTable old = g_table;
    g_table = table;
    return old;
}

const Resource* find_resource(int type, int id) {
    for (size_t i = 0; i < g_table.count; ++i) {
        const Resource& r = g_table.entries[i];
        // A named entry never matches by number, not even for id -1.
        if (r.type == type && !r.name && r.id == id) return &r;
    }
    return nullptr;
}

const Resource* find_resource(int type, const char* name) {
    if (!name) return nullptr;
    for (size_t i = 0; i < g_table.count; ++i) {
        const Resource& r = g_table.entries[i];
        if (r.type == type && r.name && std::strcmp(r.name, name) == 0) return &r;
    }
    return nullptr;
}

}  // namespace platform
