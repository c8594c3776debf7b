#include "capture/CursorOverlay.h"

namespace amberglade::desktop {
namespace {

std::uint8_t blend(std::uint32_t cursorChannel, std::uint8_t screen, std::uint32_t alpha) {
    return static_cast<std::uint8_t>(cursorChannel + (screen * (255 - alpha) + 127) / 255);
}

}  // namespace

void requireXFixes(const X11Connection& connection) {
    connection.requireExtension(&xcb_xfixes_id, "XFIXES");
    const auto version =
        connection.wait(xcb_xfixes_query_version_reply, xcb_xfixes_query_version(connection.raw(), 5, 0));
    if (!version || version->major_version < 2) {
        throw X11Error(X11Error::Kind::missingExtension, "The X server lacks XFIXES 2");
    }
}

xcb_xfixes_get_cursor_image_cookie_t askForCursorImage(const X11Connection& connection) {
    return xcb_xfixes_get_cursor_image(connection.raw());
}

std::optional<CapturedCursor> cursorImage(const X11Connection& connection,
                                          xcb_xfixes_get_cursor_image_cookie_t cookie) {
    const auto reply = connection.wait(xcb_xfixes_get_cursor_image_reply, cookie);
    if (!reply) return std::nullopt;
    CapturedCursor cursor;
    cursor.bounds = CaptureArea{reply->x - reply->xhot, reply->y - reply->yhot, reply->width, reply->height};
    cursor.serial = reply->cursor_serial;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    if (count < cursor.bounds.width * cursor.bounds.height) return std::nullopt;
    cursor.pixels.assign(pixels, pixels + count);
    return cursor;
}

void drawCursor(const CapturedCursor& cursor, const CaptureArea& area, std::uint8_t* pixels, std::size_t bytesPerRow) {
    const CaptureArea visible = cursor.bounds.intersection(area);
    for (int y = visible.y; y < visible.y + visible.height; ++y) {
        const std::uint32_t* source =
            cursor.pixels.data() + static_cast<std::size_t>(y - cursor.bounds.y) * cursor.bounds.width;
        std::uint8_t* target = pixels + static_cast<std::size_t>(y - area.y) * bytesPerRow;
        for (int x = visible.x; x < visible.x + visible.width; ++x) {
            const std::uint32_t argb = source[x - cursor.bounds.x];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* pixel = target + static_cast<std::size_t>(x - area.x) * 4;
            pixel[0] = blend(argb & 0xff, pixel[0], alpha);
            pixel[1] = blend((argb >> 8) & 0xff, pixel[1], alpha);
            pixel[2] = blend((argb >> 16) & 0xff, pixel[2], alpha);
        }
    }
}

}  // namespace amberglade::desktop
