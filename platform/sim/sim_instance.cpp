/*
 * Settles which object holds a name within one process. A claim first drops the caller's own
 * earlier name, then either records the caller as holder or counts a raise against the existing
 * one. One mutex guards both maps.
 */
#include "platform/sim/sim_instance.h"

#include <map>
#include <mutex>

namespace sim {

namespace {

struct Registry {
    std::mutex m;
    std::map<std::string, SimSingleInstance*> holders;
    std::map<const SimSingleInstance*, int> raises;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

SimSingleInstance::~SimSingleInstance() { release(); }

platform::InstanceClaim SimSingleInstance::claim(const std::string& name, std::string*) {
    // Must come before the lock, because release() takes the same non-recursive mutex.
    release();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.holders.find(name);
    if (it != r.holders.end()) {
        ++r.raises[it->second];
        return platform::InstanceClaim::Other;
    }
    r.holders[name] = this;
    r.raises[this] = 0;
    held_ = name;
    return platform::InstanceClaim::First;
}

void SimSingleInstance::release() {
    if (held_.empty()) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    // The raise count stays, readable until this object's next successful claim zeroes it.
    r.holders.erase(held_);
    held_.clear();
}

int SimSingleInstance::raise_requests() const {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.raises.find(this);
    return it == r.raises.end() ? 0 : it->second;
}

}  // namespace sim
