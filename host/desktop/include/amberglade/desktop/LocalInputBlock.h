#pragma once

#include <memory>

namespace amberglade::desktop {

// Keeps the local keyboard and mouse from reaching the desktop while the Viewer's input passes.
// GUI thread only.
class LocalInputBlock {
public:
    virtual ~LocalInputBlock() = default;
    // True when the block is active, already or now; false when the desktop refused it.
    virtual bool start() = 0;
    // Safe when the block is off.
    virtual void stop() = 0;
};

// Until the desktop's own block exists: blocks nothing.
std::unique_ptr<LocalInputBlock> makeAbsentInputBlock();

}  // namespace amberglade::desktop
