/*
 * Keeps work locks in a map in memory, keyed by folder, in place of real lock files. One static
 * lock object serves the whole process and holds at most one folder at a time. work_lock_begin
 * resets both object and map, so nothing carries over between worlds.
 */
#include "platform/sim/sim_work_lock.h"

#include "platform/sim/sim.h"

namespace sim {

namespace {

std::map<std::string, platform::WorkLockHolder> g_locks;

class MemoryWorkLock : public platform::WorkLock {
public:
    int acquire(const std::string& folder, const std::string& program, platform::WorkLockHolder* holder,
                std::string* error) override {
        if (held_) {
            *error = "the working files of <" + folder_ + "> are locked by this job already";
            return platform::kWorkLockFailed;
        }
        if (!config().work_lock_error.empty()) {
            *error = config().work_lock_error;
            return platform::kWorkLockFailed;
        }
        // This object holds nothing at this point, so an entry found here stands for another job's
        // lock. Folders match by exact spelling.
        auto it = g_locks.find(folder);
        if (it != g_locks.end()) {
            *holder = it->second;
            return platform::kWorkLockHeld;
        }
        g_locks[folder] = platform::WorkLockHolder{program, kSimProcessId};
        held_ = true;
        folder_ = folder;
        return platform::kWorkLockTaken;
    }

    void release() override {
        if (!held_) return;
        g_locks.erase(folder_);
        held_ = false;
        folder_.clear();
    }

private:
    bool held_ = false;
    std::string folder_;
};

MemoryWorkLock g_lock;

}  // namespace

std::map<std::string, platform::WorkLockHolder>& work_locks() { return g_locks; }

platform::WorkLock* work_lock_begin() {
    g_lock.release();
    // Also drops entries put in through work_locks(), which release() leaves.
    g_locks.clear();
    return &g_lock;
}

}  // namespace sim
