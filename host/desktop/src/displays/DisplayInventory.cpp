#include "amberglade/desktop/DisplayInventory.h"

#include "displays/DisplayIdentity.h"
#include "x11/MonitorLayout.h"
#include "x11/RandrMonitors.h"
#include "x11/X11Connection.h"

#include <fmt/format.h>

namespace amberglade::desktop {
namespace {

std::uint32_t displayID(const RandrMonitor& monitor) {
    return monitorDisplayID(monitor.nameAtom,
                            monitor.outputs.empty() ? std::nullopt : std::optional(monitor.outputs.front()));
}

DisplayInfo displayInfo(const X11Connection& connection, const RandrMonitor& monitor, const RandrMonitor& main) {
    const Bytes edid = monitor.outputs.empty() ? Bytes() : outputEdid(connection, monitor.outputs.front());
    DisplayInfo display;
    display.id = displayID(monitor);
    if (auto productName = edidMonitorName(edid)) {
        display.name = std::move(*productName);
    } else if (!monitor.name.empty()) {
        display.name = monitor.name;
    } else {
        display.name = fmt::format("Display {}", display.id);
    }
    // One X pixel is one point: the desktop scales, not the server.
    display.frame = DisplayInfo::Frame{static_cast<double>(monitor.x - main.x), static_cast<double>(monitor.y - main.y),
                                       static_cast<double>(monitor.width), static_cast<double>(monitor.height)};
    display.pixelWidth = monitor.width;
    display.pixelHeight = monitor.height;
    display.isMain = &monitor == &main;
    display.uuid = displayUuid(edid, monitor.name);
    return display;
}

}  // namespace

std::vector<DisplayInfo> currentDisplays(const X11Connection& connection) {
    std::vector<RandrMonitor> monitors;
    try {
        monitors = readMonitors(connection);
    } catch (const X11Error&) {
        return {};
    }
    const RandrMonitor* main = mainMonitor(monitors);
    if (main == nullptr) return {};

    std::vector<DisplayInfo> displays;
    displays.push_back(displayInfo(connection, *main, *main));
    for (const RandrMonitor& monitor : monitors) {
        if (&monitor != main) displays.push_back(displayInfo(connection, monitor, *main));
    }
    return displays;
}

std::vector<DisplayInfo> currentDisplays() {
    const auto connection = X11Connection::shared();
    if (!connection) return {};
    return currentDisplays(*connection);
}

}  // namespace amberglade::desktop
