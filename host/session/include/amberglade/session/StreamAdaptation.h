#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "amberglade/core/Clock.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/video/StreamSize.h"

// The rules by which a stream chooses and adapts what it sends: the profiles, the automatic
// ladder, the bit-rate controller, the fitting of a display into a profile and the one-second
// meter. Every value is a constant of the program; none comes from a setting.
namespace amberglade::session {

// What one stream sends. The stream pipeline calls it `StreamPipeline::Profile`.
struct StreamProfile {
    static constexpr Duration defaultKeyframeInterval = std::chrono::seconds(30);

    StreamKind kind = StreamKind::primary;
    int maxWidth = 0;   // pixels
    int maxHeight = 0;  // pixels
    int frameRate = 0;  // frames per second
    int bitRate = 0;    // bits per second
    Duration keyframeInterval = defaultKeyframeInterval;
    bool fullColor = false;

    // The profile of a quality mode for a display's frame-rate limit. `decodesFullColor` counts in
    // the `quality` mode only; the automatic mode starts at the top rung of the ladder.
    static StreamProfile forQuality(QualityMode mode, int frameRateLimit, bool decodesFullColor);
    static StreamProfile thumbnail();

    bool operator==(const StreamProfile&) const = default;
};

// The automatic mode's ladder of profiles: one rung down after five congested seconds in a row
// at the bit-rate floor, one rung up after thirty clean seconds in a row.
struct AutoLadder {
    int lowest = 0;            // index of the last rung
    int step = 0;              // index of the current rung, 0 being the top
    int congestedAtFloor = 0;  // consecutive congested seconds at the bit-rate floor
    int cleanSeconds = 0;      // consecutive uncongested seconds

    // A ladder at the top of `rungs`, with its counters at zero.
    explicit AutoLadder(const std::vector<StreamProfile>& rungs);

    // From the top rung down: four when the top frame rate is 61 or more, three otherwise.
    static std::vector<StreamProfile> rungs(int topFrameRate);
    // The rung for a step, clamped to the rungs of `topFrameRate`.
    static StreamProfile rung(int topFrameRate, int step);

    // Called once per closed window with the bit-rate controller's verdict; the new step when the ladder moved.
    std::optional<int> update(bool congested, bool atFloor);

    bool operator==(const AutoLadder&) const = default;
};

// Follows congestion: cuts the bit rate to two thirds from the third congested second in a row,
// raises it by a tenth of the ceiling on every other clean second from the fifth on.
struct BitrateController {
    static constexpr std::uint64_t congestedAckDelay = 50'000'000;  // ns

    int ceiling = 0;  // bit/s
    int floor = 0;    // bit/s
    int bitRate = 0;  // the current target, bit/s
    bool isCongested = false;
    int congestedSeconds = 0;
    int cleanSeconds = 0;

    // A controller at the profile's bit rate.
    explicit BitrateController(int profileBitRate);

    // Called once per closed window; the new bit rate when it changed.
    std::optional<int> update(int dropsForNetwork, std::uint64_t ackDelay, bool noAcks);

    bool operator==(const BitrateController&) const = default;
};

// Counts what the primary stream sends in windows of at least one second. There is no timer: a
// window closes on the first frame sent 1.0 s or more after it opened, and counts that frame.
struct StreamMeter {
    struct Window {
        double framesPerSecond = 0;
        double megabitsPerSecond = 0;
        int droppedFrames = 0;

        bool operator==(const Window&) const = default;
    };

    int droppedFrames = 0;                     // frames dropped in the current window
    std::optional<std::uint64_t> windowStart;  // uptime ns; absent before the first frame
    int frames = 0;
    std::int64_t bytes = 0;

    // `bytes` of one sent frame at uptime `now` (ns); the window's figures when this frame closed it.
    std::optional<Window> record(std::int64_t frameBytes, std::uint64_t now);
};

// What the primary stream tells its owner once a second.
struct StreamStatus {
    std::uint32_t displayID = 0;
    int width = 0;
    int height = 0;
    double framesPerSecond = 0;
    double megabitsPerSecond = 0;
    int droppedFrames = 0;

    bool operator==(const StreamStatus&) const = default;
};

// The even size at which a display is captured and encoded for a profile: never scaled up, the
// aspect ratio kept within the rounding, both sides at least 2.
StreamSize streamSizeFitting(const DisplayInfo& display, const StreamProfile& profile);

// The most frames per second worth sending of a display: the Viewer's maximum, capped by the
// display's refresh rate and 120; by 60 when the refresh rate is unknown or 0.
int frameRateLimit(int viewerFrameRate, std::uint32_t displayID);
int frameRateLimitForRefreshRate(int viewerFrameRate, std::optional<double> refreshRate);

// What the primary stream gathered since its last per-second step.
struct StreamCounters {
    std::vector<std::uint64_t> acknowledgementTimes;  // acknowledgement delays, ns
    std::vector<std::uint64_t> encodeTimes;           // encoding durations, ns
    int dropsForNetwork = 0;
    int dropsWhileEncoding = 0;
    int mostPending = 0;  // the most messages seen pending on the stream
};

// What the stream does after a window closed, in this order: give the encoder the new bit rate,
// hand the new rung to its owner, send the report, hand over the status.
struct PerSecondOutcome {
    std::optional<int> bitRate;
    std::optional<int> step;
    StreamReport report;
    StreamStatus status;
};

// The per-second step for a closed window: logs the window's statistics, updates the bit-rate
// controller and, in the automatic mode only (`ladder` present), the ladder, and empties `counters`.
PerSecondOutcome runPerSecondStep(const StreamMeter::Window& window, StreamCounters& counters,
                                  BitrateController& bitrate, AutoLadder* ladder, int topFrameRate,
                                  std::uint32_t displayID, StreamSize size);

}  // namespace amberglade::session
