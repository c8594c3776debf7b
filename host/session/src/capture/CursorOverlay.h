#pragma once

#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/MonitorArea.h"
#include "x11/X11Connection.h"

namespace amberglade {

// The pointer's picture where it is now: premultiplied ARGB pixels, one 32-bit value each.
struct CursorImage {
    CaptureArea bounds;  // in root pixels, the hotspot already subtracted
    std::uint32_t serial = 0;
    std::vector<std::uint32_t> pixels;

    // Whether the pointer looks or sits different from `other`.
    bool differsFrom(const CursorImage& other) const { return bounds != other.bounds || serial != other.serial; }
};

// Throws `X11Error` (`missingExtension`) unless the server has XFixes 2 (cursor images and regions).
void requireXFixes(const X11Connection& connection);

xcb_xfixes_get_cursor_image_cookie_t askForCursorImage(const X11Connection& connection);
// Absent when the server gives none (no pointer on this screen).
std::optional<CursorImage> cursorImage(const X11Connection& connection, xcb_xfixes_get_cursor_image_cookie_t cookie);

// Blends the pointer over the picture of `area` (BGRX, rows `bytesPerRow` apart); what lies
// outside the area is left out.
void drawCursor(const CursorImage& cursor, const CaptureArea& area, std::uint8_t* pixels, std::size_t bytesPerRow);

}  // namespace amberglade
