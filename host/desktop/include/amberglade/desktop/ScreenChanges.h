#pragma once

#include <memory>

namespace amberglade::desktop {

// The X server's notifications that the screen, a CRTC, an output or the RandR 1.5 monitors
// changed, on an X connection of its own, so that the host reads the displays again. Used on one
// thread (the GUI thread), which watches the descriptor in its event loop. Nothing here throws.
class ScreenChanges {
public:
    virtual ~ScreenChanges() = default;
    // Readable when notifications wait. Owned by this object; valid while it lives.
    virtual int fileDescriptor() const = 0;
    // Reads every waiting notification without blocking; true when any told of a change. False,
    // with nothing more to read, once the connection broke: the descriptor may then stay readable
    // (at its end), so a loop that sees it readable with no change should stop watching it.
    virtual bool takeChanges() = 0;
};

// Nullptr when no X server with RandR 1.2 or later can be reached on $DISPLAY.
std::unique_ptr<ScreenChanges> makeRandrScreenChanges();

}  // namespace amberglade::desktop
