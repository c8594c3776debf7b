/*
 * Closes one second of streaming: it condenses the collected counters into medians, lets the
 * bit-rate controller and then the optional ladder react, and returns their decisions with a
 * report and a status. The counters are shared with whoever fills them, so they are emptied here
 * for the next second. The order matters, because the ladder judges the state the controller has
 * just left.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "amberglade/core/Log.h"
#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

// The element at count ÷ 2 of the sorted list (the upper middle one for an even count); 0 when empty.
std::uint64_t median(std::vector<std::uint64_t>& values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

// The upper limit is converted to `Value` before comparing, so `Value` must be able to hold the
// largest `Field`.
template <class Field, class Value>
Field clamped(Value value) {
    return static_cast<Field>(std::clamp<Value>(value, 0, static_cast<Value>(std::numeric_limits<Field>::max())));
}

}  // namespace

PerSecondOutcome runPerSecondStep(const StreamMeter::Window& window, StreamCounters& counters,
                                  BitrateController& bitrate, AutoLadder* ladder, int topFrameRate,
                                  std::uint32_t displayID, StreamSize size) {
    // Read before the list is cleared: with no acknowledgements the median is 0, which would
    // otherwise look like a fast reply.
    const bool noAcks = counters.acknowledgementTimes.empty();
    const std::uint64_t ackDelay = median(counters.acknowledgementTimes);
    counters.acknowledgementTimes.clear();
    const std::uint64_t encodeMedian = median(counters.encodeTimes);
    // `median` sorted the list, so its last element is the slowest.
    const std::uint64_t encodeSlowest = counters.encodeTimes.empty() ? 0 : counters.encodeTimes.back();
    counters.encodeTimes.clear();

    // Written every second for as long as a Viewer watches: for whoever reads the debug log.
    Log::performance().debug(
        "Sent {:.0f} fps, {:.1f} Mbps; acknowledged after {:.0f} ms; dropped {} for the network and {} while "
        "encoding; up to {} messages pending; encoded in {:.0f} ms, slowest {:.0f} ms",
        window.framesPerSecond, window.megabitsPerSecond, milliseconds(ackDelay), counters.dropsForNetwork,
        counters.dropsWhileEncoding, counters.mostPending, milliseconds(encodeMedian), milliseconds(encodeSlowest));

    PerSecondOutcome outcome;
    outcome.bitRate = bitrate.update(counters.dropsForNetwork, ackDelay, noAcks);
    if (outcome.bitRate) Log::performance().info("Bitrate now {:.1f} Mbps", *outcome.bitRate / 1e6);

    if (ladder != nullptr) {
        // A cut that reaches the floor counts for the ladder in the same second. From 5,000,000
        // under steady congestion the floor is reached in the 5th second, so a fresh ladder steps
        // down in the 9th.
        outcome.step = ladder->update(bitrate.isCongested, bitrate.bitRate <= bitrate.floor);
        if (outcome.step) {
            const StreamProfile rung = AutoLadder::rung(topFrameRate, *outcome.step);
            Log::performance().info("Auto steps to {}×{} at {} fps", rung.maxWidth, rung.maxHeight, rung.frameRate);
        }
    }

    // Converting NaN or infinity to an integer is undefined, and clamping does not remove NaN, so
    // such a rate is reported as 0.
    const double framesSent = std::isfinite(window.framesPerSecond) ? std::round(window.framesPerSecond) : 0.0;
    // The bit rate is widened to 64 bits because the largest 32-bit unsigned value does not fit an
    // `int` and would turn the upper limit into -1.
    outcome.report = StreamReport{clamped<std::uint16_t>(framesSent), clamped<std::uint16_t>(counters.dropsForNetwork),
                                  clamped<std::uint16_t>(counters.dropsWhileEncoding),
                                  clamped<std::uint32_t>(std::int64_t{bitrate.bitRate})};

    // Cleared after the log line, the controller and the report have read them.
    counters.dropsForNetwork = 0;
    counters.dropsWhileEncoding = 0;
    counters.mostPending = 0;

    outcome.status = StreamStatus{
        displayID, size.width, size.height, window.framesPerSecond, window.megabitsPerSecond, window.droppedFrames};
    return outcome;
}

}  // namespace amberglade::session
