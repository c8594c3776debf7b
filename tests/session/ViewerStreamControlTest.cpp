#include "Gate.h"
#include "HostServerFixture.h"
#include "PipelineTestSupport.h"
#include "TestPattern.h"

#include "amberglade/core/BlockingWorker.h"
#include "amberglade/core/Log.h"
#include "amberglade/session/ViewerStreamControl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;
using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;

// Every pipeline the session asks for, each with a capture of its own that the test drives and
// real encoders behind a gate.
class PipelineWorkshop {
public:
    struct Made {
        StreamPipeline::Setup setup;
        std::shared_ptr<FakeCapture> capture;
        std::shared_ptr<SerialQueue> queue;
        std::weak_ptr<StreamPipeline> pipeline;

        std::vector<std::string> operations() const {
            std::vector<std::string> names;
            for (const auto& call : capture->calls()) names.push_back(call.operation);
            return names;
        }
    };

    explicit PipelineWorkshop(Runtime& runtime) : runtime_(runtime) {}

    ViewerStreamControl::PipelineMaker maker(std::shared_ptr<MessageSession> connection) {
        return [this, connection](StreamPipeline::Setup setup) {
            std::function<void()> whileMaking;
            {
                const std::lock_guard lock(mutex_);
                whileMaking = whileMaking_;
            }
            if (whileMaking) whileMaking();
            auto capture = std::make_shared<FakeCapture>();
            {
                const std::lock_guard lock(mutex_);
                if (failingStarts_) capture->failStarts(failingStarts_);
                if (whileStarting_) capture->whileStarting(whileStarting_);
            }
            StreamPipeline::Parts parts;
            parts.outlet = connection;
            parts.queue = std::make_shared<SerialQueue>(StreamPipeline::queueLabel, runtime_);
            parts.capture = capture->capturer();
            parts.makeEncoder = encoders_.factory();
            parts.frameRateLimit = [](int viewerFrameRate, std::uint32_t) { return std::min(viewerFrameRate, 60); };
            auto queue = parts.queue;
            const StreamPipeline::Setup kept = setup;
            auto pipeline = StreamPipeline::make(std::move(setup), std::move(parts));
            const std::lock_guard lock(mutex_);
            made_.push_back(Made{kept, capture, queue, pipeline});
            return pipeline;
        };
    }

    std::vector<Made> made() const {
        const std::lock_guard lock(mutex_);
        return made_;
    }
    std::vector<Made> made(StreamKind kind) const {
        std::vector<Made> found;
        for (const auto& made : this->made()) {
            if (made.setup.profile.kind == kind) found.push_back(made);
        }
        return found;
    }
    Made lastPrimary() const { return made(StreamKind::primary).back(); }

    void failNextEncoder() { encoders_.failNext(); }
    // Pipelines made from now on run `action` first, as an encoder slow to open holds its maker.
    void whileMaking(std::function<void()> action) {
        const std::lock_guard lock(mutex_);
        whileMaking_ = std::move(action);
    }
    // Captures made from now on run `action` inside their start.
    void whileStarting(std::function<void()> action) {
        const std::lock_guard lock(mutex_);
        whileStarting_ = std::move(action);
    }
    void failCaptureStarts(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        failingStarts_ = std::move(error);
    }

private:
    Runtime& runtime_;
    EncoderRecorder encoders_{std::make_shared<EncoderGate>()};
    mutable std::mutex mutex_;
    std::vector<Made> made_;
    std::exception_ptr failingStarts_;
    std::function<void()> whileStarting_;
    std::function<void()> whileMaking_;
};

std::size_t countOf(const std::vector<std::string>& operations, const std::string& operation) {
    return static_cast<std::size_t>(std::count(operations.begin(), operations.end(), operation));
}

