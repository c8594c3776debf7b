/*
 * Adds up frames and their bytes and, once at least a second has passed, returns them as rates
 * together with the dropped frames.
 */
#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

constexpr Duration windowLength = std::chrono::seconds(1);

}  // namespace

std::optional<StreamMeter::Window> StreamMeter::record(std::int64_t frameBytes, std::uint64_t now) {
    if (!windowStart) {
        windowStart = now;
        frames = 1;
        bytes = frameBytes;
        return std::nullopt;
    }
    frames += 1;
    bytes += frameBytes;
    // A `now` before the window's start counts as zero, since the unsigned subtraction would wrap
    // to a huge span.
    const Duration elapsed = now > *windowStart ? Duration(now - *windowStart) : Duration::zero();
    if (elapsed < windowLength) return std::nullopt;

    const double seconds = std::chrono::duration<double>(elapsed).count();
    const Window window{frames / seconds, static_cast<double>(bytes) * 8 / seconds / 1e6, droppedFrames};
    windowStart = now;
    droppedFrames = 0;
    frames = 0;
    bytes = 0;
    return window;
}

}  // namespace amberglade::session
