/*
 * Drives a StreamPipeline one frame at a time and checks what it sends, drops, reports and logs,
 * with no screen, network or real waiting. A test delivers a picture through the fake capture, the
 * pipeline hands it to an encoder, the gate holds the output until the test releases it, and the
 * outlet records the resulting messages. Because the clock stands still between calls to advance,
 * delays, one-second windows and bit rates come out as exact numbers. Releases have to pair with
 * frames the encoder really took, since the fixture waits for a running total of outputs.
 * Parameterized suites build on the same fixture to cover boundary values, such as 49 and 50 ms or
 * one and two pending messages.
 */
#include "PipelineTestSupport.h"
#include "ReferenceDecoder.h"
#include "TestPattern.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/VirtualClock.h"
#include "amberglade/session/StreamPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

// The frame and the pixel size get the same numbers, so no scaling between the two enters into the
// tests.
DisplayInfo display(std::uint32_t id, std::uint32_t width, std::uint32_t height) {
    DisplayInfo info;
    info.id = id;
    info.name = "Display " + std::to_string(id);
    info.frame = {0, 0, double(width), double(height)};
    info.pixelWidth = width;
    info.pixelHeight = height;
    return info;
}

// Searches for a substring in everything recorded so far, so an EXPECT_FALSE on it speaks for the
// whole test up to that point and not just for the last step.
bool logged(const std::string& text) {
    const std::vector<LogRecord> records = Log::recorded();
    return std::any_of(records.begin(), records.end(),
                       [&](const LogRecord& record) { return record.message.find(text) != std::string::npos; });
}

// The pipeline on a queue of a one-thread runtime whose clock only moves when the test moves it,
// with a capture the test feeds and real encoders whose outputs wait until the test lets them go.
class StreamPipelineTest : public ::testing::Test {
protected:
    // The log checks spell these numbers out, as in "display 11" and "Switched to display 33", so
    // a changed ID has to be changed there too.
    static constexpr std::uint32_t mainID = 11;
    static constexpr std::uint32_t otherID = 22;
    static constexpr std::uint32_t wideID = 33;
    // The sizes match the displays below, so pictures are streamed unscaled. The wide one doubles
    // both sides and keeps the 16:9 shape, which makes a move between them a change of size alone.
    static constexpr StreamSize small{320, 180};
    static constexpr StreamSize wide{640, 360};

    void SetUp() override {
        Log::startRecording();
        // The gate is closed before any pipeline exists; otherwise the first output could slip
        // through before a test has looked at the state in between.
        gate->hold();
    }

    void TearDown() override {
        // The pipeline goes while recording is still on and the fixture is whole, because its
        // handlers reach the fixture through `this`.
        pipeline.reset();
        Log::stopRecording();
    }

    // Without a quality mode this describes a thumbnail stream. The limit of the display is read
    // here, so a test that wants another one for the starting display has to fill `limits` before
    // it calls start.
    StreamPipeline::Setup setup(std::optional<QualityMode> mode, const DisplayInfo& shown) {
        StreamPipeline::Setup setup;
        setup.quality = mode;
        setup.display = shown;
        setup.viewerFrameRate = 120;
        // This agrees with the frameRateLimit callback as long as no entry in `limits` is above
        // the viewer's 120: the callback gives min(120, 60) = 60 for a display without an entry.
        setup.topFrameRate = limitOf(shown.id);
        setup.profile = mode ? StreamProfile::forQuality(*mode, setup.topFrameRate, false) : StreamProfile::thumbnail();
        setup.onStatus = [this](const StreamStatus& status) { statuses.push_back(status); };
        setup.onStop = [this](const std::shared_ptr<StreamPipeline>& stopped, bool atTheMac) {
            // A raw pointer is kept so that the record does not hold the pipeline alive; it serves
            // only for comparing identities.
            stops.emplace_back(stopped.get(), atTheMac);
        };
        setup.onStep = [this](int step) { steps.push_back(step); };
        return setup;
    }

    // No argument means the balanced mode, while an explicit std::nullopt starts a thumbnail
    // stream.
    void start(std::optional<QualityMode> mode = QualityMode::balanced) { start(mode, mainDisplay); }

    // May be called again in one test after the old pipeline is reset. The outlet, capture, gate
    // and encoder recorder are shared, so their records and counts run on from the earlier
    // pipeline.
    void start(std::optional<QualityMode> mode, const DisplayInfo& shown) {
        StreamPipeline::Parts parts;
        parts.outlet = outlet.outlet();
        parts.queue = queue;
        parts.capture = capture.capturer();
        parts.makeEncoder = encoders.factory();
        // The map is consulted at each call, so a display the pipeline moves to later gets its own
        // limit: with 120 entered for it, min(120, 120) gives 120.
        parts.frameRateLimit = [this](int viewerFrameRate, std::uint32_t displayID) {
            return std::min(viewerFrameRate, limitOf(displayID));
        };
        pipeline = StreamPipeline::make(setup(mode, shown), std::move(parts));
        pipeline->start();
    }

    // The frame-rate limit of each display for the Viewer's 120 fps; 60 unless the test says otherwise.
    int limitOf(std::uint32_t displayID) const {
        const auto found = limits.find(displayID);
        return found == limits.end() ? 60 : found->second;
    }

