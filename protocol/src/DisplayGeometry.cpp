#include "amberglade/protocol/Message.h"

namespace amberglade {
namespace {

// NaN and anything not above 0 become 0, anything above 1 becomes 1.
double clampToUnit(double value) {
    if (value > 1) return 1;
    if (!(value > 0)) return 0;
    return value;
}

// How far into a display of `extent` points a clamped fraction lands, stopping on the last pixel
// so that 1 never reaches the far edge, which belongs to the next display.
double offsetOnPixels(double fraction, double extent, double pixelSize) {
    const double lastPixel = extent - pixelSize;
    if (!(lastPixel > 0)) return 0;
    const double offset = fraction * extent;
    return offset < lastPixel ? offset : lastPixel;
}

bool insideHalfOpen(double value, double start, double extent) { return start <= value && value < start + extent; }

}  // namespace

Point DisplayInfo::globalPosition(const DisplayPoint& point) const {
    const double pixelSizeX = pixelWidth == 0 ? 1.0 : frame.width / pixelWidth;
    const double pixelSizeY = pixelHeight == 0 ? 1.0 : frame.height / pixelHeight;
    return Point{frame.x + offsetOnPixels(clampToUnit(point.x), frame.width, pixelSizeX),
                 frame.y + offsetOnPixels(clampToUnit(point.y), frame.height, pixelSizeY)};
}

std::optional<DisplayPoint> DisplayInfo::displayPoint(Point global) const {
    if (!(frame.width > 0) || !(frame.height > 0)) return std::nullopt;
    if (!insideHalfOpen(global.x, frame.x, frame.width) || !insideHalfOpen(global.y, frame.y, frame.height)) {
        return std::nullopt;
    }
    return DisplayPoint{id, (global.x - frame.x) / frame.width, (global.y - frame.y) / frame.height};
}

DisplayPoint DisplayPoint::normalized(std::uint32_t displayID, Point location, Rect imageRect) {
    const Rect rect = imageRect.standardized();
    const double x = rect.width > 0 ? (location.x - rect.x) / rect.width : 0;
    const double y = rect.height > 0 ? (location.y - rect.y) / rect.height : 0;
    return DisplayPoint{displayID, x, y};
}

Point DisplayPoint::location(Rect rect) const {
    const Rect standard = rect.standardized();
    return Point{standard.x + standard.width * x, standard.y + standard.height * y};
}

}  // namespace amberglade
