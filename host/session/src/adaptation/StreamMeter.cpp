#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

constexpr double windowSeconds = 1.0;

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
    const double elapsed = now > *windowStart ? static_cast<double>(now - *windowStart) / 1e9 : 0.0;
    if (elapsed < windowSeconds) return std::nullopt;

    const Window window{frames / elapsed, static_cast<double>(bytes) * 8 / elapsed / 1e6, droppedFrames};
    windowStart = now;
    droppedFrames = 0;
    frames = 0;
    bytes = 0;
    return window;
}

}  // namespace amberglade::session