    // The clock's count is taken as nanoseconds; a difference of two values divided by 1e9 is a
    // time in seconds.
    std::uint64_t now() const { return static_cast<std::uint64_t>(clock.now().count()); }
    void advance(std::chrono::milliseconds delta) { clock.advance(delta); }

    // A new picture each time, so that neighbouring frames differ.
    PixelBuffer nextFrame(StreamSize size = small) { return movingPattern(size.width, size.height, frameIndex++); }

    // Without a capture time the frame counts as captured now. Tests pass one to tell apart frames
    // delivered while the clock stands still, or to date a frame before a reconfiguration. They
    // look at submissions right after this call, so they rely on the pipeline having seen the
    // frame when it returns.
    void deliver(const PixelBuffer& frame, std::optional<std::uint64_t> captureTime = std::nullopt) {
        capture.deliver(*queue, frame, captureTime.value_or(now()));
    }

    // Lets the encoder's next output through and returns once the pipeline has dealt with it.
    void finishEncoding() {
        gate->release();
        // The total covers the whole test: the third call waits for the third output. A call with
        // no frame in the encoder would therefore wait for an output that is not coming. A failed
        // assertion leaves only this helper, and the test itself goes on.
        ASSERT_TRUE(gate->waitForOutputs(++outputs));
        // The queue is serial, so when this empty task has run, whatever the output queued before
        // it has run as well.
        queue->sync([] {});
    }

    // A frame captured now, encoded and sent.
    void sendFrame(StreamSize size = small) {
        // Expects an idle encoder. If an earlier frame were still inside, the release would let
        // that one out and this one would stay behind.
        deliver(nextFrame(size));
        finishEncoding();
    }

    // The gate notes one flag for each frame handed to an encoder, so the number of flags is the
    // number of submissions. A frame that the encoder then refuses is counted too.
    std::size_t submissions() const { return gate->forcedKeyframes().size(); }
    std::vector<VideoFrame> frames() const { return outlet.all<VideoFrame>(); }

    // The pipeline's handlers run on its queue; reading what they kept waits for it first.
    std::vector<StreamStatus> seenStatuses() {
        queue->sync([] {});
        return statuses;
    }

    // The runtime keeps the address of the clock, so the clock is declared first and destroyed
    // after it.
    VirtualClock clock;
    Runtime runtime{Runtime::Options{1, &clock}};
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(StreamPipeline::queueLabel, runtime);
    RecordingOutlet outlet;
    FakeCapture capture;
    std::shared_ptr<EncoderGate> gate = std::make_shared<EncoderGate>();
    EncoderRecorder encoders{gate};
    // Holds only the exceptions; a display without an entry has a limit of 60.
    std::map<std::uint32_t, int> limits;
    DisplayInfo mainDisplay = display(mainID, 320, 180);
    DisplayInfo otherDisplay = display(otherID, 320, 180);
    DisplayInfo wideDisplay = display(wideID, 640, 360);

    std::vector<StreamStatus> statuses;
    std::vector<std::pair<StreamPipeline*, bool>> stops;
    std::vector<int> steps;
    // Counts the outputs let through so far and has to stay in step with the gate's own count. A
    // refused frame yields no output and must not be counted here.
    std::size_t outputs = 0;
    int frameIndex = 0;
    // Declared last and so destroyed first, before the queue it runs on and the vectors its
    // handlers write to.
    std::shared_ptr<StreamPipeline> pipeline;
};

// ---- What goes out ----------------------------------------------------------------------------

TEST_F(StreamPipelineTest, TheFirstFrameIsAKeyframeAfterAConfigurationThatDecodesIt) {
    // The viewer's 120 fps and the display's 60 are both above what the balanced mode asks for, so
    // the capture is started at 30.
    start();
    ASSERT_EQ(capture.calls().size(), 1u);
    const FakeCapture::Call started = capture.calls()[0];
    EXPECT_EQ(started.operation, "start");
    EXPECT_EQ(started.displayID, mainID);
    EXPECT_EQ(started.size, small);
    EXPECT_EQ(started.frameRate, 30);
    EXPECT_FALSE(started.fullColor);

    const PixelBuffer picture = nextFrame();
    const std::uint64_t capturedAt = now();
    deliver(picture, capturedAt);
    finishEncoding();

    const std::vector<Message> sent = outlet.messages();
    // The order matters as much as the number: a decoder needs the parameter sets before the first
    // frame that uses them.
    ASSERT_EQ(sent.size(), 2u);
    const auto* configuration = std::get_if<StreamConfiguration>(&sent[0]);
    const auto* frame = std::get_if<VideoFrame>(&sent[1]);
    ASSERT_TRUE(configuration && frame);
    EXPECT_EQ(configuration->displayID, mainID);
    EXPECT_EQ(configuration->kind, StreamKind::primary);
    EXPECT_EQ(configuration->codec, StreamConfiguration::Codec::h264);
    EXPECT_EQ(configuration->width, 320u);
    EXPECT_EQ(configuration->height, 180u);
    EXPECT_EQ(configuration->parameterSets.size(), 2u);  // SPS, PPS
    EXPECT_EQ(frame->displayID, mainID);
    EXPECT_EQ(frame->kind, StreamKind::primary);
    EXPECT_EQ(frame->sequence, 1u);
    EXPECT_EQ(frame->captureTime, capturedAt);
    EXPECT_TRUE(frame->isKeyframe);
    EXPECT_EQ(gate->forcedKeyframes(), std::vector<bool>{true});

    // What a Viewer's decoder makes of the two messages alone.
    ReferenceDecoder decoder(false);
    const std::vector<DecodedPicture> pictures = decoder.decode(annexB(configuration->parameterSets, frame->data));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 320);
    EXPECT_EQ(pictures[0].height, 180);
    // The encoder is lossy, so the picture is compared by its signal-to-noise ratio in decibels
    // and not byte by byte.
    EXPECT_GE(psnr(pictures[0].bgra, picture), 30.0);

    EXPECT_TRUE(logged("Streaming display 11 at 320×180, 30 fps"));
    EXPECT_TRUE(logged("First frame of display 11 after"));
}

