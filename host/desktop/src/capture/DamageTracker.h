#pragma once

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <memory>

#include "capture/MonitorArea.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {

// Tells whether anything was drawn on the screen since the damage was last taken. The server
// sends one event when the damage goes from nothing to something; taking it empties the
// server's record, so the next drawing sends a new event.
class DamageTracker {
public:
    // Needs the DAMAGE extension and XFixes 2 (checked by the caller). Throws `X11Error`.
    explicit DamageTracker(std::shared_ptr<X11Connection> connection);
    ~DamageTracker();
    DamageTracker(const DamageTracker&) = delete;
    DamageTracker& operator=(const DamageTracker&) = delete;

    // True when `event` was this tracker's news of new damage.
    bool handle(const xcb_generic_event_t& event);
    bool hasDamage() const { return hasDamage_; }

    // Empties the server's record into a region and asks for it; `touches` waits for the answer.
    xcb_xfixes_fetch_region_cookie_t take();
    // Whether the taken damage reaches into `area`. Throws `X11Error` when the server gives no answer.
    bool touches(xcb_xfixes_fetch_region_cookie_t cookie, const CaptureArea& area) const;

private:
    std::shared_ptr<X11Connection> connection_;
    std::uint8_t notifyEvent_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    bool hasDamage_ = false;
};

// Throws `X11Error` (`missingExtension`) unless the server has DAMAGE 1.1.
void requireDamage(const X11Connection& connection);

}  // namespace amberglade::desktop
