// One instance of the programs on the simulated machine: claims of a name held in one registry
// of the process, so that two objects stand for two programs.
#pragma once
#include <string>

#include "platform/single_instance.h"

namespace sim {

class SimSingleInstance : public platform::SingleInstance {
public:
    ~SimSingleInstance() override;
    platform::InstanceClaim claim(const std::string& name, std::string* error) override;
    void release() override;
    // How often a later claim asked this holder to raise its window.
    int raise_requests() const;

private:
    std::string held_;
};

}  // namespace sim
