#pragma once

#include <compare>

namespace amberglade::identity {

// A moment as seconds since 2001-01-01 00:00:00 UTC, the form stored dates are written in. Kept
// as that double so a date read back compares equal to the one written.
struct Date {
    double secondsSinceReferenceDate = 0;

    static Date now();

    auto operator<=>(const Date&) const = default;
};

}  // namespace amberglade::identity
