#include "sound/CaptureClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace amberglade::desktop {
namespace {

constexpr std::uint32_t rate = 48'000;
constexpr std::uint32_t frames = 480;  // 10 ms
constexpr std::int64_t bufferLength = 10'000'000;
constexpr std::uint64_t start = 5'000'000'000;

using Offset = std::int64_t (*)(int buffer);

std::int64_t none(int) { return 0; }

// Dates `count` buffers of 10 ms, the i-th of which began at start + i * 10 ms + drift(i) by the
// sound card's clock, each estimated lateness(i) after that.
std::vector<std::int64_t> dateBuffers(CaptureClock& clock, int count, Offset drift, Offset lateness) {
    std::vector<std::int64_t> dates;
    for (int i = 0; i < count; ++i) {
        const std::int64_t began = static_cast<std::int64_t>(start) + i * bufferLength + drift(i);
        dates.push_back(static_cast<std::int64_t>(clock.date(static_cast<std::uint64_t>(began + lateness(i)), frames)));
    }
    return dates;
}

TEST(CaptureClockTest, ReadsThatRunLateLeaveTheBuffersJoinedAndCloseToWhenTheyBegan) {
    struct Row {
        const char* name;
        Offset drift;
        Offset lateness;
    };
    const Row rows[] = {
        {"on time", none, none},
        // A loaded machine: every seventh read runs up to 70 ms late.
        {"late reads", none, [](int i) -> std::int64_t { return i % 7 == 3 ? (i % 70) * 1'000'000 : 0; }},
        {"a first estimate 20 ms late", none, [](int i) -> std::int64_t { return i == 0 ? 20'000'000 : 0; }},
        {"a sound card 100 ppm slower than this computer", [](int i) { return i * bufferLength / 10'000; }, none},
        {"a sound card 100 ppm faster", [](int i) { return -i * bufferLength / 10'000; }, none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureClock clock(rate);
        const auto dates = dateBuffers(clock, 3'000, row.drift, row.lateness);
        for (std::size_t i = 1; i < dates.size(); ++i) {
            ASSERT_NEAR(dates[i] - dates[i - 1], bufferLength, 6'000'000) << "buffer " << i;
        }
        // Settled after the first second: dated within a few milliseconds of when each buffer began.
        for (int i = 100; i < static_cast<int>(dates.size()); ++i) {
            const std::int64_t began = static_cast<std::int64_t>(start) + i * bufferLength + row.drift(i);
            ASSERT_NEAR(dates[static_cast<std::size_t>(i)], began, 5'000'000) << "buffer " << i;
        }
    }
}

TEST(CaptureClockTest, AnEstimateFarOffStartsAgainFromIt) {
    for (const std::int64_t jump : {std::int64_t{2'000'000'000}, -std::int64_t{400'000'000}}) {
        SCOPED_TRACE(jump);
        CaptureClock clock(rate);
        dateBuffers(clock, 10, none, none);
        // The output slept, or the recording moved to another: the next buffer is dated as estimated.
        const auto estimate = static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + 10 * bufferLength + jump);
        EXPECT_EQ(clock.date(estimate, frames), estimate);
        EXPECT_EQ(clock.date(estimate + bufferLength, frames), estimate + bufferLength);
    }
}

TEST(CaptureClockTest, AShortPauseInTheSoundIsCaughtUpWithinAFewTenthsOfASecond) {
    CaptureClock clock(rate);
    // At one second the output stopped for 200 ms, too short to start again from: no frames came
    // meanwhile.
    const auto dates = dateBuffers(
        clock, 300, [](int i) -> std::int64_t { return i >= 100 ? 200'000'000 : 0; }, none);
    for (int i = 160; i < 300; ++i) {
        const std::int64_t began = static_cast<std::int64_t>(start) + i * bufferLength + 200'000'000;
        ASSERT_NEAR(dates[static_cast<std::size_t>(i)], began, 5'000'000) << "buffer " << i;
    }
}

TEST(CaptureClockTest, AHoleMovesTheNextBufferOnByItsLength) {
    CaptureClock clock(rate);
    EXPECT_EQ(clock.date(start, frames), start);
    clock.skip(4'800);
    // Estimated late as well: the count, not the estimate, says where it begins.
    EXPECT_EQ(clock.date(start + 110'000'000 + 30'000'000, frames), start + 110'000'000 + 30'000'000 / 16);
}

TEST(CaptureClockTest, CountsExactlyForDays) {
    CaptureClock clock(rate);
    std::uint64_t truth = start;
    EXPECT_EQ(clock.date(truth, frames), truth);
    // Three days of 10 ms buffers would take long to date one by one; holes count the same way.
    constexpr std::uint64_t days = 3;
    for (std::uint64_t second = 0; second < days * 86'400; ++second) clock.skip(rate);
    truth += frames * 1'000'000'000ull / rate + days * 86'400 * 1'000'000'000ull;
    EXPECT_EQ(clock.date(truth, frames), truth);
}

}  // namespace
}  // namespace amberglade::desktop
