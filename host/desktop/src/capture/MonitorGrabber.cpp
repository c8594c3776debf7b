/*
 * Has the X server write a rectangle of the screen into shared memory and wraps that memory as a
 * frame. The constructor refuses servers whose pixels would need converting, so `grab` can treat
 * the bytes as BGRX. Each grab takes a segment from a pool made for the current byte size, waits
 * for the server to fill it, draws the pointer on top and passes the segment's ownership on with
 * the frame.
 */
#include "capture/MonitorGrabber.h"

namespace amberglade::desktop {
namespace {

const xcb_visualtype_t* rootVisual(const X11Connection& connection) {
    const xcb_screen_t* screen = connection.screen();
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == screen->root_visual) return visuals.data;
        }
    }
    return nullptr;
}

// Depth counts the bits that carry colour, while this is the room a pixel takes in an image: depth
// 24 is often stored in 32 bits. Returns 0 when the server lists no format for the depth.
int bitsPerPixel(const X11Connection& connection, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(connection.raw())); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    }
    return 0;
}

// Frames are BGRA; a screen in any other layout would need a conversion this grabber does not make.
void requireBgrxScreen(const X11Connection& connection) {
    // Least significant byte first together with these masks puts blue at byte 0, green at 1 and
    // red at 2.
    const xcb_visualtype_t* visual = rootVisual(connection);
    const std::uint8_t depth = connection.screen()->root_depth;
    const bool bgrx = visual != nullptr && (depth == 24 || depth == 32) && bitsPerPixel(connection, depth) == 32 &&
                      xcb_get_setup(connection.raw())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                      visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
    if (!bgrx) throw X11Error(X11Error::Kind::requestFailed, "The X server's pixels are not 32-bit BGRX");
}

}  // namespace

MonitorGrabber::MonitorGrabber(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {
    requireShmWithFileDescriptors(*connection_);
    requireBgrxScreen(*connection_);
}

std::shared_ptr<ShmSegment> MonitorGrabber::segmentFor(const CaptureArea& area) {
    const std::size_t size = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
    // The pool depends on the byte count alone, so turning a 1920 × 1080 area to 1080 × 1920 keeps
    // it: both need 8,294,400 bytes.
    if (!segments_ || segmentSize_ != size) {
        // Segments of the old size are freed as their last frames go.
        segments_.emplace(framesInFlight,
                          [connection = connection_, size] { return std::make_unique<ShmSegment>(connection, size); });
        segmentSize_ = size;
    }
    return segments_->take();
}

std::optional<PixelBuffer> MonitorGrabber::grab(const CaptureArea& area, StreamSize size,
                                                const CapturedCursor* cursor) {
    const std::shared_ptr<ShmSegment> segment = segmentFor(area);
    if (!segment) return std::nullopt;

    const auto reply = connection_->wait(
        xcb_shm_get_image_reply,
        xcb_shm_get_image(connection_->raw(), connection_->root(), static_cast<std::int16_t>(area.x),
                          static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id(), 0));
    // A missing reply on a working connection means this one request was refused; the segment goes
    // back to the pool on return and a later grab may succeed.
    if (!reply) {
        if (connection_->hasFailed()) {
            throw X11Error(X11Error::Kind::requestFailed, "Grabbing the screen failed: the X connection broke");
        }
        return std::nullopt;
    }

    const std::size_t bytesPerRow = static_cast<std::size_t>(area.width) * 4;
    if (cursor != nullptr) drawCursor(*cursor, area, segment->data(), bytesPerRow);
    // This shared pointer points at the pixels but holds the segment, so the segment returns to
    // its pool only when the last holder of the pixels lets go.
    const PixelBuffer frame(area.width, area.height, bytesPerRow,
                            std::shared_ptr<std::uint8_t>(segment, segment->data()));
    return frame.withScaledSize(size);
}

}  // namespace amberglade::desktop
