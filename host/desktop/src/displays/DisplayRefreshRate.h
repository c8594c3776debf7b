#pragma once

#include <cstdint>
#include <optional>

#include "x11/X11Connection.h"

namespace amberglade::desktop {

// `displayRefreshRate` (see DisplayInventory.h) over a connection of the caller's.
std::optional<double> displayRefreshRate(const X11Connection& connection, std::uint32_t displayID);

}  // namespace amberglade::desktop
