#pragma once

#include "amberglade/core/Bytes.h"
#include "x11/X11Connection.h"

#include <xcb/randr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::desktop {

// One RandR 1.5 monitor: a rectangle of the root window that the desktop treats as one screen.
// Outputs that show the same picture (mirrors) belong to one monitor.
struct RandrMonitor {
    xcb_atom_t nameAtom = XCB_ATOM_NONE;
    std::string name;
    bool isPrimary = false;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<xcb_randr_output_t> outputs;
};

// No X resource id or atom uses the top bit, so a display id with it set names a monitor
// without outputs by its name atom.
inline constexpr std::uint32_t outputlessMonitorBit = 0x80000000;

// A monitor's display id: its first output, or for a monitor without outputs its name atom.
inline std::uint32_t monitorDisplayID(xcb_atom_t nameAtom, std::optional<xcb_randr_output_t> firstOutput) {
    return firstOutput ? *firstOutput : (outputlessMonitorBit | nameAtom);
}

// The active monitors in the server's order. Throws `X11Error` (`missingExtension` without RandR 1.5).
std::vector<RandrMonitor> readMonitors(const X11Connection& connection);

// The output's EDID blob; empty when the output has none.
Bytes outputEdid(const X11Connection& connection, xcb_randr_output_t output);

}  // namespace amberglade::desktop
