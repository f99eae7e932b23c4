// Name lookups.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

class Net {
public:
    virtual ~Net() = default;
    // Reverse lookup of an IPv4 address (host byte order). False when no name is found.
    virtual bool reverse_lookup(uint32_t ipv4, std::string* name) = 0;
};

}  // namespace platform