TEST_F(StreamPipelineTest, AKeyframeRequestMakesTheNextFrameAKeyframeWithItsOwnConfiguration) {
    start();
    sendFrame();
    sendFrame();
    pipeline->requestKeyframe();
    sendFrame();

    EXPECT_EQ(gate->forcedKeyframes(), (std::vector<bool>{true, false, true}));
    const std::vector<Message> sent = outlet.messages();
    // In order: configuration, frame 1, frame 2, configuration, frame 3. The second configuration
    // takes no sequence number, which is why the requested keyframe is number 3.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<StreamConfiguration>(sent[0]));
    EXPECT_FALSE(std::get<VideoFrame>(sent[2]).isKeyframe);
    ASSERT_TRUE(std::holds_alternative<StreamConfiguration>(sent[3]));
    const auto& requested = std::get<VideoFrame>(sent[4]);
    EXPECT_TRUE(requested.isKeyframe);
    EXPECT_EQ(requested.sequence, 3u);

    // A Viewer that joins at the requested keyframe decodes it without anything sent before.
    ReferenceDecoder decoder(false);
    EXPECT_EQ(decoder.decode(annexB(std::get<StreamConfiguration>(sent[3]).parameterSets, requested.data)).size(), 1u);
    EXPECT_EQ(decoder.errors(), 0);
}

TEST_F(StreamPipelineTest, AThumbnailCarriesItsKindAndSendsNoReportOrStatus) {
    start(std::nullopt);
    sendFrame();
    // Longer than the one second after which a primary stream reports, so the missing reports and
    // statuses are not just a matter of too little time.
    advance(1500ms);
    sendFrame();
    advance(1500ms);
    sendFrame();

    const std::vector<VideoFrame> sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    for (const VideoFrame& frame : sent) EXPECT_EQ(frame.kind, StreamKind::thumbnail);
    EXPECT_EQ(outlet.all<StreamConfiguration>().at(0).kind, StreamKind::thumbnail);
    EXPECT_TRUE(outlet.all<StreamReport>().empty());
    EXPECT_TRUE(seenStatuses().empty());
    EXPECT_FALSE(logged("Streaming display"));
    EXPECT_FALSE(logged("First frame"));
}

// ---- Drop rules -------------------------------------------------------------------------------

TEST_F(StreamPipelineTest, WhileEncodingOnlyTheNewestFrameWaitsAndTheOneItReplacesCountsAsADrop) {
    start();
    deliver(nextFrame());  // into the encoder
    deliver(nextFrame());  // waits
    // The clock stands still, so the three frames would share one capture time. One nanosecond
    // more marks the frame that should come out second.
    const std::uint64_t newest = now() + 1;
    deliver(nextFrame(), newest);  // replaces the waiting one
    EXPECT_EQ(submissions(), 1u);

    finishEncoding();  // the first goes out and the newest goes in
    EXPECT_EQ(submissions(), 2u);
    finishEncoding();

    const std::vector<VideoFrame> sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].captureTime, newest);

    // Brings the next frame a full second after the first, which closes the window and makes the
    // drop counters visible in a report.
    advance(1000ms);
    sendFrame();
    const std::vector<StreamReport> reports = outlet.all<StreamReport>();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].droppedWhileEncoding, 1u);
    EXPECT_EQ(reports[0].droppedForNetwork, 0u);
}

// The capture grabs the next frame while the encoder works on the last, so a frame costs the
// longer of grab and encode rather than both; but only one grabbed frame ever waits, so no grab is
// thrown away for a busy encoder.
TEST_F(StreamPipelineTest, TheNextGrabIsAskedWhenTheEncoderTakesAFrameAndAtMostOneGrabbedFrameWaits) {
    start();
    deliver(nextFrame());
    EXPECT_EQ(submissions(), 1u);
    EXPECT_EQ(capture.readiness(), 1u) << "asked as the encoder took the frame, not once it is done";

    deliver(nextFrame());  // grabbed while the first is encoded: it waits
    EXPECT_EQ(capture.readiness(), 1u) << "a second grab would only replace the waiting frame";

    finishEncoding();  // the waiting frame goes in
    EXPECT_EQ(submissions(), 2u);
    EXPECT_EQ(capture.readiness(), 2u) << "asked as the encoder took the waiting frame";

    finishEncoding();  // nothing waits, and the capture was asked already
    EXPECT_EQ(capture.readiness(), 2u) << "one grab asked for at a time";
    deliver(nextFrame());  // grabbed while the encoder was free: straight in
    EXPECT_EQ(submissions(), 3u);
    EXPECT_EQ(capture.readiness(), 3u);
    finishEncoding();
    EXPECT_EQ(frames().size(), 3u);
    // Three frames went into the encoder and three grabs were asked for; the last output adds
    // none.
    EXPECT_EQ(capture.readiness(), 3u);
}

