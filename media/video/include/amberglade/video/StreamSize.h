#pragma once

namespace amberglade {

// The even pixel size at which a display is captured and encoded.
struct StreamSize {
    int width = 0;
    int height = 0;

    bool operator==(const StreamSize&) const = default;
};

}  // namespace amberglade
