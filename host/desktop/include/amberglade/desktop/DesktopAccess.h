#pragma once

#include <memory>

namespace amberglade::desktop {

// What a look for a service on the system bus found.
enum class SystemService {
    runs,         // some process owns its name
    notRunning,   // the bus answered that nobody owns its name
    noSystemBus,  // the bus could not be reached, or refused to answer
    noAnswer,     // the bus did not answer in time
};

// What the desktop lets the host do, for the setup checklist: the X11 counterparts of the screen
// recording, event posting and local network permissions. Each answer is read afresh on each call,
// from any thread; none throws.
class DesktopAccess {
public:
    virtual ~DesktopAccess() = default;
    // An X server on $DISPLAY that offers MIT-SHM, RandR 1.5 or later and DAMAGE: the screens can
    // be captured.
    virtual bool canCaptureScreens() = 0;
    // The X server on $DISPLAY offers XTEST: input can be injected for a Viewer.
    virtual bool canPostEvents() = 0;
    // Whether some process owns org.freedesktop.Avahi on the system bus (DBUS_SYSTEM_BUS_ADDRESS
    // honoured), so the host can be found on the local network, and otherwise why not. Waits at
    // most about 2 s.
    virtual SystemService localNetworkService() = 0;
};

// Asks the X server through a short-lived connection of its own per call, and the system bus
// through one per call.
std::unique_ptr<DesktopAccess> makeSystemDesktopAccess();

// XDG_SESSION_TYPE is "wayland", or, when XDG_SESSION_TYPE is unset or empty, WAYLAND_DISPLAY is
// set and not empty. The host captures and injects through X11 only, so it refuses such sessions.
bool isWaylandSession();

}  // namespace amberglade::desktop
