#pragma once

#include "amberglade/protocol/Message.h"

#include <memory>
#include <string>
#include <vector>

namespace amberglade::app {

// What the status window lists of this computer, read afresh on every call.
class DesktopInventory {
public:
    virtual ~DesktopInventory() = default;
    // Main display first.
    virtual std::vector<DisplayInfo> displays() = 0;
    // IPv4 addresses of the interfaces that are up, loopback and link-local ones left out.
    virtual std::vector<std::string> addresses() = 0;
};

std::shared_ptr<DesktopInventory> makeSystemInventory();

}  // namespace amberglade::app
