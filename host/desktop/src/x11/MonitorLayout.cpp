/*
 * Picks the monitor that anchors global coordinates and returns its top left corner as a point,
 * turning a failed RandR read into an absent result.
 */
#include "x11/MonitorLayout.h"

#include <algorithm>

namespace amberglade::desktop {

const RandrMonitor* mainMonitor(const std::vector<RandrMonitor>& monitors) {
    if (monitors.empty()) return nullptr;
    const auto primary =
        std::find_if(monitors.begin(), monitors.end(), [](const RandrMonitor& monitor) { return monitor.isPrimary; });
    // The result points into the caller's vector, so it must not be used after that vector changes
    // or goes away.
    return primary != monitors.end() ? &*primary : &monitors.front();
}

std::optional<Point> globalOriginInRoot(const X11Connection& connection) {
    try {
        const std::vector<RandrMonitor> monitors = readMonitors(connection);
        const RandrMonitor* main = mainMonitor(monitors);
        if (main == nullptr) return std::nullopt;
        return Point{static_cast<double>(main->x), static_cast<double>(main->y)};
    } catch (const X11Error&) {
        return std::nullopt;
    }
}

}  // namespace amberglade::desktop
