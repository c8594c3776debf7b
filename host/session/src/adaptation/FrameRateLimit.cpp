/*
 * Caps the frame rate the Viewer asks for by the display's refresh rate and by 120, or by 60 when
 * the display gives no usable rate.
 */
#include <algorithm>
#include <cmath>

#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

constexpr long fastestFrameRate = 120;
constexpr long frameRateWithoutMode = 60;

}  // namespace

int frameRateLimitForRefreshRate(int viewerFrameRate, std::optional<double> refreshRate) {
    // Rounded half away from zero, so a 59.94 Hz mode counts as 60.
    const long rate = refreshRate && std::isfinite(*refreshRate) ? std::lround(*refreshRate) : 0;
    // With a Viewer asking for 240, a 144 Hz display gives 120; a missing, non-finite or zero rate
    // gives 60.
    if (rate > 0) return static_cast<int>(std::min({long{viewerFrameRate}, rate, fastestFrameRate}));
    return static_cast<int>(std::min(long{viewerFrameRate}, frameRateWithoutMode));
}

int frameRateLimit(int viewerFrameRate, std::uint32_t displayID) {
    return frameRateLimitForRefreshRate(viewerFrameRate, desktop::displayRefreshRate(displayID));
}

}  // namespace amberglade::session
