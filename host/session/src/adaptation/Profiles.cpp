/*
 * Holds the table of stream profiles: one per quality mode, one for thumbnails, and the ladder's
 * rungs ordered from the most to the least demanding. Automatic mode starts on the first rung. The
 * frame-rate limit picks between variants at a threshold of 61, so a 60 fps limit still gets the
 * ordinary ones.
 */
#include <algorithm>

#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

// Displays that refresh faster than this get the high-frame-rate profiles.
constexpr int highFrameRate = 61;

StreamProfile primary(int maxWidth, int maxHeight, int frameRate, int bitRate) {
    return StreamProfile{
        StreamKind::primary, maxWidth, maxHeight, frameRate, bitRate, StreamProfile::defaultKeyframeInterval, false};
}

}  // namespace

StreamProfile StreamProfile::forQuality(QualityMode mode, int frameRateLimit, bool decodesFullColor) {
    switch (mode) {
    case QualityMode::automatic: return AutoLadder::rungs(frameRateLimit).front();
    case QualityMode::quality: {
        // Fixed at 30 frames per second whatever the limit; full colour is asked for just when the
        // Viewer can decode it.
        StreamProfile profile = primary(3840, 2400, 30, 20'000'000);
        profile.fullColor = decodesFullColor;
        return profile;
    }
    case QualityMode::lowLatency:
        // Never below 60 frames per second, even on a display that refreshes slower.
        return frameRateLimit >= highFrameRate ? primary(1280, 720, frameRateLimit, 6'000'000)
                                               : primary(1280, 720, 60, 4'000'000);
    // Leaves the switch for the shared return below, which also serves a value outside the
    // enumeration.
    case QualityMode::balanced: break;
    }
    return primary(1920, 1080, 30, 5'000'000);
}

StreamProfile StreamProfile::thumbnail() {
    return StreamProfile{StreamKind::thumbnail, 480, 300, 3, 200'000, defaultKeyframeInterval, false};
}

// The list has four rungs from 61 up and three below, so the same index can mean different
// profiles: step 1 is 60 fps for a top rate of 120 but 30 fps for 60.
std::vector<StreamProfile> AutoLadder::rungs(int topFrameRate) {
    if (topFrameRate >= highFrameRate) {
        return {primary(1920, 1080, topFrameRate, 12'000'000), primary(1920, 1080, 60, 8'000'000),
                primary(1920, 1080, 30, 5'000'000), primary(1280, 720, 30, 2'000'000)};
    }
    return {primary(1920, 1080, 60, 8'000'000), primary(1920, 1080, 30, 5'000'000), primary(1280, 720, 30, 2'000'000)};
}

StreamProfile AutoLadder::rung(int topFrameRate, int step) {
    const std::vector<StreamProfile> all = rungs(topFrameRate);
    // An out-of-range step lands on the nearest end, so -1 gives the first rung; clamping comes
    // before the unsigned cast, which would make -1 huge.
    return all[static_cast<std::size_t>(std::clamp(step, 0, static_cast<int>(all.size()) - 1))];
}

}  // namespace amberglade::session