class StreamControlTest : public HostServerTest {
protected:
    void SetUp() override {
        HostServerTest::SetUp();
        trust(0);
        streamControlFactory = [this](StreamControl::Session session) -> std::shared_ptr<StreamControl> {
            auto maker = workshop.maker(session.connection);
            auto made = ViewerStreamControl::make(
                std::move(session), std::move(maker),
                [](int viewerFrameRate, std::uint32_t) { return std::min(viewerFrameRate, 60); }, startThread);
            control = made;
            return made;
        };
        startServer();
        viewer.emplace(connectTrusted(0));
        keepTalking(viewerQueue, viewer->session, talking);
    }

    void TearDown() override {
        *talking = false;
        viewer.reset();
        HostServerTest::TearDown();
    }

    // Sends and waits until the host has handled it and all the work it started has ended.
    void request(const Message& message) {
        viewer->send(message);
        ASSERT_TRUE(viewer->roundTrip(++pings));
        drain();
    }

    template <class T>
    std::vector<T> received() const {
        std::vector<T> found;
        for (const auto& message : viewer->messages()) {
            if (const auto* match = std::get_if<T>(&message)) found.push_back(*match);
        }
        return found;
    }

    std::shared_ptr<ViewerStreamControl> streams() const { return control.lock(); }
    std::optional<std::uint32_t> streaming() const {
        std::optional<std::uint32_t> id;
        server->queue().sync([&] { id = streams()->streamingDisplayID(); });
        return id;
    }
    std::shared_ptr<StreamPipeline> primary() const {
        std::shared_ptr<StreamPipeline> pipeline;
        server->queue().sync([&] { pipeline = streams()->primary(); });
        return pipeline;
    }

    // Moves the host's time on while the Viewer keeps talking, as a real one does, so the
    // session outlives the silence limit.
    void pass(Duration time) {
        for (; time > Duration::zero(); time -= 1s) {
            ASSERT_TRUE(viewer->roundTrip(++pings));
            advance(std::min<Duration>(time, 1s));
        }
        drain();
    }

    // The primary capture stops by itself, as a vanished display or a lost X server makes it.
    void stopPrimaryCapture(bool atTheMac = false) {
        const auto made = workshop.lastPrimary();
        made.capture->stop(
            *made.queue,
            std::make_exception_ptr(ScreenCapturer::CaptureError(ScreenCapturer::CaptureError::Kind::displayNotFound)),
            atTheMac);
        drain();
    }

    // A real Viewer pings while it waits for the host. The host's time flows with real time, so
    // without this a wait on a loaded machine (hundreds of switches under sanitizers) outlasts the
    // silence the host allows and the session ends under the test.
    static void keepTalking(SerialQueue& queue, std::shared_ptr<MessageSession> session,
                            std::shared_ptr<std::atomic<bool>> talking) {
        queue.asyncAfter(1s, [&queue, session = std::move(session), talking = std::move(talking)] {
            if (!*talking) return;
            session->send(Ping{0, 0});
            keepTalking(queue, session, talking);
        });
    }

