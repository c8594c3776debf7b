#pragma once

#include <cstdint>
#include <optional>

#include "x11/X11Connection.h"

namespace amberglade {

// The refresh rate in Hz of the mode that the display's output shows now. Absent for a monitor
// without outputs, an output that is off, or when no X server can be reached; a mode without
// timings (as virtual servers have) gives 0.
std::optional<double> displayRefreshRate(std::uint32_t displayID);
std::optional<double> displayRefreshRate(const X11Connection& connection, std::uint32_t displayID);

}  // namespace amberglade