// What becomes of one frame, and the capture is asked for the next at once, whether the frame went
// into the encoder or nowhere; the encoder's output then asks for nothing more.
struct ReadinessCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::int64_t pending;  // messages waiting on the stream
    // The fixture's stream is small, and such a frame is delivered at the wide size.
    bool ofAnotherSize;
    bool refused;  // by the encoder
    // True for a refused frame as well, because it did reach the encoder.
    bool submitted;
    bool sent;
};

// GoogleTest finds this overload through the namespace of the type, so it has to stay beside the
// struct. It makes a failure show the name of the case in place of raw bytes.
void PrintTo(const ReadinessCase& c, std::ostream* out) { *out << c.name; }

class Readiness : public StreamPipelineTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(Readiness, TheCaptureIsAskedForTheNextFrameOnceForEachFrame) {
    const ReadinessCase& c = GetParam();
    start();
    outlet.setPending(StreamKind::primary, c.pending);
    // The refusal applies to the next submission, so it has to be set before the frame is
    // delivered.
    if (c.refused) gate->refuseNext(VideoEncoderError::Code::wrongFrameSize);
    deliver(nextFrame(c.ofAnotherSize ? wide : small));
    queue->sync([] {});  // a refused frame ends through the queue
    EXPECT_EQ(submissions(), c.submitted ? 1u : 0u);
    EXPECT_EQ(capture.readiness(), 1u);
    // Nothing comes out of the encoder in these cases, so finishEncoding would wait in vain.
    if (!c.sent) return;