    PipelineWorkshop workshop{hostRuntime};
    // Starts the stream control's threads; empty: plain threads.
    BlockingWorker::ThreadStarter startThread;
    std::weak_ptr<ViewerStreamControl> control;
    std::optional<Viewer> viewer;
    std::uint32_t pings = 0;
    std::shared_ptr<std::atomic<bool>> talking = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(StreamControlTest, SelectingStartsOnePrimaryStreamAndOnlyAnotherDisplayMovesIt) {
    request(SelectDisplay{2});
    ASSERT_EQ(workshop.made().size(), 1u);
    auto first = workshop.lastPrimary();
    EXPECT_EQ(first.setup.display.id, 2u);
    EXPECT_EQ(first.setup.profile, StreamProfile::forQuality(QualityMode::automatic, 60, false));
    EXPECT_EQ(first.setup.quality, QualityMode::automatic);
    EXPECT_EQ(first.operations(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(streaming(), 2u);

    request(SelectDisplay{2});
    EXPECT_EQ(workshop.made().size(), 1u);
    EXPECT_EQ(first.operations(), (std::vector<std::string>{"start"}));

    request(SelectDisplay{1});
    EXPECT_EQ(workshop.made().size(), 1u);
    ASSERT_EQ(first.operations(), (std::vector<std::string>{"start", "switchDisplay"}));
    EXPECT_EQ(first.capture->calls().back().displayID, 1u);
    EXPECT_EQ(streaming(), 1u);

    request(SelectDisplay{9});
    const auto errors = received<ErrorMessage>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorMessage::Code::displayUnavailable);
    EXPECT_EQ(errors[0].detail, "That display is no longer connected to this computer.");
    EXPECT_EQ(streaming(), 1u);
    EXPECT_EQ(primary(), first.pipeline.lock());
}

TEST_F(StreamControlTest, FramesReachTheViewerAfterTheirConfigurationAndAcknowledgementsReachThePipeline) {
    request(SelectDisplay{2});
    const auto made = workshop.lastPrimary();
    const StreamSize size = streamSizeFitting(made.setup.display, made.setup.profile);
    made.capture->deliver(*made.queue, movingPattern(size.width, size.height, 0), uptimeNanoseconds());
    ASSERT_TRUE(viewer->waitFor<VideoFrame>());

    const auto messages = viewer->messages();
    const auto configuration = std::find_if(messages.begin(), messages.end(), [](const Message& message) {
        return std::holds_alternative<StreamConfiguration>(message);
    });
    const auto frame = std::find_if(messages.begin(), messages.end(),
                                    [](const Message& message) { return std::holds_alternative<VideoFrame>(message); });
    ASSERT_NE(configuration, messages.end());
    EXPECT_LT(configuration - messages.begin(), frame - messages.begin());
    EXPECT_EQ(std::get<StreamConfiguration>(*configuration).displayID, 2u);
    EXPECT_TRUE(std::get<VideoFrame>(*frame).isKeyframe);

    request(FrameAck{std::get<VideoFrame>(*frame).sequence});
    request(RequestKeyframe{7});
    made.capture->deliver(*made.queue, movingPattern(size.width, size.height, 1), uptimeNanoseconds());
    ASSERT_TRUE(eventually([&] { return received<VideoFrame>().size() == 2; }));
    EXPECT_TRUE(received<VideoFrame>()[1].isKeyframe);
}

TEST_F(StreamControlTest, ModeColourAndFrameRateCountFromTheNextStart) {
    request(FrameRate{45});
    request(FullColor{true});
    request(Quality{QualityMode::quality});
    request(SelectDisplay{1});
    const auto first = workshop.lastPrimary();
    EXPECT_EQ(first.setup.profile, StreamProfile::forQuality(QualityMode::quality, 45, true));
    EXPECT_EQ(first.setup.viewerFrameRate, 45);
    EXPECT_EQ(first.setup.topFrameRate, 45);
    EXPECT_TRUE(first.setup.decodesFullColor);

    // The mode already set changes nothing; a new one reaches the running pipeline.
    request(Quality{QualityMode::quality});
    EXPECT_EQ(first.pipeline.lock()->state().quality, QualityMode::quality);
    request(FullColor{false});
    request(Quality{QualityMode::lowLatency});
    EXPECT_EQ(first.pipeline.lock()->state().quality, QualityMode::lowLatency);
    EXPECT_EQ(workshop.made().size(), 1u);

    // A switch keeps the pipeline and what it was started with.
    request(SelectDisplay{2});
    EXPECT_EQ(workshop.made().size(), 1u);
    EXPECT_TRUE(first.pipeline.lock()->state().quality == QualityMode::lowLatency);
}

TEST_F(StreamControlTest, SoundFollowsTheViewerOnTheRunningCaptureAndTheNextStart) {
    request(SelectDisplay{2});
    request(Audio{true});
    request(Audio{true});
    const auto first = workshop.lastPrimary();
    ASSERT_EQ(first.operations(), (std::vector<std::string>{"start", "setCapturesAudio"}));
    EXPECT_TRUE(first.capture->calls().back().capturesAudio);
    EXPECT_FALSE(first.setup.capturesAudio);

    request(Thumbnails{true});
    for (const auto& thumbnail : workshop.made(StreamKind::thumbnail)) {
        EXPECT_FALSE(thumbnail.setup.onAudio);
        EXPECT_FALSE(thumbnail.capture->calls().front().capturesAudio);
    }

    // A fresh primary pipeline starts with the sound on.
    stopPrimaryCapture();
    pass(1100ms);
    const auto second = workshop.lastPrimary();
    ASSERT_NE(second.pipeline.lock(), first.pipeline.lock());
    EXPECT_TRUE(second.setup.capturesAudio);
    EXPECT_TRUE(second.setup.onAudio);
    EXPECT_TRUE(second.capture->calls().front().capturesAudio);
}

TEST_F(StreamControlTest, AnEncoderThatCannotStartLeavesTheDisplayChosenAndTheNextSelectTriesAgain) {
    workshop.failNextEncoder();
    request(SelectDisplay{2});
    // The hop back from the failed open sends it, after the answer to the request's ping.
    ASSERT_TRUE(viewer->waitFor<ErrorMessage>());
    auto errors = received<ErrorMessage>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorMessage::Code::captureFailed);
    EXPECT_EQ(errors[0].detail, "This computer couldn't start its video encoder.");
    EXPECT_TRUE(workshop.made().empty());
    EXPECT_EQ(streaming(), 2u);
    EXPECT_EQ(primary(), nullptr);

    request(SelectDisplay{2});
    ASSERT_EQ(workshop.made().size(), 1u);
    EXPECT_EQ(workshop.lastPrimary().operations(), (std::vector<std::string>{"start"}));
}

TEST_F(StreamControlTest, AnEncoderSlowToOpenHoldsNoSessionUpAndASessionGoneMeanwhileLeavesNoCapture) {
    auto gate = std::make_shared<Gate>();
    // A failed assertion below must not leave the open stuck, or the teardown waits for it forever.
    const std::shared_ptr<void> openedOnExit(nullptr, [gate](void*) { gate->open(); });
    workshop.whileMaking([gate] { gate->wait(); });
    viewer->send(SelectDisplay{1});
    gate->waitUntilHeld();

    // The server queue answers this session and greets another while the encoder opens.
    ASSERT_TRUE(viewer->roundTrip(++pings));
    trust(1);
    Viewer second = connectTrusted(1);
    ASSERT_TRUE(second.roundTrip(1));
    EXPECT_EQ(viewer->closingError()->code, ErrorMessage::Code::replaced);

    // The first session ended before its pipeline was made: the capture it gets is stopped.
    gate->open();
    drain();
    ASSERT_EQ(workshop.made().size(), 1u);
    EXPECT_EQ(workshop.lastPrimary().operations(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(StreamControlTest, ACaptureThatCannotStartIsReportedAndSelectingItsDisplayAgainRetries) {
    workshop.failCaptureStarts(std::make_exception_ptr(std::runtime_error("no X server")));
    request(SelectDisplay{1});
    // The start job sends it, so it may still be on its way.
    ASSERT_TRUE(viewer->waitFor<ErrorMessage>());
    const auto errors = received<ErrorMessage>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorMessage::Code::captureFailed);
    EXPECT_EQ(errors[0].detail,
              "This computer couldn't capture its screen. Check that Amberglade Host runs in an X11 session that "
              "allows screen capture.");
    EXPECT_EQ(logCount("Capture failed to start: no X server"), 1u);
    const auto failed = workshop.lastPrimary();
    EXPECT_EQ(primary(), failed.pipeline.lock());

    workshop.failCaptureStarts(nullptr);
    request(SelectDisplay{1});
    ASSERT_EQ(workshop.made().size(), 2u);
    EXPECT_EQ(workshop.lastPrimary().operations(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(failed.operations(), (std::vector<std::string>{"stop"}));

    // Once it runs, selecting the same display again changes nothing.
    request(SelectDisplay{1});
    EXPECT_EQ(workshop.made().size(), 2u);
}

TEST_F(StreamControlTest, AFailedMoveStartsAFreshPipelineOnTheWantedDisplay) {
    request(SelectDisplay{1});
    const auto first = workshop.lastPrimary();
    first.capture->failSwitches(
        std::make_exception_ptr(ScreenCapturer::CaptureError(ScreenCapturer::CaptureError::Kind::displayNotFound)));
    request(SelectDisplay{2});
    ASSERT_EQ(workshop.made().size(), 2u);
    EXPECT_EQ(workshop.lastPrimary().setup.display.id, 2u);
    EXPECT_EQ(logCount("Couldn't move the capture to display 2: The display to capture was not found. Starting it "
                       "again."),
              1u);
    EXPECT_TRUE(received<ErrorMessage>().empty());
}

struct SecondStop {
    Duration after;  // since the automatic restart was scheduled
    bool pauses;
};

class CaptureStops : public StreamControlTest, public ::testing::WithParamInterface<SecondStop> {};

TEST_P(CaptureStops, AStopRestartsAfterOneSecondAndASecondWithinThirtySecondsPauses) {
    request(SelectDisplay{2});
    // Host time flows with real time as well: "not yet" holds only while the host's time since the
    // stop is short of the delay, which a busy machine may already have carried it past.
    const Duration stopped = clock.now();
    stopPrimaryCapture();
    pass(900ms);
    const std::size_t made = workshop.made().size();
    if (clock.now() < stopped + ViewerStreamControl::restartDelay) {
        EXPECT_EQ(made, 1u) << "restarted early";
    }
    pass(100ms);
    ASSERT_EQ(workshop.made().size(), 2u);
    EXPECT_EQ(workshop.lastPrimary().setup.display.id, 2u);
    EXPECT_EQ(logCount("Starting the capture again"), 1u);

    pass(GetParam().after - 1s);
    stopPrimaryCapture();
    if (!GetParam().pauses) {
        pass(1s);
        EXPECT_EQ(workshop.made().size(), 3u);
        EXPECT_TRUE(received<ErrorMessage>().empty());
        return;
    }
    const auto error = viewer->waitFor<ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::sharingStopped);
    EXPECT_EQ(error->detail, "This computer stopped sharing its screen.");
    ASSERT_TRUE(serverEvents->waitFor<HostServer::Paused>());
    EXPECT_EQ(primary(), nullptr);
    EXPECT_EQ(workshop.lastPrimary().operations(), (std::vector<std::string>{"start", "stop"}));
    pass(1500ms);
    EXPECT_EQ(workshop.made().size(), 2u);

    // The Viewer's next choice resumes.
    request(SelectDisplay{1});
    EXPECT_EQ(workshop.made().size(), 3u);
    EXPECT_EQ(logCount("The Viewer resumed sharing"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Timing, CaptureStops, ::testing::Values(SecondStop{20s, true}, SecondStop{31s, false}));

TEST_F(StreamControlTest, SharingStoppedAtTheMacPausesAtOnceAndThumbnailsWaitForTheResume) {
    request(Thumbnails{true});
    request(SelectDisplay{1});
    EXPECT_EQ(workshop.made(StreamKind::thumbnail).size(), 2u);
    stopPrimaryCapture(true);
    const auto error = viewer->waitFor<ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail, "Sharing was stopped on this computer.");
    drain();
    for (const auto& thumbnail : workshop.made(StreamKind::thumbnail)) {
        EXPECT_EQ(thumbnail.operations().back(), "stop");
    }
    server->queue().sync([&] { EXPECT_TRUE(streams()->thumbnails().empty()); });

    // A missing display still resumes; thumbnails come back, no primary stream starts.
    request(SelectDisplay{9});
    EXPECT_EQ(received<ErrorMessage>().back().code, ErrorMessage::Code::displayUnavailable);
    EXPECT_EQ(workshop.made(StreamKind::thumbnail).size(), 4u);
    EXPECT_EQ(workshop.made(StreamKind::primary).size(), 1u);
    EXPECT_EQ(primary(), nullptr);
}

TEST_F(StreamControlTest, ThumbnailsCoverEveryDisplayAndFollowSizeChanges) {
    request(SelectDisplay{2});
    request(Thumbnails{true});
    request(Thumbnails{true});
    auto thumbnails = workshop.made(StreamKind::thumbnail);
    ASSERT_EQ(thumbnails.size(), 2u);
    for (const auto& thumbnail : thumbnails) {
        EXPECT_EQ(thumbnail.setup.profile, StreamProfile::thumbnail());
        EXPECT_EQ(thumbnail.setup.quality, std::nullopt);
        EXPECT_EQ(thumbnail.setup.viewerFrameRate, 60);
        EXPECT_EQ(thumbnail.operations(), (std::vector<std::string>{"start"}));
    }

    // Display 2 gets larger, display 1 only moves.
    auto changed = displays;
    changed[0].frame.x = 100;
    changed[1].pixelWidth = 1600;
    changed[1].pixelHeight = 1200;
    changed[1].frame.width = 1600;
    changed[1].frame.height = 1200;
    server->setDisplays(changed);
    drain();
    thumbnails = workshop.made(StreamKind::thumbnail);
    ASSERT_EQ(thumbnails.size(), 3u);
    EXPECT_EQ(thumbnails[0].operations(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(thumbnails[1].operations(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(thumbnails[2].setup.display.pixelWidth, 1600);
    // The streamed display changed size too: its primary stream starts afresh.
    ASSERT_EQ(workshop.made(StreamKind::primary).size(), 2u);
    EXPECT_EQ(workshop.lastPrimary().setup.display.pixelWidth, 1600);

    request(Thumbnails{false});
    for (const auto& thumbnail : {thumbnails[0], thumbnails[2]}) EXPECT_EQ(thumbnail.operations().back(), "stop");
    EXPECT_EQ(workshop.made(StreamKind::primary).size(), 2u);
}

TEST_F(StreamControlTest, ThumbnailEncoderFailuresAreRetriedAtTheNextReconciliation) {
    workshop.failNextEncoder();
    request(Thumbnails{true});
    EXPECT_EQ(workshop.made(StreamKind::thumbnail).size(), 1u);
    const auto records = Log::recorded();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const LogRecord& record) {
                                return record.message.starts_with("Preview encoder failed to start: ");
                            }),
              1);
    EXPECT_TRUE(received<ErrorMessage>().empty());
    server->setDisplays(displays);
    drain();
    EXPECT_EQ(workshop.made(StreamKind::thumbnail).size(), 2u);
}

TEST_F(StreamControlTest, LosingTheStreamedDisplayMovesToTheFirstOneLeft) {
    request(SelectDisplay{2});
    server->setDisplays({displays[0]});
    drain();
    ASSERT_EQ(workshop.made().size(), 2u);
    EXPECT_EQ(workshop.lastPrimary().setup.display.id, 1u);
    // The list went out before the answer to this ping.
    ASSERT_TRUE(viewer->roundTrip(++pings));
    EXPECT_EQ(received<DisplayList>().back().displays, (std::vector<DisplayInfo>{displays[0]}));

    server->setDisplays({});
    drain();
    EXPECT_EQ(workshop.made().size(), 2u);
    EXPECT_EQ(streaming(), 1u);
}

TEST_F(StreamControlTest, LeftOutWindowsReachEveryCaptureAfterTheChainAndTheCompletionComesOnce) {
    request(SelectDisplay{1});
    request(Thumbnails{true});
    workshop.made(StreamKind::thumbnail)
        .front()
        .capture->failExclusions(std::make_exception_ptr(std::runtime_error("gone")));

    std::atomic<int> completions{0};
    server->setExcludedWindowIDs({77}, [&] { ++completions; });
    drain();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(logCount("Couldn't leave windows out of a capture: gone"), 1u);
    const auto primaryCalls = workshop.lastPrimary().capture->calls();
    ASSERT_EQ(primaryCalls.back().operation, "setExcludedWindows");
    EXPECT_EQ(primaryCalls.back().windowIDs, (std::set<std::uint32_t>{77}));
    EXPECT_EQ(workshop.made(StreamKind::thumbnail).back().operations().back(), "setExcludedWindows");

    // Captures built later take the set before they start.
    request(SelectDisplay{2});
    server->setDisplays({displays[0]});
    drain();
    const auto restarted = workshop.lastPrimary();
    ASSERT_EQ(restarted.operations(), (std::vector<std::string>{"setExcludedWindows", "start"}));
}

enum class Switch { quality, sound, thumbnails };

struct Storm {
    Switch kind;
    int switches;  // odd, so the last one asks for something other than the state before the storm
};

class ReconfigurationStorms : public StreamControlTest, public ::testing::WithParamInterface<Storm> {
protected:
    // The i-th switch of the storm; consecutive ones always differ, so none is ignored as a repeat.
    static Message switchNumber(Switch kind, int i) {
        switch (kind) {
        case Switch::quality: {
            static constexpr QualityMode modes[] = {QualityMode::quality, QualityMode::lowLatency,
                                                    QualityMode::automatic};
            return Quality{modes[i % 3]};
        }
        case Switch::sound: return Audio{i % 2 == 0};
        case Switch::thumbnails: return Thumbnails{i % 2 == 0};
        }
        return Ping{0, 0};
    }
};

TEST_P(ReconfigurationStorms, AStormOfSwitchesKeepsTheThreadsFlatAndEndsOnTheLastOne) {
    const Storm storm = GetParam();
    request(SelectDisplay{1});
    const auto first = workshop.lastPrimary();

    // The capture work under way when the storm breaks is stuck until it is over, as a slow platform
    // keeps it: a move of the primary capture, and every preview's start.
    auto gate = std::make_shared<Gate>();
    // A failed assertion below must not leave the held work stuck, or the teardown waits for it forever.
    const std::shared_ptr<void> openedOnExit(nullptr, [gate](void*) { gate->open(); });
    first.capture->whileSwitching([gate] { gate->wait(); });
    workshop.whileStarting([gate] { gate->wait(); });
    viewer->send(Quality{QualityMode::balanced});
    gate->waitUntilHeld();

    // Some switches first, so whatever the storm may keep for good (a worker, the encoders of the
    // wanted previews) exists before counting.
    constexpr int warmUp = 11;
    for (int i = 0; i < warmUp; ++i) viewer->send(switchNumber(storm.kind, i));
    ASSERT_TRUE(viewer->roundTrip(++pings));
    // The first preview is made (its encoders' threads with it) on a worker the server queue does
    // not wait for; it is counted once its start is held beside the move.
    if (storm.kind == Switch::thumbnails) gate->waitUntilHeld(2);
    settle();
    const std::size_t threadsBefore = threadCount();
    for (int i = warmUp; i < storm.switches; ++i) viewer->send(switchNumber(storm.kind, i));
    // Hundreds of switches under sanitizers on a loaded machine outlast the usual wait.
    ASSERT_TRUE(viewer->roundTrip(++pings, std::chrono::seconds(120)));
    settle();
    const std::size_t threadsAfter = threadCount();
    gate->open();
    drain();
    ASSERT_EQ(logCount("The Viewer went silent; ending the session"), 0u);

    // A thread per switch would add hundreds; the margin is for threads that are none of the storm's.
    EXPECT_LE(threadsAfter, threadsBefore + 2);
    EXPECT_EQ(workshop.made(StreamKind::primary).size(), 1u);
    const auto operations = first.operations();
    switch (storm.kind) {
    case Switch::quality: {
        const auto pipeline = first.pipeline.lock();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(pipeline->state().quality, std::get<Quality>(switchNumber(storm.kind, storm.switches - 1)).mode);
        // The stuck move, then the last one asked for.
        EXPECT_EQ(countOf(operations, "switchDisplay"), 2u);
        break;
    }
    case Switch::sound:
        ASSERT_EQ(countOf(operations, "setCapturesAudio"), 1u);
        for (const auto& call : first.capture->calls()) {
            if (call.operation == "setCapturesAudio") {
                EXPECT_TRUE(call.capturesAudio);
            }
        }
        break;
    case Switch::thumbnails: {
        std::map<std::uint32_t, std::shared_ptr<StreamPipeline>> running;
        server->queue().sync([&] { running = streams()->thumbnails(); });
        ASSERT_EQ(running.size(), 2u);
        std::size_t starts = 0;
        for (const auto& thumbnail : workshop.made(StreamKind::thumbnail)) {
            const auto previewOperations = thumbnail.operations();
            starts += countOf(previewOperations, "start");
            if (running.at(thumbnail.setup.display.id) == thumbnail.pipeline.lock()) {
                EXPECT_EQ(previewOperations, (std::vector<std::string>{"start"}));
            } else {
                // A preview dropped before its start came up was never started.
                EXPECT_TRUE(previewOperations.empty() ||
                            previewOperations == (std::vector<std::string>{"start", "stop"}));
            }
        }
        // The stuck start, then one for each display.
        EXPECT_LE(starts, 3u);
        break;
    }
    }
}

// Fewer preview switches: each one that turns previews on makes the encoders of two pipelines.
INSTANTIATE_TEST_SUITE_P(Kinds, ReconfigurationStorms,
                         ::testing::Values(Storm{Switch::quality, 2001}, Storm{Switch::sound, 2001},
                                           Storm{Switch::thumbnails, 201}),
                         [](const ::testing::TestParamInfo<Storm>& test) {
                             switch (test.param.kind) {
                             case Switch::quality: return "quality";
                             case Switch::sound: return "sound";
                             case Switch::thumbnails: return "thumbnails";
                             }
                             return "unknown";
                         });

// The system gives the stream control's workers no thread until the test lets it.
class StreamControlWithoutThreads : public StreamControlTest {
protected:
    StreamControlWithoutThreads() {
        startThread = [available = threadsAvailable](std::function<void()> body) {
            if (!*available) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
    }

    std::shared_ptr<std::atomic<bool>> threadsAvailable = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(StreamControlWithoutThreads, WorkThatGetsNoThreadFailsLikeItsCaptureAndTheSessionGoesOn) {
    const std::string noThread = std::system_error(EAGAIN, std::generic_category()).what();
    const std::string noCapture =
        "This computer couldn't capture its screen. Check that Amberglade Host runs in an X11 session that allows "
        "screen capture.";
    request(SelectDisplay{1});
    auto errors = received<ErrorMessage>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorMessage::Code::captureFailed);
    EXPECT_EQ(errors[0].detail, noCapture);
    EXPECT_EQ(logCount("Capture failed to start: " + noThread), 1u);

    // A move that cannot run starts the stream afresh, whose start fails the same way.
    request(Quality{QualityMode::balanced});
    EXPECT_EQ(logCount("Couldn't move the capture to display 1: " + noThread + ". Starting it again."), 1u);
    errors = received<ErrorMessage>();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].detail, noCapture);

    request(Thumbnails{true});
    EXPECT_EQ(logCount("Preview of display 1 failed to start: " + noThread), 1u);
    EXPECT_EQ(logCount("Preview of display 2 failed to start: " + noThread), 1u);

    std::atomic<int> completions{0};
    server->setExcludedWindowIDs({77}, [&] { ++completions; });
    drain();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(logCount("Couldn't leave windows out of a capture: " + noThread), 1u);

    // Once the system has threads again, the Viewer's retry starts the capture.
    *threadsAvailable = true;
    request(SelectDisplay{1});
    EXPECT_EQ(workshop.lastPrimary().operations(), (std::vector<std::string>{"setExcludedWindows", "start"}));
    EXPECT_FALSE(viewer->isClosed());
    EXPECT_EQ(received<ErrorMessage>().size(), 2u);
}

}  // namespace
}  // namespace amberglade::testing
