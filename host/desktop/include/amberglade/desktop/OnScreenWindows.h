#pragma once

#include "amberglade/protocol/DisplayGeometry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace amberglade::desktop {

// One window of the on-screen list.
struct OnScreenWindow {
    std::uint32_t id = 0;
    // The owning application's name; empty when the window names none.
    std::string owner;
    // The owner's process id; 0 when unknown.
    std::int32_t pid = 0;
    // 0 for ordinary application windows, greater for windows floating above them.
    int layer = 0;
    // The window's frame in global coordinates.
    Rect bounds;

    bool operator==(const OnScreenWindow&) const = default;
};

// The windows on screen now, front to back, desktop elements left out, read over the process's
// shared X connection. Empty when the X server cannot be reached or its window list cannot be
// read. Never throws.
std::vector<OnScreenWindow> onScreenWindows();

}  // namespace amberglade::desktop
