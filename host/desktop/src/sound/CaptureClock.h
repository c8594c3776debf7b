#pragma once

#include <cstdint>
#include <optional>

namespace amberglade::desktop {

// Dates recorded frames by their count from an anchor, so that each buffer begins where the one
// before it ended however late its read ran. The sound server's estimate of a buffer's first frame
// (the time of the read less the stream's latency) runs late whenever the read does, and early
// hardly ever, so the anchor follows an earlier estimate quickly and a later one more slowly,
// which also follows a sound card's clock that runs apart from this computer's. An estimate far
// off in either direction (the output slept, the recording moved) starts a new anchor at once.
//
// Not thread-safe: one recording's thread uses it.
class CaptureClock {
public:
    // How far an estimate may stray before the anchor jumps to it, in nanoseconds.
    static constexpr std::int64_t jumpBeyond = 250'000'000;

    explicit CaptureClock(std::uint32_t sampleRate) : sampleRate_(sampleRate) {}

    // The capture time of a buffer of `frames` whose first frame the server dates at `estimate`
    // (nanoseconds of uptime); the next buffer is taken to follow on from it.
    std::uint64_t date(std::uint64_t estimate, std::uint32_t frames);
    // The server left out `frames` (a hole in the recording): the next buffer begins that much later.
    void skip(std::uint32_t frames);

private:
    std::int64_t predicted() const;

    std::uint32_t sampleRate_;
    std::optional<std::int64_t> anchor_;  // when the frame counted from began
    // Frames since the anchor, always less than a second's worth: whole seconds move into the
    // anchor, so the count's arithmetic never overflows however long the recording runs.
    std::uint64_t counted_ = 0;
};

}  // namespace amberglade::desktop
