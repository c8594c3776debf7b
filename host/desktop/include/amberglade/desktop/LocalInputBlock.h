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

// Turns this computer's keyboards, pointers, tablets and touch screens off in the X server at
// $DISPLAY through XInput 2, leaving on the XTest devices that carry the Viewer's input, and turns
// back on exactly those it turned off. A device added or turned on while the block is active is
// turned off again at once. Before it changes anything it leaves a restore record on the X server,
// so the devices come back even when the host dies (see PrivacyRestore.h). Devices given back from
// that record while the block is active (the privacy guard took the host for hung) stay on: the
// block then holds nothing until it is stopped, or started again. Its own thread watches
// the device tree between `start()` and `stop()`; it blocks nothing when there is no X server with
// XInput 2.2, and `start()` then says so.
std::unique_ptr<LocalInputBlock> makeXInputBlock();

}  // namespace amberglade::desktop
