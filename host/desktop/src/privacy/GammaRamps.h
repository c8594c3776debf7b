#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::desktop {

// One CRTC's gamma ramps as the X server holds them: three curves of equal length.
struct GammaRamps {
    std::vector<std::uint16_t> red;
    std::vector<std::uint16_t> green;
    std::vector<std::uint16_t> blue;

    // Ramps of `size` entries that map every pixel value to black.
    static GammaRamps black(std::size_t size);
    bool isBlack() const;
    bool operator==(const GammaRamps&) const = default;
};

// These talk to the X server in round trips on the caller's thread and never throw; RandR's
// version must have been negotiated on `connection` (`negotiateRandr`).

// Whether the server speaks RandR 1.2 or later, which per-CRTC gamma needs.
bool negotiateRandr(xcb_connection_t* connection);

// A CRTC that shows a mode, with the names of the outputs it drives ("DP-1", or "DP-1, HDMI-1" for
// a mirror): the screen's name as the user knows it.
struct ActiveCrtc {
    xcb_randr_crtc_t id = XCB_NONE;
    std::string name;
};

// The CRTCs of the first screen that now show a mode on at least one output.
std::vector<ActiveCrtc> activeCrtcs(xcb_connection_t* connection);

// Absent when the CRTC has no gamma (size 0), is gone, or the server could not be asked.
std::optional<GammaRamps> readGamma(xcb_connection_t* connection, xcb_randr_crtc_t crtc);

// True once the server has taken the ramps.
bool writeGamma(xcb_connection_t* connection, xcb_randr_crtc_t crtc, const GammaRamps& ramps);

}  // namespace amberglade::desktop
