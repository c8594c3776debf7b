#include <algorithm>

#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

// Encoders want even sides; 2 is the least they take.
int evenSide(std::int64_t side) {
    if (side < 3) return 2;
    return static_cast<int>(side - side % 2);
}

}  // namespace

StreamSize streamSizeFitting(const DisplayInfo& display, const StreamProfile& profile) {
    const std::int64_t w = display.pixelWidth;
    const std::int64_t h = display.pixelHeight;
    if (w == 0 || h == 0) return StreamSize{2, 2};
    const std::int64_t maxWidth = std::max(profile.maxWidth, 0);
    const std::int64_t maxHeight = std::max(profile.maxHeight, 0);

    std::int64_t width = 0;
    std::int64_t height = 0;
    if (w * maxHeight < h * maxWidth) {
        // Narrower than the profile's box: the height decides.
        height = std::min(maxHeight, h);
        width = w * height / h;
    } else {
        width = std::min(maxWidth, w);
        height = h * width / w;
    }
    return StreamSize{evenSide(width), evenSide(height)};
}

}  // namespace amberglade::session
