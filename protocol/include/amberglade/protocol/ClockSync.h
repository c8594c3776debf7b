#pragma once

#include "amberglade/protocol/Message.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace amberglade {

// The Viewer's estimate of the offset between the host's uptime clock and its own, from ping and
// pong exchanges. All times are nanoseconds. The best estimate is the one of the exchange with the
// shortest round trip among the 32 newest. Results that would leave the 64-bit signed range are
// held at its ends.
class ClockSync {
public:
    struct Sample {
        // The exchange's round trip less the time the host held the ping.
        std::uint64_t roundTrip = 0;
        // The host's clock minus the Viewer's clock.
        std::int64_t offset = 0;

        bool operator==(const Sample&) const = default;
    };

    struct OneWayDelays {
        // Viewer to host.
        std::int64_t outbound = 0;
        // Host to Viewer.
        std::int64_t inbound = 0;

        bool operator==(const OneWayDelays&) const = default;
    };

    // Records one exchange; `receivedAt` is the Viewer's clock when the pong arrived. Returns its round trip.
    std::uint64_t add(const Pong& pong, std::uint64_t receivedAt);

    std::optional<std::int64_t> offset() const;
    // The delays of one exchange (recorded or not) under the current best offset.
    std::optional<OneWayDelays> oneWayDelays(const Pong& pong, std::uint64_t receivedAt) const;
    // A time of the host's clock on the Viewer's clock.
    std::optional<std::uint64_t> localTime(std::uint64_t hostTime) const;

private:
    static constexpr std::size_t capacity = 32;

    std::deque<Sample> samples_;
};

}  // namespace amberglade
