#pragma once

#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace amberglade::desktop {

// The host's displays as the rest of the system means them: one per RandR 1.5 monitor (a mirror
// set is one monitor), main display first, then the others in the X server's order. Frames are in
// global coordinates: root-window pixels counted from the primary monitor's top left, so a monitor
// left of or above the primary one has a negative origin. Read afresh on every call; empty when
// no X server (or no RandR 1.5) can be reached. Never throws.
//
// A display's id is its monitor's first RandR output. A monitor made by hand without outputs
// (`xrandr --setmonitor ... none`) has no output id; it gets its name atom with the top bit set,
// a value no X resource id can take.
std::vector<DisplayInfo> currentDisplays();

// The refresh rate in Hz of the mode that the display's output shows now. Absent for a monitor
// without outputs, an output that is off, or when no X server can be reached; a mode without
// timings (as virtual servers have) gives 0.
std::optional<double> displayRefreshRate(std::uint32_t displayID);

}  // namespace amberglade::desktop
