#pragma once

#include <cstdint>

namespace amberglade::desktop {

// When the capture may look at the screen again after a look at `lastLook` (uptime, ns), for a
// frame interval of `interval` ns (at least 1). Looks keep to a fixed grid of frame intervals, at
// most one in each, rather than to the last look: a look that came late because the owner was
// busy does not push back every later one, so a slow frame costs no frame rate beyond its own.
constexpr std::uint64_t nextLookAt(std::uint64_t lastLook, std::uint64_t interval) {
    return (lastLook / interval + 1) * interval;
}

}  // namespace amberglade::desktop