    finishEncoding();
    EXPECT_EQ(capture.readiness(), 1u);
    EXPECT_EQ(frames().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Frames, Readiness,
                         ::testing::Values(ReadinessCase{"Encoded", 0, false, false, true, true},
                                           ReadinessCase{"DroppedForNetwork", 2, false, false, false, false},
                                           ReadinessCase{"OfAnotherSize", 0, true, false, false, false},
                                           ReadinessCase{"RefusedByTheEncoder", 0, false, true, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

struct PendingCase {
    std::int64_t pending;
    bool encoded;
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.pending << " pending"; }

class PendingRule : public StreamPipelineTest, public ::testing::WithParamInterface<PendingCase> {};

// Both kinds of stream run through the same fixture one after the other. The limit lies between
// one and two: with one message pending the frame is still encoded, with two it is dropped.
TEST_P(PendingRule, AFrameIsDroppedWhileMoreThanOneMessageWaitsOnItsStream) {
    for (const std::optional<QualityMode> mode : {std::optional(QualityMode::balanced), std::optional<QualityMode>()}) {
        SCOPED_TRACE(mode ? "primary" : "thumbnail");
        start(mode);
        const StreamKind kind = mode ? StreamKind::primary : StreamKind::thumbnail;
        const StreamKind otherKind = mode ? StreamKind::thumbnail : StreamKind::primary;
        outlet.setPending(kind, GetParam().pending);
        outlet.setPending(otherKind, 7);  // another stream's back-up does not count
        // The gate's record goes on from the primary to the thumbnail pipeline, so only the
        // difference says what became of this frame.
        const std::size_t before = submissions();
        deliver(nextFrame());
        EXPECT_EQ(submissions() - before, GetParam().encoded ? 1u : 0u);
        if (GetParam().encoded) finishEncoding();
        // The outlet outlives this pipeline; counts left here would spill over into the second
        // round.
        outlet.setPending(kind, 0);
        outlet.setPending(otherKind, 0);
        pipeline.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, PendingRule,
                         ::testing::Values(PendingCase{0, true}, PendingCase{1, true}, PendingCase{2, false},
                                           PendingCase{40, false}),
                         [](const auto& test) { return "Pending" + std::to_string(test.param.pending); });

TEST_F(StreamPipelineTest, UnacknowledgedFramesHoldThePrimaryStreamBack) {
    // The automatic mode on a 60 Hz display streams at 60 fps: six frames may wait for acknowledgement.
    start(QualityMode::automatic);
    // The sixth frame still goes in, because only five are unacknowledged when it arrives. The
    // seventh, delivered next, meets six and is dropped.
    for (int i = 0; i < 6; ++i) sendFrame();
    deliver(nextFrame());
    EXPECT_EQ(submissions(), 6u);

    // Acknowledging number 6 clears all six at once, since an acknowledgement also covers the
    // frames before it.
    pipeline->acknowledge(6);
    sendFrame();
    EXPECT_EQ(submissions(), 7u);
    // The dropped frame took no number, so a viewer sees no gap in the sequence.
    EXPECT_EQ(frames().back().sequence, 7u);
}

TEST_F(StreamPipelineTest, ThumbnailsIgnoreAcknowledgements) {
    start(std::nullopt);
    // More than the six unacknowledged frames at which the primary stream above holds back.
    for (int i = 0; i < 10; ++i) sendFrame();
    EXPECT_EQ(frames().size(), 10u);
}

TEST_F(StreamPipelineTest, FramesOfAnotherSizeAreIgnoredWithoutCounting) {
    start();
    sendFrame();
    deliver(nextFrame(wide));
    // The same width and only two rows more: the height has to match too.
    deliver(nextFrame({320, 182}));
    EXPECT_EQ(submissions(), 1u);

    advance(1000ms);
    sendFrame();
    const StreamReport report = outlet.all<StreamReport>().at(0);
    EXPECT_EQ(report.droppedForNetwork + report.droppedWhileEncoding, 0);
    EXPECT_EQ(seenStatuses().at(0).droppedFrames, 0);
}

// ---- Once a second ----------------------------------------------------------------------------

TEST_F(StreamPipelineTest, TheFrameThatClosesAWindowBringsTheReportAndTheStatus) {
    start();
    // The clock does not move between here and the first frame, so this is also the moment the
    // window opens.
    const std::uint64_t opened = now();
    sendFrame();  // opens the window
    // Two pending messages drop the next frame and also become the peak that the log line gives as
    // "up to 2 messages pending".
    outlet.setPending(StreamKind::primary, 2);
    deliver(nextFrame());  // dropped for the network
    outlet.setPending(StreamKind::primary, 0);
    advance(40ms);
    pipeline->acknowledge(1);  // 40 ms after it left
    deliver(nextFrame());      // into the encoder
    deliver(nextFrame());      // waits
    deliver(nextFrame());      // replaces it: dropped while encoding
    finishEncoding();
    finishEncoding();
    advance(1210ms);
    sendFrame();  // 1.25 s after the window opened: closes it

    const std::vector<Message> sent = outlet.messages();
    // The report follows the frame that closed the window, so that frame is the last but one
    // message and is counted in the report.
    ASSERT_TRUE(std::holds_alternative<StreamReport>(sent.back()));
    const auto closing = std::get<VideoFrame>(sent[sent.size() - 2]);
    EXPECT_EQ(closing.sequence, 4u);

    std::size_t bytes = 0;
    for (const VideoFrame& frame : frames()) bytes += frame.data.size();
    const double elapsed = double(now() - opened) / 1e9;
    // 40 ms and 1210 ms make 1.25 s. The rates below rest on this, so the test ends here if it is
    // wrong.
    ASSERT_DOUBLE_EQ(elapsed, 1.25);

    const StreamReport report = std::get<StreamReport>(sent.back());
    // This is a rate and not a count: 4 / 1.25 = 3.2, given as the whole number 3. The status
    // below keeps the 3.2.
    EXPECT_EQ(report.framesSent, 3u);  // 4 frames in 1.25 s
    EXPECT_EQ(report.droppedForNetwork, 1u);
    EXPECT_EQ(report.droppedWhileEncoding, 1u);
    // The rate the controller has set, not the one measured; the measured rate is in the status,
    // worked out from the bytes sent.
    EXPECT_EQ(report.bitRate, 5'000'000u);

    const std::vector<StreamStatus> seen = seenStatuses();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].displayID, mainID);
    EXPECT_EQ(seen[0].width, 320);
    EXPECT_EQ(seen[0].height, 180);
    EXPECT_DOUBLE_EQ(seen[0].framesPerSecond, 4 / 1.25);
    EXPECT_DOUBLE_EQ(seen[0].megabitsPerSecond, double(bytes) * 8 / 1.25 / 1e6);
    // One drop for the network and one while encoding, added up.
    EXPECT_EQ(seen[0].droppedFrames, 2);

    EXPECT_TRUE(
        logged("acknowledged after 40 ms; dropped 1 for the network and 1 while encoding; up to 2 "
               "messages pending"));

    // The counters start again with the next window.
    advance(1000ms);
    pipeline->acknowledge(4);
    sendFrame();
    const StreamReport next = outlet.all<StreamReport>().at(1);
    EXPECT_EQ(next.droppedForNetwork + next.droppedWhileEncoding, 0);
    EXPECT_TRUE(logged("dropped 0 for the network and 0 while encoding; up to 0 messages pending"));
}

TEST_F(StreamPipelineTest, AnAcknowledgementMeasuresItsOwnFrameAndClearsItAndEveryEarlierOne) {
    // The automatic mode lets six frames go unacknowledged, so the three sent here are not held
    // back. They leave at 0, 10 and 20 ms.
    start(QualityMode::automatic);
    sendFrame();  // 1, opens the window
    advance(10ms);
    sendFrame();  // 2
    advance(10ms);
    sendFrame();  // 3
    advance(10ms);
    pipeline->acknowledge(2);  // 20 ms after frame 2 left; clears 1 and 2
    pipeline->acknowledge(1);  // already cleared: no delay
    advance(70ms);
    pipeline->acknowledge(2);  // again: no delay either
    advance(100ms);
    pipeline->acknowledge(3);  // 180 ms
    advance(800ms);
    // The clock is at 200 + 800 = 1000 ms since frame 1, so this frame closes the window and the
    // delays collected in it are logged.
    sendFrame();

    // The upper middle of 20 and 180; a repeated acknowledgement counted again would make it 90.
    EXPECT_TRUE(logged("acknowledged after 180 ms"));
}

struct CongestionCase {
    const char* name;
    // The time from a frame's leaving to its acknowledgement. 50 ms already counts as slow and 49
    // ms does not.
    std::chrono::milliseconds acknowledgedAfter;
    // One value for each of the four windows. The slow case stays at 5,000,000 for two windows,
    // then goes to two thirds, 3,333,333, and to two thirds of that, 2,222,222.
    std::vector<std::uint32_t> reportedBitRates;
};

void PrintTo(const CongestionCase& c, std::ostream* out) { *out << c.name; }

class Congestion : public StreamPipelineTest, public ::testing::WithParamInterface<CongestionCase> {};

TEST_P(Congestion, SlowAcknowledgementsWithNetworkDropsCutTheBitRateOnTheThirdSecond) {
    start();
    sendFrame();
    // Each round makes one full window: a network drop, one acknowledgement, and a frame that
    // closes the window and opens the way to the next.
    for (int second = 0; second < 4; ++second) {
        outlet.setPending(StreamKind::primary, 2);
        deliver(nextFrame());
        outlet.setPending(StreamKind::primary, 0);
        advance(GetParam().acknowledgedAfter);
        // No time has passed since the last frame left at the end of the previous round, so its
        // measured delay is exactly acknowledgedAfter.
        pipeline->acknowledge(frames().back().sequence);
        // Fills the round up to 1000 ms whatever the delay was, so both cases close their windows
        // at the same times.
        advance(1000ms - GetParam().acknowledgedAfter);
        sendFrame();
    }

    std::vector<std::uint32_t> reported;
    for (const StreamReport& report : outlet.all<StreamReport>()) reported.push_back(report.bitRate);
    EXPECT_EQ(reported, GetParam().reportedBitRates);
    EXPECT_EQ(pipeline->state().bitrateController.bitRate, int(GetParam().reportedBitRates.back()));
}

INSTANTIATE_TEST_SUITE_P(Delays, Congestion,
                         ::testing::Values(CongestionCase{"Slow", 50ms, {5'000'000, 5'000'000, 3'333'333, 2'222'222}},
                                           CongestionCase{"Quick", 49ms, {5'000'000, 5'000'000, 5'000'000, 5'000'000}}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Reconfiguration --------------------------------------------------------------------------

TEST_F(StreamPipelineTest, TheSameQualityModeAgainKeepsTheEncoderAndStartsWithAKeyframe) {
    start();
    sendFrame();
    sendFrame();
    pipeline->acknowledge(2);
    pipeline->setQuality(QualityMode::balanced);

    EXPECT_EQ(encoders.made().size(), 1u);
    // Even with nothing changed the capture is told to switch again, to the same display and size;
    // only the encoder is spared.
    ASSERT_EQ(capture.calls().size(), 2u);
    EXPECT_EQ(capture.calls()[1].operation, "switchDisplay");
    EXPECT_EQ(capture.calls()[1].size, small);
    sendFrame();

    EXPECT_EQ(gate->forcedKeyframes(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(outlet.all<StreamConfiguration>().size(), 2u);
    EXPECT_EQ(frames().back().sequence, 3u);  // numbers go on across reconfigurations
    EXPECT_TRUE(logged("Quality mode balanced"));
}

TEST_F(StreamPipelineTest, AMoveToAnotherSizeIgnoresEveryFrameUntilItsCommitAndCountsNone) {
    start();
    sendFrame();  // opens the window

    // Frames that the capture hands over while the pipeline is being reconfigured.
    capture.whileSwitching([&] {
        deliver(nextFrame(wide));
        deliver(nextFrame(small));
    });
    const std::uint64_t beforeCommit = now();
    // Puts the commit strictly after the time just noted; with equal times, the late frame below
    // would not be older than the commit.
    advance(1ms);
    pipeline->switchTo(wideDisplay);
    // The callback refers to locals of this test, so it is taken out as soon as the switch is
    // over.
    capture.whileSwitching({});
    EXPECT_EQ(submissions(), 1u);

    // The same profile at a new size: a new encoder at the controller's bit rate.
    const std::vector<VideoEncoder::Settings> made = encoders.made();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].size, wide);
    EXPECT_EQ(made[1].frameRate, 30);
    EXPECT_EQ(made[1].bitRate, 5'000'000);
    const FakeCapture::Call moved = capture.calls().back();
    EXPECT_EQ(moved.operation, "switchDisplay");
    EXPECT_EQ(moved.displayID, wideID);
    EXPECT_EQ(moved.size, wide);

    // This frame has the right size, so only its capture time can rule it out. The next one is
    // captured now and fails on its size.
    deliver(nextFrame(wide), beforeCommit);  // captured before the commit
    deliver(nextFrame(small));               // the old size
    EXPECT_EQ(submissions(), 1u);

    advance(1000ms);
    sendFrame(wide);
    const std::vector<StreamConfiguration> configurations = outlet.all<StreamConfiguration>();
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[1].displayID, wideID);
    EXPECT_EQ(configurations[1].width, 640u);
    EXPECT_EQ(configurations[1].height, 360u);
    EXPECT_TRUE(frames().back().isKeyframe);
    EXPECT_EQ(frames().back().displayID, wideID);

    ReferenceDecoder decoder(false);
    const auto pictures = decoder.decode(annexB(configurations[1].parameterSets, frames().back().data));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 640);

    // The window was opened before the move, so the report would show any of the ignored frames
    // that had been counted as a drop.
    const StreamReport report = outlet.all<StreamReport>().at(0);
    EXPECT_EQ(report.droppedForNetwork + report.droppedWhileEncoding, 0);
    EXPECT_TRUE(logged("Encoding 640×360 at 30 fps"));
    EXPECT_TRUE(logged("Switched to display 33"));
}

TEST_F(StreamPipelineTest, AFrameEncodedForADisplayThePipelineLeftIsNotSent) {
    start();
    sendFrame();
    deliver(nextFrame());  // still in the encoder when the pipeline moves
    pipeline->switchTo(otherDisplay);
    EXPECT_EQ(encoders.made().size(), 1u);  // same size and profile: the encoder stays
    // The output does leave the encoder, which frees it for the next frame, but the picture
    // belongs to the old display and is discarded.
    finishEncoding();
    EXPECT_EQ(frames().size(), 1u);

    sendFrame();
    const std::vector<VideoFrame> sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].displayID, otherID);
    EXPECT_TRUE(sent[1].isKeyframe);
    // The discarded frame took no number, so the new display goes on at 2.
    EXPECT_EQ(sent[1].sequence, 2u);
    EXPECT_EQ(outlet.all<StreamConfiguration>().back().displayID, otherID);
}

struct MoveCase {
    const char* name;
    int otherLimit;
    // A step applied before the move, to see whether the move keeps the lower rung.
    std::optional<int> stepFirst;
    StreamProfile expected;
    // The index of the last rung: 3 on the ladder for 120 fps, 2 on the one for 60.
    int expectedLowest;
    // Includes the encoder from the start. In SameLimitAfterAStep the second comes from the step,
    // and the move itself makes none.
    std::size_t encodersMade;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class DisplayMove : public StreamPipelineTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(DisplayMove, TheAutomaticProfileFollowsTheFrameRateLimitOfTheNewDisplay) {
    // Entered before the start, though the pipeline needs it only when it moves to the other
    // display.
    limits[otherID] = GetParam().otherLimit;
    start(QualityMode::automatic);
    if (GetParam().stepFirst) pipeline->applyStep(*GetParam().stepFirst);
    pipeline->switchTo(otherDisplay);

    const StreamPipeline::State state = pipeline->state();
    EXPECT_EQ(state.profile, GetParam().expected);
    EXPECT_EQ(state.topFrameRate, GetParam().otherLimit);
    EXPECT_EQ(state.ladder.lowest, GetParam().expectedLowest);
    // Also 0 after a step and a move, where the profile is that of rung 1; the profile, not this
    // field, tells which rung is being streamed.
    EXPECT_EQ(state.ladder.step, 0);
    EXPECT_EQ(state.bitrateController.ceiling, GetParam().expected.bitRate);
    EXPECT_EQ(encoders.made().size(), GetParam().encodersMade);
    EXPECT_EQ(capture.calls().back().frameRate, GetParam().expected.frameRate);
}

INSTANTIATE_TEST_SUITE_P(Limits, DisplayMove,
                         ::testing::Values(
                             // Another limit: the ladder starts again from the top rung for that limit.
                             MoveCase{"FasterDisplay", 120, std::nullopt, AutoLadder::rungs(120)[0], 3, 2},
                             // The same limit keeps the profile, and with it the rung and the encoder.
                             MoveCase{"SameLimit", 60, std::nullopt, AutoLadder::rungs(60)[0], 2, 1},
                             MoveCase{"SameLimitAfterAStep", 60, 1, AutoLadder::rungs(60)[1], 2, 2}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(StreamPipelineTest, AStepIsTakenInTheAutomaticModeOnlyAndClampedToTheLadder) {
    start(QualityMode::balanced);
    pipeline->applyStep(2);
    // The one call and the one encoder both come from the start, so the step in the balanced mode
    // touched neither.
    EXPECT_EQ(capture.calls().size(), 1u);
    EXPECT_EQ(encoders.made().size(), 1u);
    pipeline.reset();

    start(QualityMode::automatic);
    // Far beyond the end of the ladder, whose last index is 2 at 60 fps, so the last rung is
    // taken.
    pipeline->applyStep(9);
    EXPECT_EQ(pipeline->state().profile, AutoLadder::rungs(60).back());
    const VideoEncoder::Settings made = encoders.made().back();
    EXPECT_EQ(made.frameRate, 30);
    EXPECT_EQ(made.bitRate, 2'000'000);
}

TEST_F(StreamPipelineTest, ANewQualityModeTakesItsProfileWithAFreshController) {
    start(QualityMode::automatic);
    pipeline->setQuality(QualityMode::lowLatency);

    const StreamPipeline::State state = pipeline->state();
    EXPECT_EQ(state.profile, StreamProfile::forQuality(QualityMode::lowLatency, 60, false));
    EXPECT_EQ(state.quality, QualityMode::lowLatency);
    // The controller begins at the full rate of the new profile, and its floor of 1,200,000 is
    // three tenths of that.
    EXPECT_EQ(state.bitrateController.bitRate, 4'000'000);
    EXPECT_EQ(state.bitrateController.floor, 1'200'000);
    // 60 fps in both: the encoder stays and only its bit rate changes.
    EXPECT_EQ(encoders.made().size(), 1u);
    EXPECT_TRUE(logged("Quality mode lowLatency"));
}

struct FailureCase {
    const char* name;
    // True makes the new encoder fail, false the capture's switch.
    bool encoderFails;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedReconfiguration : public StreamPipelineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedReconfiguration, ThePipelineGoesOnStreamingWhatItStreamed) {
    start();
    sendFrame();
    if (GetParam().encoderFails) {
        // Set after the start, so it meets the encoder for the new mode. The change from 30 to 60
        // fps is what makes a new encoder necessary at all.
        encoders.failNext();
        EXPECT_THROW(pipeline->setQuality(QualityMode::lowLatency), VideoEncoderError);
    } else {
        capture.failSwitches(
            std::make_exception_ptr(ScreenCapturer::CaptureError(ScreenCapturer::CaptureError::Kind::displayNotFound)));
        EXPECT_THROW(pipeline->switchTo(wideDisplay), ScreenCapturer::CaptureError);
    }
    // The exception reaches the caller, and the display, size and profile must still be the old
    // ones: a new setup takes effect as a whole or not at all.
    const StreamPipeline::State state = pipeline->state();
    EXPECT_EQ(state.display.id, mainID);
    EXPECT_EQ(state.size, small);
    EXPECT_EQ(state.profile, StreamProfile::forQuality(QualityMode::balanced, 60, false));

    sendFrame();
    const std::vector<VideoFrame> sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    // The old encoder carries on its sequence, so the viewer can decode this frame from the ones
    // before and needs neither a keyframe nor a configuration.
    EXPECT_FALSE(sent[1].isKeyframe);
    EXPECT_EQ(sent[1].displayID, mainID);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedReconfiguration,
                         ::testing::Values(FailureCase{"Encoder", true}, FailureCase{"Capture", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Failures and lifetime --------------------------------------------------------------------

TEST_F(StreamPipelineTest, AFrameTheEncoderRefusesFreesItAndTheKeyframeIsAskedForAgain) {
    start();
    gate->refuseNext(VideoEncoderError::Code::wrongFrameSize);
    deliver(nextFrame());
    // The refusal comes back as a task on the queue; without waiting for it, the next frame could
    // find the encoder still marked as busy.
    queue->sync([] {});
    EXPECT_TRUE(outlet.messages().empty());
    EXPECT_TRUE(logged("Encoding a frame failed: The frame is not of the encoder's size"));

    sendFrame();
    // The first demand for a keyframe was not met, so it stays in force for the next frame.
    // Without it the stream would begin with a frame that nothing can decode.
    EXPECT_EQ(gate->forcedKeyframes(), (std::vector<bool>{true, true}));
    ASSERT_EQ(outlet.messages().size(), 2u);
    EXPECT_TRUE(std::holds_alternative<StreamConfiguration>(outlet.messages()[0]));
    EXPECT_EQ(frames().at(0).sequence, 1u);
}

struct StopCase {
    const char* name;
    // Passed on unchanged as the second argument of the stop handler; it also selects the wording
    // of the log line.
    bool byUser;
    const char* line;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class CaptureStop : public StreamPipelineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CaptureStop, IsLoggedAndHandedToTheOwner) {
    start();
    capture.stop(
        *queue,
        std::make_exception_ptr(ScreenCapturer::CaptureError(ScreenCapturer::CaptureError::Kind::displayNotFound)),
        GetParam().byUser);
    ASSERT_EQ(stops.size(), 1u);
    // The pipeline is still held here, so the address kept by the handler can be compared with it.
    EXPECT_EQ(stops[0].first, pipeline.get());
    EXPECT_EQ(stops[0].second, GetParam().byUser);
    EXPECT_TRUE(logged(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CaptureStop,
    ::testing::Values(StopCase{"BySystem", false, "Capture stopped: The display to capture was not found"},
                      StopCase{"AtTheMac", true,
                               "Capture stopped at this computer: The display to capture was not found"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(StreamPipelineTest, APipelineReleasedWhileAFrameIsInTheEncoderSendsNothingMore) {
    start();
    deliver(nextFrame());
    const std::weak_ptr<StreamPipeline> weak = pipeline;
    pipeline.reset();  // ends the encoder too, whose last output then finds nobody
    // The fixture held the last strong reference: neither the frame in the encoder nor the
    // callbacks may keep the pipeline alive.
    EXPECT_TRUE(weak.expired());
    // Lets anything still on the queue run first, so that a message sent late would be seen by the
    // check below.
    queue->sync([] {});
    EXPECT_TRUE(outlet.messages().empty());
}

}  // namespace
}  // namespace amberglade::testing
