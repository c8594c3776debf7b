#pragma once

#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/MonitorArea.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {

// The pointer's picture where it is now: premultiplied ARGB pixels, one 32-bit value each.
struct CapturedCursor {
    CaptureArea bounds;  // in root pixels, the hotspot already subtracted
    std::uint32_t serial = 0;
    std::vector<std::uint32_t> pixels;

    // Whether the pointer looks or sits different from `other`.
    bool differsFrom(const CapturedCursor& other) const { return bounds != other.bounds || serial != other.serial; }
};

// Throws `X11Error` (`missingExtension`) unless the server has XFixes 2 (cursor images and regions).
void requireXFixes(const X11Connection& connection);

xcb_xfixes_get_cursor_image_cookie_t askForCursorImage(const X11Connection& connection);
// Absent when the server gives none (no pointer on this screen).
std::optional<CapturedCursor> cursorImage(const X11Connection& connection, xcb_xfixes_get_cursor_image_cookie_t cookie);

// Blends the pointer over the picture of `area` (BGRX, rows `bytesPerRow` apart); what lies
// outside the area is left out.
void drawCursor(const CapturedCursor& cursor, const CaptureArea& area, std::uint8_t* pixels, std::size_t bytesPerRow);

}  // namespace amberglade::desktop
