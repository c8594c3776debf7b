#pragma once

#include <cstdint>

namespace amberglade {

// A rational time stamp, value / timescale seconds; a timescale of 0 marks an invalid time.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    static constexpr MediaTime invalid() { return {}; }
    // Wire times are nanoseconds of the monotonic clock.
    static constexpr MediaTime nanoseconds(std::uint64_t ns) { return {static_cast<std::int64_t>(ns), 1'000'000'000}; }

    constexpr bool isValid() const { return timescale > 0; }
    bool operator==(const MediaTime&) const = default;
};

}  // namespace amberglade
