#pragma once

#include <memory>

class QDBusConnection;

namespace amberglade::app {

// Keeps this computer from falling asleep when idle while access from away is on, for as long as it
// runs on AC power: asleep, it could not answer a Viewer from away. A suspend the user asks for
// still happens. GUI thread only, its end included.
class StayAwake {
public:
    virtual ~StayAwake() = default;
    // On: holds the wake while on AC power and follows changes of the power source. Off: lets go.
    // Setting the state it already has does nothing, not even a new look at the power source.
    virtual void setEnabled(bool on) = 0;
};

// logind's idle inhibitor and UPower's battery state on `systemBus`, and the desktop session's own
// inhibitors on `sessionBus` (GNOME's session manager, org.freedesktop.PowerManagement) where they
// answer; QtDBus, so the GUI thread's event loop delivers the power source's changes. Each call
// waits a bounded time. Without logind or a session service that one is not held; without UPower
// the computer counts as on AC power.
std::unique_ptr<StayAwake> makeStayAwake(const QDBusConnection& systemBus, const QDBusConnection& sessionBus);

}  // namespace amberglade::app
