/*
 * Finds where a monitor lies on the root window and does the rectangle arithmetic for it. A caller
 * sends the request first and later hands its cookie to `monitorArea`, which looks for the wanted
 * display ID among the server's answers.
 */
#include "capture/MonitorArea.h"

#include <algorithm>

namespace amberglade::desktop {

// Rectangles that do not overlap give a width or height of 0, never a negative one. A monitor at x
// 1800, 400 wide, on a screen 1920 wide keeps 1920 - 1800 = 120 columns.
CaptureArea CaptureArea::intersection(const CaptureArea& other) const {
    const int left = std::max(x, other.x);
    const int top = std::max(y, other.y);
    const int right = std::min(x + width, other.x + other.width);
    const int bottom = std::min(y + height, other.y + other.height);
    return CaptureArea{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

// Only the monitor's first output counts towards the ID; a monitor without outputs is identified
// by its name alone.
std::uint32_t displayIDOf(const xcb_randr_monitor_info_t& monitor) {
    const bool hasOutputs = xcb_randr_monitor_info_outputs_length(&monitor) > 0;
    return monitorDisplayID(monitor.name,
                            hasOutputs ? std::optional(xcb_randr_monitor_info_outputs(&monitor)[0]) : std::nullopt);
}

xcb_randr_get_monitors_cookie_t askForMonitors(const X11Connection& connection) {
    return xcb_randr_get_monitors(connection.raw(), connection.root(), 1);
}

std::optional<CaptureArea> monitorArea(const X11Connection& connection, xcb_randr_get_monitors_cookie_t cookie,
                                       std::uint32_t displayID) {
    const auto reply = connection.wait(xcb_randr_get_monitors_reply, cookie);
    if (!reply) throw X11Error(X11Error::Kind::requestFailed, "Reading the RandR monitors failed");
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        if (displayIDOf(*it.data) == displayID) {
            return CaptureArea{it.data->x, it.data->y, it.data->width, it.data->height};
        }
    }
    return std::nullopt;
}

void requireRandrMonitors(const X11Connection& connection) {
    connection.requireExtension(&xcb_randr_id, "RANDR");
    const auto version =
        connection.wait(xcb_randr_query_version_reply, xcb_randr_query_version(connection.raw(), 1, 5));
    // Compares major before minor, so 1.4 is refused while 1.5 and 2.0 pass.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        throw X11Error(X11Error::Kind::missingExtension, "The X server lacks RANDR 1.5 monitors");
    }
}

}  // namespace amberglade::desktop
