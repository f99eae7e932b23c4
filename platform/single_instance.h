// One instance of the two programs at a time: the first start holds a named claim; a later
// start of either program asks the holder to bring its window to the front, and ends.
#pragma once
#include <string>

namespace platform {

enum class InstanceClaim {
    First,  // this process holds the claim until release()
    Other,  // another process holds it and has been asked to raise its window
    Error,  // the claim could not be made (*error says why)
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Claims the instance of this name. While this process holds it, a later claim by another
    // process calls raise_window() of the installed Ui.
    virtual InstanceClaim claim(const std::string& name, std::string* error) = 0;
    virtual void release() = 0;
};

// The real one: an flock on $XDG_RUNTIME_DIR/NAME.lock (else in the settings folder), and a
// unix socket NAME.sock beside it on which the holder hears the requests to raise its window.
SingleInstance* linux_single_instance();

}  // namespace platform
