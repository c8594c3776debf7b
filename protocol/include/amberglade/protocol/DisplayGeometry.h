#pragma once

#include <algorithm>

namespace amberglade {

// A point in points: in the global coordinate space (origin at the top left of the primary
// display, y growing downward) or in a view's picture of a display.
struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

// A rectangle given by its origin and size; the size may be negative.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // The same rectangle counted from its smaller corner, so width and height are not negative.
    constexpr Rect standardized() const {
        return Rect{std::min(x, x + width), std::min(y, y + height), width < 0 ? -width : width,
                    height < 0 ? -height : height};
    }
    bool operator==(const Rect&) const = default;
};

}  // namespace amberglade
