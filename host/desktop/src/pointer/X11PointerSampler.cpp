#include "pointer/X11PointerSampler.h"

#include "x11/MonitorLayout.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <string_view>

namespace amberglade::desktop {
namespace {

// The server answers cursor requests only once the client has told it which XFIXES version it
// speaks, and the image with its name needs version 2.
bool negotiateCursorImages(const X11Connection& connection) {
    if (!connection.hasExtension(&xcb_xfixes_id)) return false;
    const auto version =
        connection.wait(xcb_xfixes_query_version_reply, xcb_xfixes_query_version(connection.raw(), 5, 0));
    return version && version->major_version >= 2;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

bool isTextCursorName(std::string_view name) {
    // The X core font's name, the freedesktop names for horizontal and vertical text, and the
    // name some toolkits ask cursor themes for.
    static constexpr std::array<std::string_view, 4> textNames{"xterm", "text", "vertical-text", "ibeam"};
    return std::any_of(textNames.begin(), textNames.end(),
                       [name](std::string_view textName) { return equalIgnoringCase(name, textName); });
}

std::shared_ptr<X11Connection> X11PointerSampler::connection() {
    std::shared_ptr<X11Connection> current = X11Connection::shared();
    if (current != connection_) {
        connection_ = std::move(current);
        hasCursorImages_ = connection_ && negotiateCursorImages(*connection_);
        refreshLayout();
    }
    return connection_;
}

void X11PointerSampler::refreshLayout() {
    if (const auto current = connection_) {
        // Without RandR monitors the root window is the only display.
        origin_ = globalOriginInRoot(*current).value_or(Point{});
    }
}

std::optional<Point> X11PointerSampler::position() {
    const auto current = connection();
    if (!current) return std::nullopt;
    const auto reply = current->wait(xcb_query_pointer_reply, xcb_query_pointer(current->raw(), current->root()));
    if (!reply || reply->same_screen == 0) return std::nullopt;
    return Point{reply->root_x - origin_.x, reply->root_y - origin_.y};
}

std::optional<PointerShape> X11PointerSampler::shape() {
    const auto current = connection();
    if (!current || !hasCursorImages_) return std::nullopt;
    const auto reply =
        current->wait(xcb_xfixes_get_cursor_image_and_name_reply, xcb_xfixes_get_cursor_image_and_name(current->raw()));
    if (!reply) return std::nullopt;

    PointerShape shape;
    shape.width = reply->width;
    shape.height = reply->height;
    shape.hotspotX = reply->xhot;
    shape.hotspotY = reply->yhot;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_and_name_cursor_image(reply.get());
    const auto pixelCount = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.height);
    const int count = xcb_xfixes_get_cursor_image_and_name_cursor_image_length(reply.get());
    if (count < 0 || static_cast<std::size_t>(count) < pixelCount) return std::nullopt;
    shape.argb.assign(pixels, pixels + pixelCount);
    const int nameLength = xcb_xfixes_get_cursor_image_and_name_name_length(reply.get());
    shape.isText = isTextCursorName(
        std::string_view(xcb_xfixes_get_cursor_image_and_name_name(reply.get()), static_cast<std::size_t>(nameLength)));
    return shape;
}

std::unique_ptr<PointerSampler> makeX11PointerSampler() { return std::make_unique<X11PointerSampler>(); }

}  // namespace amberglade::desktop
