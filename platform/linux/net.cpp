// Host-name lookups through the resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

// Takes the address in host byte order. NI_NAMEREQD makes an address without a name fail instead
// of coming back as digits, and on failure *name is left as it was.
bool LinuxNet::reverse_lookup(uint32_t ipv4, std::string* name) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ipv4);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    *name = host;
    return true;
}

}  // namespace platform::linux_backend
