#include "sound/CaptureClock.h"

#include <cstdlib>

namespace amberglade::desktop {

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
// Of the difference to an estimate, the share taken at each buffer: an earlier estimate within a
// few buffers; a later one within a few dozen (a fraction of a second with buffers of 10 ms), so
// that one late read moves the dates by a few milliseconds, while a real pause in the sound (an
// output that slept briefly, a recording on the move) is caught up with soon.
constexpr std::int64_t earlierShare = 4;
constexpr std::int64_t laterShare = 16;

}  // namespace

std::int64_t CaptureClock::predicted() const {
    return *anchor_ + static_cast<std::int64_t>(counted_) * nanosecondsPerSecond / sampleRate_;
}

std::uint64_t CaptureClock::date(std::uint64_t estimate, std::uint32_t frames) {
    const auto estimated = static_cast<std::int64_t>(estimate);
    if (!anchor_ || std::llabs(estimated - predicted()) > jumpBeyond) {
        anchor_ = estimated;
        counted_ = 0;
    } else {
        const std::int64_t difference = estimated - predicted();
        *anchor_ += difference / (difference < 0 ? earlierShare : laterShare);
    }
    const std::int64_t first = predicted();
    skip(frames);
    return first > 0 ? static_cast<std::uint64_t>(first) : 0;
}

void CaptureClock::skip(std::uint32_t frames) {
    if (!anchor_) return;
    counted_ += frames;
    *anchor_ += static_cast<std::int64_t>(counted_ / sampleRate_) * nanosecondsPerSecond;
    counted_ %= sampleRate_;
}

}  // namespace amberglade::desktop
