/*
 * Checks the rules that fit a stream to its display and its network. Table-driven cases cover the
 * starting profile, the stream size and the frame-rate limit; the bit-rate controller, the quality
 * ladder and the meter are then driven by hand, one simulated second or frame at a time. The last
 * tests run the per-second step, which feeds a closed meter window and the second's counters
 * through the controller and, when there is one, the ladder. Controller, ladder and meter keep
 * their counts between calls, so the order of calls within a test decides its result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amberglade/core/Log.h"
#include "amberglade/session/StreamAdaptation.h"

namespace amberglade {

using namespace amberglade::session;

namespace {

// Times are plain nanosecond counts, so a test needs no real clock and no waiting.
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;

// The fixed thirty seconds are shared by the profiles expected here, so a case spells out only
// size, frame rate, bit rate and colour.
StreamProfile primary(int width, int height, int frameRate, int bitRate, bool fullColor = false) {
    return StreamProfile{StreamKind::primary, width, height, frameRate, bitRate, std::chrono::seconds(30), fullColor};
}

DisplayInfo displayOf(std::uint32_t width, std::uint32_t height) {
    DisplayInfo display;
    display.id = 7;
    display.pixelWidth = width;
    display.pixelHeight = height;
    return display;
}

// ---- Profiles and rungs -------------------------------------------------------------------------

struct ProfileCase {
    // Becomes part of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    QualityMode mode;
    // The highest frame rate allowed. It raises a profile above 60 but does not lower one below
    // its usual rate: automatic mode with a limit of 30 still starts at 60.
    int limit;
    bool decodesFullColor;
    StreamProfile expected;
};

class QualityProfiles : public ::testing::TestWithParam<ProfileCase> {};

// Above 60 the automatic mode starts on an extra, faster rung that runs at the limit itself, so 61
// gives 61 fps at 12 Mbps and 60 gives 60 fps at 8 Mbps. Full colour needs both the quality mode
// and a Viewer that decodes it.
TEST_P(QualityProfiles, FollowTheModeAndTheDisplaysLimit) {
    const ProfileCase& c = GetParam();
    EXPECT_EQ(StreamProfile::forQuality(c.mode, c.limit, c.decodesFullColor), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    StreamAdaptation, QualityProfiles,
    ::testing::Values(
        ProfileCase{"autoAt120StartsAtTheFastTopRung", QualityMode::automatic, 120, true,
                    primary(1920, 1080, 120, 12'000'000)},
        ProfileCase{"autoAt61HasTheFastRungToo", QualityMode::automatic, 61, false,
                    primary(1920, 1080, 61, 12'000'000)},
        ProfileCase{"autoAt60StartsAt60Fps8M", QualityMode::automatic, 60, false, primary(1920, 1080, 60, 8'000'000)},
        ProfileCase{"autoOnA30HzDisplayStillStartsAt60", QualityMode::automatic, 30, false,
                    primary(1920, 1080, 60, 8'000'000)},
        ProfileCase{"qualityWithFullColor", QualityMode::quality, 60, true, primary(3840, 2400, 30, 20'000'000, true)},
        ProfileCase{"qualityWithoutFullColorAt120", QualityMode::quality, 120, false,
                    primary(3840, 2400, 30, 20'000'000)},
        ProfileCase{"balancedIgnoresFullColor", QualityMode::balanced, 120, true, primary(1920, 1080, 30, 5'000'000)},
        ProfileCase{"lowLatencyOnA30HzDisplay", QualityMode::lowLatency, 30, false, primary(1280, 720, 60, 4'000'000)},
        ProfileCase{"lowLatencyOnA120HzDisplayWithTheDefaultViewer", QualityMode::lowLatency, 60, false,
                    primary(1280, 720, 60, 4'000'000)},
        ProfileCase{"lowLatencyWithTheViewerAsking120", QualityMode::lowLatency, 120, true,
                    primary(1280, 720, 120, 6'000'000)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(StreamAdaptation, ThumbnailsAreSmallSlowAndCheap) {
    EXPECT_EQ(StreamProfile::thumbnail(),
              (StreamProfile{StreamKind::thumbnail, 480, 300, 3, 200'000, std::chrono::seconds(30), false}));
}

// Only the top rung depends on the limit: above 60 a rung at that rate is put before the three
// common ones. A limit of 24 still yields the three, with their rates of 60 and 30 unchanged.
TEST(StreamAdaptation, TheLadderHasFourRungsAbove60AndThreeOtherwise) {
    EXPECT_EQ(AutoLadder::rungs(120),
              (std::vector<StreamProfile>{primary(1920, 1080, 120, 12'000'000), primary(1920, 1080, 60, 8'000'000),
                                          primary(1920, 1080, 30, 5'000'000), primary(1280, 720, 30, 2'000'000)}));
    EXPECT_EQ(AutoLadder::rungs(60),
              (std::vector<StreamProfile>{primary(1920, 1080, 60, 8'000'000), primary(1920, 1080, 30, 5'000'000),
                                          primary(1280, 720, 30, 2'000'000)}));
    EXPECT_EQ(AutoLadder::rungs(61).size(), 4u);
    EXPECT_EQ(AutoLadder::rungs(24).size(), 3u);

    // An index outside the ladder is clamped rather than refused: with three rungs, 7 becomes 2.
    EXPECT_EQ(AutoLadder::rung(60, 7), primary(1280, 720, 30, 2'000'000)) << "clamped to the last rung";
    EXPECT_EQ(AutoLadder::rung(120, -1), primary(1920, 1080, 120, 12'000'000)) << "clamped to the top rung";
    EXPECT_EQ(AutoLadder::rung(120, 1), primary(1920, 1080, 60, 8'000'000));
}

TEST(StreamAdaptation, ANewLadderStandsAtTheTopWithItsCountersAtZero) {
    const AutoLadder ladder(AutoLadder::rungs(120));
    // An index, not a count: four rungs make 3 the last one. A larger step means a lower quality.
    EXPECT_EQ(ladder.lowest, 3);
    EXPECT_EQ(ladder.step, 0);
    EXPECT_EQ(ladder.congestedAtFloor, 0);
    EXPECT_EQ(ladder.cleanSeconds, 0);
}

// ---- Fitting and the frame-rate limit ---------------------------------------------------------

struct FittingCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    StreamProfile profile;
    StreamSize expected;
};

class Fitting : public ::testing::TestWithParam<FittingCase> {};

// The smaller of the two side ratios scales both sides, and the results go down to even numbers.
// For 2560 x 1600 in 1920 x 1080 the ratios are 0.75 and 0.675, which gives 1728 x 1080. For 1080
// x 1920 the height's 0.5625 gives a width of 607.5, so 606. A side of zero, or one that would
// round down to zero, gives the smallest size, 2 x 2.
TEST_P(Fitting, KeepsTheAspectNeverScalesUpAndGivesEvenSides) {
    const FittingCase& c = GetParam();
    EXPECT_EQ(streamSizeFitting(displayOf(c.width, c.height), c.profile), c.expected);
}

// The boxes to fit into are 3840 x 2400, 1920 x 1080 and 1280 x 720; the limit of 60 has no effect
// on them.
const StreamProfile quality = StreamProfile::forQuality(QualityMode::quality, 60, false);
const StreamProfile balanced = StreamProfile::forQuality(QualityMode::balanced, 60, false);
const StreamProfile lowLatency = StreamProfile::forQuality(QualityMode::lowLatency, 60, false);

INSTANTIATE_TEST_SUITE_P(
    StreamAdaptation, Fitting,
    ::testing::Values(FittingCase{"wideDisplayInBalanced", 2560, 1600, balanced, {1728, 1080}},
                      FittingCase{"laptopInQualityKeepsItsSize", 3024, 1964, quality, {3024, 1964}},
                      FittingCase{"fullHdInLowLatency", 1920, 1080, lowLatency, {1280, 720}},
                      FittingCase{"zeroWidth", 0, 1080, balanced, {2, 2}},
                      FittingCase{"zeroHeight", 1920, 0, balanced, {2, 2}},
                      FittingCase{"portraitIsBoundByTheHeight", 1080, 1920, balanced, {606, 1080}},
                      FittingCase{"smallDisplayIsNotScaledUp", 1280, 720, quality, {1280, 720}},
                      FittingCase{"oddSidesRoundDownToEven", 1279, 719, quality, {1278, 718}},
                      FittingCase{"tinySidesBecomeTwo", 1, 1, balanced, {2, 2}},
                      FittingCase{"thumbnailOfAWideDisplay", 2560, 1600, StreamProfile::thumbnail(), {480, 300}},
                      FittingCase{"ultrawideInBalanced", 5120, 1440, balanced, {1920, 540}}),
    [](const auto& test) { return std::string(test.param.name); });

struct LimitCase {
    const char* name;
    int viewerFrameRate;
    // Empty when the display reports no mode.
    std::optional<double> refreshRate;
    int expected;
};

class FrameRateLimits : public ::testing::TestWithParam<LimitCase> {};

// The refresh rate is rounded to whole hertz before it is compared, so 59.94 does not pull the
// limit down to 59. Whatever rounds to zero, such as 0.4, is treated like a missing mode, which
// allows 60 at most; a Viewer asking for 30 then still gets 30.
TEST_P(FrameRateLimits, TakeTheSmallestOfViewerDisplayAnd120) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(frameRateLimitForRefreshRate(c.viewerFrameRate, c.refreshRate), c.expected);
}

INSTANTIATE_TEST_SUITE_P(StreamAdaptation, FrameRateLimits,
                         ::testing::Values(LimitCase{"ntscModeCountsAs60", 120, 59.94, 60},
                                           LimitCase{"halfRoundsAwayFromZero", 120, 74.5, 75},
                                           LimitCase{"noModeCapsAt60", 120, std::nullopt, 60},
                                           LimitCase{"noModeKeepsASlowerViewer", 30, std::nullopt, 30},
                                           LimitCase{"zeroHzCountsAsNoMode", 120, 0.0, 60},
                                           LimitCase{"belowHalfAHertzCountsAsNoMode", 120, 0.4, 60},
                                           LimitCase{"viewerDefaultOnA120HzDisplay", 60, 120.0, 60},
                                           LimitCase{"viewerAsking120OnA120HzDisplay", 120, 120.0, 120},
                                           LimitCase{"neverAbove120", 240, 240.0, 120},
                                           LimitCase{"slowDisplayDecides", 120, 30.0, 30}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Bit-rate controller ----------------------------------------------------------------------

struct FloorCase {
    int bitRate;
    int floor;
};

// The floor is three tenths of the profile's rate, but at most 1.5 Mbps: 4,000,000 gives
// 1,200,000, while 6,000,000 would give 1,800,000 and is held at 1,500,000. The profile's own rate
// is the ceiling.
TEST(StreamAdaptation, AControllerStartsAtItsProfilesRateAboveAFloor) {
    const std::vector<FloorCase> cases{{20'000'000, 1'500'000}, {12'000'000, 1'500'000}, {8'000'000, 1'500'000},
                                       {6'000'000, 1'500'000},  {5'000'000, 1'500'000},  {4'000'000, 1'200'000},
                                       {2'000'000, 600'000},    {200'000, 60'000}};
    for (const FloorCase& c : cases) {
        const BitrateController controller(c.bitRate);
        EXPECT_EQ(controller.floor, c.floor) << c.bitRate;
        EXPECT_EQ(controller.ceiling, c.bitRate);
        EXPECT_EQ(controller.bitRate, c.bitRate);
        EXPECT_FALSE(controller.isCongested);
    }
}

struct Second {
    int dropsForNetwork;
    std::uint64_t ackDelay;
    // True when nothing was acknowledged in that second; the delay then says nothing and is left
    // at 0.
    bool noAcks;
};

// Both samples lie well clear of the 50 ms limit, so tests of the counting do not depend on its
// exact edge.
const Second congested{2, 80 * ms, false};
const Second clean{0, 10 * ms, false};

struct VerdictCase {
    const char* name;
    Second second;
    bool congested;
};

class CongestionVerdicts : public ::testing::TestWithParam<VerdictCase> {};

// The delay limit is inclusive: 50 ms with one drop is congested, one nanosecond less with three
// drops is not. Drops without acknowledgements do not count, since there is no delay to judge by.
TEST_P(CongestionVerdicts, NeedDropsAndSlowAcknowledgementsTogether) {
    BitrateController controller(5'000'000);
    const VerdictCase& c = GetParam();
    controller.update(c.second.dropsForNetwork, c.second.ackDelay, c.second.noAcks);
    EXPECT_EQ(controller.isCongested, c.congested);
}

INSTANTIATE_TEST_SUITE_P(StreamAdaptation, CongestionVerdicts,
                         ::testing::Values(VerdictCase{"dropsWithoutAcknowledgements", {5, 0, true}, false},
                                           VerdictCase{"slowMedianWithoutDrops", {0, 500 * ms, false}, false},
                                           VerdictCase{"exactly50msWithADrop", {1, 50 * ms, false}, true},
                                           VerdictCase{"justUnder50ms", {3, 50 * ms - 1, false}, false},
                                           VerdictCase{"quietSecond", {0, 0, true}, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// Gives one entry per second, empty where the rate stayed as it was. The controller is taken by
// reference, so a later call goes on from the counts an earlier one left.
std::vector<std::optional<int>> run(BitrateController& controller, const std::vector<Second>& seconds) {
    std::vector<std::optional<int>> changes;
    changes.reserve(seconds.size());
    for (const Second& second : seconds) {
        changes.push_back(controller.update(second.dropsForNetwork, second.ackDelay, second.noAcks));
    }
    return changes;
}

// Two congested seconds in a row change nothing; from the third on each one cuts by a third:
// 5,000,000, 3,333,333, 2,222,222. The next cut would give 1,481,481, which is lifted to the floor
// of 1,500,000. The sixth second reports no change because the rate is already there.
TEST(StreamAdaptation, TheBitRateIsCutFromTheThirdCongestedSecondToTwoThirdsDownToTheFloor) {
    BitrateController controller(5'000'000);
    EXPECT_EQ(
        run(controller, std::vector<Second>(6, congested)),
        (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 3'333'333, 2'222'222, 1'500'000, std::nullopt}));
    EXPECT_EQ(controller.bitRate, 1'500'000);
    // The count keeps running at the floor, where no further cut is possible.
    EXPECT_EQ(controller.congestedSeconds, 6);
}

TEST(StreamAdaptation, TheBitRateRisesOnEveryOtherCleanSecondFromTheFifthUpToTheCeiling) {
    BitrateController controller(5'000'000);
    // Five congested seconds are just enough to reach the floor, the lowest point to climb from.
    run(controller, std::vector<Second>(5, congested));
    ASSERT_EQ(controller.bitRate, 1'500'000);

    const std::vector<std::optional<int>> changes = run(controller, std::vector<Second>(20, clean));
    std::vector<std::optional<int>> expected(20);
    // Index 4 is the fifth clean second. From there each rise adds 500,000 and skips a second, so
    // the seven rises from 1,500,000 end at index 16 with exactly the ceiling; the last three
    // entries stay empty.
    expected[4] = 2'000'000;
    expected[6] = 2'500'000;
    expected[8] = 3'000'000;
    expected[10] = 3'500'000;
    expected[12] = 4'000'000;
    expected[14] = 4'500'000;
    expected[16] = 5'000'000;
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(controller.bitRate, 5'000'000) << "never above the ceiling";
}

TEST(StreamAdaptation, OneSecondOfTheOtherKindRestartsTheCount) {
    BitrateController controller(5'000'000);
    // The clean second in the middle leaves only two congested ones in a row at the end, one short
    // of a cut. The single congested second in the next call is the third, and it cuts.
    EXPECT_EQ(run(controller, {congested, congested, clean, congested, congested}),
              (std::vector<std::optional<int>>(5)));
    EXPECT_EQ(run(controller, {congested}), (std::vector<std::optional<int>>{3'333'333}));
    EXPECT_EQ(run(controller, {clean, clean, clean, clean, congested, clean, clean, clean, clean}),
              (std::vector<std::optional<int>>(9)))
        << "a congested second restarts the count of clean ones";
    // This is the fifth clean second since the congested one, so the rate rises by 500,000 from
    // 3,333,333.
    EXPECT_EQ(run(controller, {clean}), (std::vector<std::optional<int>>{3'833'333}));
}

// ---- Ladder -----------------------------------------------------------------------------------

std::vector<std::optional<int>> climb(AutoLadder& ladder, int seconds, bool isCongested, bool atFloor) {
    // As in run, the ladder's counters carry over between calls, and an empty entry means that it
    // stayed on its rung.
    std::vector<std::optional<int>> steps;
    steps.reserve(seconds);
    for (int i = 0; i < seconds; ++i) steps.push_back(ladder.update(isCongested, atFloor));
    return steps;
}

TEST(StreamAdaptation, FiveCongestedSecondsAtTheFloorStepOneRungDownUntilTheLast) {
    AutoLadder ladder(AutoLadder::rungs(60));
    // Steps come with the fifth and tenth seconds, since the count starts again after each. The
    // third group of five finds the ladder on rung 2, its last, and yields nothing.
    std::vector<std::optional<int>> expected(15);
    expected[4] = 1;
    expected[9] = 2;
    EXPECT_EQ(climb(ladder, 15, true, true), expected) << "the third rung is the last";
    EXPECT_EQ(ladder.step, 2);
}

TEST(StreamAdaptation, CongestionAboveTheFloorOrACleanSecondRestartsTheWayDown) {
    AutoLadder ladder(AutoLadder::rungs(120));
    climb(ladder, 4, true, true);
    // Congested but above the floor: the bit rate can still be cut, so the four seconds counted so
    // far are dropped. Without that, the first second of the next call would already step down.
    climb(ladder, 1, true, false);
    EXPECT_EQ(climb(ladder, 4, true, true), std::vector<std::optional<int>>(4));
    // Clears the four seconds counted by the line before, so the next step needs five new ones.
    climb(ladder, 1, false, true);
    EXPECT_EQ(climb(ladder, 5, true, true),
              (std::vector<std::optional<int>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}));
}

TEST(StreamAdaptation, ThirtyCleanSecondsStepOneRungUpButNeverPastTheTop) {
    AutoLadder ladder(AutoLadder::rungs(120));
    // Two groups of five at the floor bring the ladder from rung 0 to rung 2, which leaves two
    // rungs to climb.
    climb(ladder, 10, true, true);
    ASSERT_EQ(ladder.step, 2);

    // Each step up clears the count, so the climbs fall on the thirtieth and sixtieth seconds. The
    // last thirty seconds are spent at the top and are still counted, which is why cleanSeconds
    // ends at 30.
    std::vector<std::optional<int>> expected(90);
    expected[29] = 1;
    expected[59] = 0;
    EXPECT_EQ(climb(ladder, 90, false, false), expected);
    EXPECT_EQ(ladder.step, 0);
    EXPECT_EQ(ladder.cleanSeconds, 30) << "the count goes on at the top, without a step";

    // The congested second is not at the floor, which shows that congestion alone is enough to
    // clear the clean count.
    climb(ladder, 29, false, false);
    climb(ladder, 1, true, false);
    EXPECT_EQ(ladder.cleanSeconds, 0) << "a congested second restarts the way up";
}

// ---- Meter ------------------------------------------------------------------------------------

TEST(StreamAdaptation, AWindowClosesOnTheFirstFrameAtLeastOneSecondAfterItOpenedAndCountsIt) {
    StreamMeter meter;
    // A start far from zero shows that the window opens at the first frame's time and not at the
    // clock's origin.
    const std::uint64_t start = 50 * s;
    EXPECT_FALSE(meter.record(1000, start));
    EXPECT_FALSE(meter.record(1000, start + 400 * ms));
    // The caller adds the drops; the meter only hands them out with the window and clears them.
    meter.droppedFrames = 3;
    EXPECT_FALSE(meter.record(1000, start + 999 * ms));
    const auto window = meter.record(2000, start + 1250 * ms);
    ASSERT_TRUE(window);
    // Four frames, the closing one included, over 1.25 seconds make 3.2 fps. Their 5,000 bytes are
    // 40,000 bits, or 0.032 Mbps.
    EXPECT_DOUBLE_EQ(window->framesPerSecond, 4 / 1.25) << "over the real elapsed time";
    EXPECT_DOUBLE_EQ(window->megabitsPerSecond, 5000 * 8 / 1.25 / 1e6);
    EXPECT_EQ(window->droppedFrames, 3);

    // The new window opens at the time of the frame that closed the old one, but that frame is not
    // counted twice. So 2,000 ms is only 750 ms in and closes nothing, while 2,250 ms completes
    // one second with two frames.
    EXPECT_EQ(meter.windowStart, start + 1250 * ms);
    EXPECT_EQ(meter.frames, 0) << "the next window starts empty";
    EXPECT_EQ(meter.droppedFrames, 0);
    EXPECT_FALSE(meter.record(500, start + 2000 * ms));
    const auto next = meter.record(500, start + 2250 * ms);
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->framesPerSecond, 2.0);
}

// ---- The per-second step ----------------------------------------------------------------------

TEST(StreamAdaptation, ThePerSecondStepReportsUpperMediansAndEmptiesTheCounters) {
    Log::startRecording();
    // Sorted, the acknowledgement times are 10, 20, 30 and 40 ms; with an even number the upper of
    // the middle two counts, so 30. The encode times give 5 ms, with 8 ms as the slowest. At 30 ms
    // the two network drops are not congestion, so the bit rate stays put.
    StreamCounters counters{{10 * ms, 40 * ms, 20 * ms, 30 * ms}, {8 * ms, 3 * ms, 5 * ms}, 2, 1, 4};
    BitrateController bitrate(5'000'000);
    const PerSecondOutcome outcome =
        runPerSecondStep(StreamMeter::Window{29.5, 4.04, 3}, counters, bitrate, nullptr, 60, 9, StreamSize{1728, 1080});
    const std::vector<LogRecord> records = Log::recorded();
    // Recording ends before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise leave it running for the tests that follow.
    Log::stopRecording();

    // The report carries a whole frame rate and splits the drops by cause; the status keeps 29.5
    // and takes its 3 drops from the window.
    EXPECT_EQ(outcome.report, (StreamReport{30, 2, 1, 5'000'000})) << "29.5 rounds half away from zero";
    EXPECT_EQ(outcome.status, (StreamStatus{9, 1728, 1080, 29.5, 4.04, 3}));
    EXPECT_FALSE(outcome.bitRate);
    EXPECT_FALSE(outcome.step) << "no ladder outside the automatic mode";
    EXPECT_TRUE(counters.acknowledgementTimes.empty());
    EXPECT_TRUE(counters.encodeTimes.empty());
    EXPECT_EQ(counters.dropsForNetwork, 0);
    EXPECT_EQ(counters.dropsWhileEncoding, 0);
    EXPECT_EQ(counters.mostPending, 0);

    // The step may log other records too, so the line is looked up by category and opening word
    // instead of by position.
    const auto sent = std::find_if(records.begin(), records.end(), [](const LogRecord& record) {
        return record.category == "Performance" && record.message.rfind("Sent ", 0) == 0;
    });
    ASSERT_NE(sent, records.end());
    EXPECT_EQ(sent->level, LogLevel::debug) << "written every second while a Viewer watches";
    EXPECT_EQ(sent->message,
              "Sent 30 fps, 4.0 Mbps; acknowledged after 30 ms; dropped 2 for the network and 1 while encoding; "
              "up to 4 messages pending; encoded in 5 ms, slowest 8 ms");
}

TEST(StreamAdaptation, ThePerSecondStepCutsTheRateAndStepsTheLadderDownInTheAutomaticMode) {
    BitrateController bitrate(2'000'000);
    AutoLadder ladder(AutoLadder::rungs(60));
    // Starts on the middle of three rungs, so exactly one step down is left.
    ladder.step = 1;
    std::vector<PerSecondOutcome> outcomes;
    for (int second = 0; second < 10; ++second) {
        // The counters are rebuilt for each second because the step empties them; 90 ms and three
        // drops make each second congested.
        StreamCounters counters{{90 * ms}, {}, 3, 0, 2};
        outcomes.push_back(
            runPerSecondStep(StreamMeter::Window{20, 1, 3}, counters, bitrate, &ladder, 60, 1, StreamSize{1280, 720}));
    }
    // The third second makes the first cut, to two thirds of 2,000,000. The fifth would reach
    // 592,592 and is held at the floor of 600,000.
    EXPECT_EQ(outcomes[2].bitRate, 1'333'333);
    EXPECT_EQ(outcomes[3].bitRate, 888'888);
    EXPECT_EQ(outcomes[4].bitRate, 600'000);
    EXPECT_EQ(outcomes[4].report.bitRate, 600'000u);
    // The ladder counts congested seconds at the floor from the fifth second on.
    for (int second = 0; second < 8; ++second) EXPECT_FALSE(outcomes[second].step) << second;
    // The ladder sees the rate after that second's cut, so the fifth second already counts as at
    // the floor; five such seconds end at index 8. The tenth starts a new count, on the last rung.
    EXPECT_EQ(outcomes[8].step, 2);
    EXPECT_FALSE(outcomes[9].step);
}

// The frame rate and both drop counts stop at 65,535, while the bit rate passes whole. Both time
// lists are empty, so the step must also cope with a second without samples, and 70,000 drops
// without an acknowledgement leave the rate unchanged.
TEST(StreamAdaptation, AReportClampsWhatItsFieldsCannotHold) {
    StreamCounters counters{{}, {}, 70'000, 66'000, 0};
    BitrateController bitrate(8'000'000);
    const PerSecondOutcome outcome =
        runPerSecondStep(StreamMeter::Window{80'000.0, 1, 0}, counters, bitrate, nullptr, 60, 1, StreamSize{2, 2});
    EXPECT_EQ(outcome.report, (StreamReport{65'535, 65'535, 65'535, 8'000'000}));
}

}  // namespace
}  // namespace amberglade
