#include "amberglade/protocol/ClockSync.h"

#include <limits>

namespace amberglade {
namespace {

// Exact arithmetic on the times read as signed 64-bit values: no sum or difference of a few of
// them can overflow 128 bits, and results are held at the ends of the 64-bit range.
using Wide = __int128;

Wide signedTime(std::uint64_t time) { return static_cast<std::int64_t>(time); }

std::int64_t saturated(Wide value) {
    constexpr Wide lowest = std::numeric_limits<std::int64_t>::min();
    constexpr Wide highest = std::numeric_limits<std::int64_t>::max();
    if (value < lowest) return std::numeric_limits<std::int64_t>::min();
    if (value > highest) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::uint64_t ClockSync::add(const Pong& pong, std::uint64_t receivedAt) {
    const Wide t0 = signedTime(pong.pingSentAt);
    const Wide t1 = signedTime(pong.receivedAt);
    const Wide t2 = signedTime(pong.sentAt);
    const Wide t3 = signedTime(receivedAt);

    const std::int64_t roundTrip = saturated((t3 - t0) - (t2 - t1));
    // Division of a signed integer rounds toward zero.
    const std::int64_t offset = saturated(((t1 - t0) + (t2 - t3)) / 2);

    if (samples_.size() >= capacity) samples_.pop_front();
    const std::uint64_t kept = roundTrip > 0 ? static_cast<std::uint64_t>(roundTrip) : 0;
    samples_.push_back(Sample{kept, offset});
    return kept;
}

std::optional<std::int64_t> ClockSync::offset() const {
    const Sample* best = nullptr;
    for (const Sample& sample : samples_) {
        if (best == nullptr || sample.roundTrip < best->roundTrip) best = &sample;
    }
    if (best == nullptr) return std::nullopt;
    return best->offset;
}

std::optional<ClockSync::OneWayDelays> ClockSync::oneWayDelays(const Pong& pong, std::uint64_t receivedAt) const {
    const auto best = offset();
    if (!best) return std::nullopt;
    const Wide o = *best;
    return OneWayDelays{saturated((signedTime(pong.receivedAt) - o) - signedTime(pong.pingSentAt)),
                        saturated(signedTime(receivedAt) - (signedTime(pong.sentAt) - o))};
}

std::optional<std::uint64_t> ClockSync::localTime(std::uint64_t hostTime) const {
    const auto best = offset();
    if (!best) return std::nullopt;
    return static_cast<std::uint64_t>(saturated(signedTime(hostTime) - Wide{*best}));
}

}  // namespace amberglade
