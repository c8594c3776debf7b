#pragma once

#include "amberglade/protocol/DisplayGeometry.h"
#include "x11/RandrMonitors.h"
#include "x11/X11Connection.h"

#include <optional>
#include <vector>

namespace amberglade {
struct DisplayInfo;
}  // namespace amberglade

namespace amberglade::desktop {

// The monitor whose top left is the origin of global coordinates: the primary one, or the first
// when none is marked primary. Null for an empty list.
const RandrMonitor* mainMonitor(const std::vector<RandrMonitor>& monitors);

// Where global coordinates start in root-window pixels. Absent when the monitors cannot be read.
std::optional<Point> globalOriginInRoot(const X11Connection& connection);

std::vector<DisplayInfo> currentDisplays(const X11Connection& connection);

}  // namespace amberglade::desktop
