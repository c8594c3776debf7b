#pragma once

#include "TemporaryFolder.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace amberglade::testing {

// An Xorg of the test's own on the dummy video driver, on a free display number: unlike Xvfb it has
// real RandR CRTCs with gamma ramps, and outputs that xrandr can turn off and on. It reads no input
// devices and leaves the machine's consoles alone. It sets DISPLAY for this process while it lives.
class PrivateDummyXorg {
public:
    // None, with the reason in `whyNot`, when Xorg or its dummy driver cannot start here.
    static std::unique_ptr<PrivateDummyXorg> start(std::string& whyNot);
    ~PrivateDummyXorg();
    PrivateDummyXorg(const PrivateDummyXorg&) = delete;
    PrivateDummyXorg& operator=(const PrivateDummyXorg&) = delete;

    // ":N"
    const std::string& display() const { return display_; }

private:
    PrivateDummyXorg(std::unique_ptr<TemporaryFolder> folder, std::string display, pid_t pid);

    std::unique_ptr<TemporaryFolder> folder_;
    std::string display_;
    pid_t pid_;
    std::string previousDisplay_;
    bool hadDisplay_;
};

}  // namespace amberglade::testing
