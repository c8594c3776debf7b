#pragma once

#include <xcb/randr.h>

#include <cstdint>
#include <optional>

#include "x11/RandrMonitors.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {

// A rectangle of the root window, in root pixels.
struct CaptureArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    CaptureArea intersection(const CaptureArea& other) const;
    bool operator==(const CaptureArea&) const = default;
};

std::uint32_t displayIDOf(const xcb_randr_monitor_info_t& monitor);

// Reading the active monitors is split in asking and waiting so that callers can send other
// requests in between and pay for one round trip.
xcb_randr_get_monitors_cookie_t askForMonitors(const X11Connection& connection);
// The rectangle of the monitor with `displayID`; absent when there is no such monitor now.
// Throws `X11Error` (`requestFailed`) when the server gives no answer.
std::optional<CaptureArea> monitorArea(const X11Connection& connection, xcb_randr_get_monitors_cookie_t cookie,
                                       std::uint32_t displayID);

// Throws `X11Error` (`missingExtension`) unless the server has RandR 1.5 monitors.
void requireRandrMonitors(const X11Connection& connection);

}  // namespace amberglade::desktop
