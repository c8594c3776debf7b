// A Viewer pairs with the test host, which captures the test's own X server, and watches what
// the host streams: the pictures are rebuilt from the messages and decoded by FFmpeg.

#include "MessagingTestSupport.h"
#include "ScreenPainter.h"
#include "TestHostProcess.h"
#include "ViewerModel.h"
#include "X11Fixture.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/P256PrivateKey.h"
#include "amberglade/identity/PairingProof.h"
#include "amberglade/session/StreamAdaptation.h"
#include "amberglade/transport/MessageSession.h"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::identity;
using namespace amberglade::session;
using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;

// LEFT is 1280 x 1024 at (0, 56) of the root window; RIGHT is 2560 x 1080 at (1280, 0).
class StreamingEndToEnd : public X11Fixture {
protected:
    // The base fixture runs first because everything here needs its X server. The backdrop is
    // painted before the host starts, and pairing comes last since it needs the host's port and
    // invitation. A fatal assertion at any step leaves the later members null, which TearDown has
    // to allow for.
    void SetUp() override {
        X11Fixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        painter = std::make_unique<ScreenPainter>();
        ASSERT_TRUE(painter->connected());
        painter->paintBackdrop();

        // The process id keeps test processes running at the same time out of each other's
        // folders. Anything left under that name is removed first, so the host starts without an
        // earlier identity or pairing.
        folder = std::filesystem::temp_directory_path() / ("amberglade-streaming-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        host = std::make_unique<HostProcess>(folder);
        ASSERT_NE(host->port, 0);
        ASSERT_TRUE(host->invitation);
        pair();
    }

    // Also runs after a SetUp that stopped early, hence the null checks. The order matters:
    // Goodbye goes out while the host still runs, the host ends before its folder is deleted, and
    // the viewer's queue is emptied before the runtime that serves it stops.
    void TearDown() override {
        if (session) {
            session->send(Goodbye{});
            eventually([&] { return !events->all<MessageSession::Closed>().empty(); });
        }
        host.reset();
        queue.sync([] {});
        runtime.io().stop();
        std::filesystem::remove_all(folder);
        // A test may end, or fail, while RIGHT is deleted, so it is put back with its usual
        // geometry. Later tests rely on that layout for their coordinates.
        if (client && !client->setMonitor("RIGHT", true, 1280, 0, 2560, 1080, std::nullopt)) {
            ADD_FAILURE() << "RIGHT could not be put back";
        }
    }

    // Each step waits for the reply that permits the next: Ready, then Hello and HelloAck, then
    // PairRequest and DisplayList. An ASSERT here leaves only this function, which is enough
    // because SetUp does nothing after calling it.
    void pair() {
        const DeviceIdentity& identity = viewerIdentity();
        // The session is given exactly one acceptable host key hash, the one from the invitation,
        // and its callbacks are delivered on `queue`.
        session = MessageSession::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), host->port}, identity,
                                       std::set<Bytes>{host->invitation->hostKeyHash},
                                       MessageSession::defaultServiceClass, false, queue);
        session->start(events->handler());
        ASSERT_TRUE(events->waitFor<MessageSession::Ready>());
        session->send(Hello{1, "End-to-end iPad"});
        ASSERT_TRUE(waitFor<HelloAck>());
        session->send(PairRequest{
            PairingProof::viewer(host->invitation->secret, host->invitation->hostKeyHash, identity.publicKeyHash())});
        ASSERT_TRUE(waitFor<DisplayList>());
    }

    // Created on first use and kept until the process ends, so tests in one process share a key.
    // Each test still has to pair, because its host starts with an empty folder.
    static const DeviceIdentity& viewerIdentity() {
        static const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Viewer");
        return identity;
    }

    std::vector<Message> messages() const { return messagesOf(*events); }

    // Filters the whole log on every call and returns copies, so counts never shrink during a
    // session. Tests take a count before an action and wait for it to grow; front() is the first
    // message of that type and back() the latest.
    template <class T>
    std::vector<T> received() const {
        std::vector<T> found;
        for (const auto& message : messages()) {
            if (const auto* match = std::get_if<T>(&message)) found.push_back(*match);
        }
        return found;
    }

    // Counts from the start of the session, not from the call: if one T has already arrived,
    // waitFor<T>() succeeds at once. Waiting for a further one needs a higher count.
    template <class T>
    bool waitFor(std::size_t count = 1) {
        return eventually([&] { return received<T>().size() >= count; });
    }

    // Plays the Viewer until `done` holds: acknowledges every primary frame, pings now and then so
    // the host hears it, and changes a corner of each monitor so a still screen still sends frames.
    bool watch(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The full log is walked on every pass, so `acknowledged` holds the highest sequence
            // already answered. With 1 and 2 acknowledged and 1, 2, 3 in the log, only 3 is sent.
            // Thumbnail frames are not acknowledged.
            for (const auto& frame : received<VideoFrame>()) {
                if (frame.kind == StreamKind::primary && frame.sequence > acknowledged) {
                    session->send(FrameAck{frame.sequence});
                    acknowledged = frame.sequence;
                }
            }
            session->send(Ping{++pings, 0});
            // One snapshot feeds all the models, so `done`, which runs after them, judges pictures
            // that come from the same set of messages.
            const auto all = messages();
            primary.take(all);
            for (auto& [id, model] : thumbnails) model.take(all);
            if (done()) return true;
            painter->tick();
            std::this_thread::sleep_for(40ms);
        }
        return false;
    }

    // Waits for a decoded primary picture that satisfies `wanted`.
    std::optional<ViewerModel::Picture> picture(const std::function<bool(const ViewerModel::Picture&)>& wanted) {
        std::optional<ViewerModel::Picture> found;
        watch([&] {
            // Only the newest picture is tested on each pass, and older ones may be skipped, so
            // `wanted` should describe a lasting state. After a switch the newest may still belong
            // to the previous stream; callers therefore check the display or the width too.
            if (!primary.pictures.empty() && wanted(primary.pictures.back())) found = primary.pictures.back();
            return found.has_value();
        });
        return found;
    }

    static StreamSize fitted(std::uint32_t displayID, const StreamProfile& profile) {
        return streamSizeFitting(displayWithID(displayID), profile);
    }

    // Members are destroyed in reverse order, so the runtime, declared first, outlives the queue,
    // the events and the session that depend on it.
    Runtime runtime{Runtime::Options{2}};
    SerialQueue queue{"com.brel.amberglade.test.viewer", runtime};
    std::shared_ptr<SessionEvents> events = std::make_shared<SessionEvents>();
    std::shared_ptr<MessageSession> session;
    std::filesystem::path folder;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<ScreenPainter> painter;
    ViewerModel primary;
    // Keyed by display id and empty unless a test adds models; watch() then feeds them alongside
    // `primary`.
    std::map<std::uint32_t, ViewerModel> thumbnails;
    std::uint64_t acknowledged = 0;
    std::uint32_t pings = 0;
};

TEST_F(StreamingEndToEnd, TheViewerSeesTheSecondDisplayAndGetsAKeyframeWhenItAsks) {
    // In RIGHT's own coordinates the patch spans x 200 to 600 and y 100 to 400, so its centre is
    // (400, 250), the point probed below.
    painter->fill(1280 + 200, 100, 400, 300, red);
    session->send(SelectDisplay{rightID()});

    // The automatic mode's top rung for this display, as the host fits it.
    const StreamSize size = fitted(rightID(), StreamProfile::forQuality(QualityMode::automatic, 60, false));
    // Maps monitor pixels to picture pixels. If the width were 1280, the scale would be 0.5 and
    // the red probe (200, 125). The second probe, halfway across at the same height, must be
    // backdrop grey, which shows that the red is a patch in the right place and not the whole
    // picture.
    const double scale = double(size.width) / 2560;
    const int x = int(400 * scale);
    const int y = int(250 * scale);
    const auto first = picture([&](const ViewerModel::Picture& picture) {
        return near(rgbAt(picture.decoded.bgra, x, y), red) &&
               near(rgbAt(picture.decoded.bgra, size.width / 2, y), grey);
    });
    ASSERT_TRUE(first) << primary.pictures.size() << " pictures decoded";
    EXPECT_EQ(first->displayID, rightID());
    EXPECT_EQ(first->decoded.width, size.width);
    EXPECT_EQ(first->decoded.height, size.height);
    ASSERT_FALSE(messages().empty());
    // Kept in one vector because messages() returns a new one on each call, and begin() and end()
    // must belong to the same container. The search cannot come back empty: a picture has already
    // been decoded from these messages.
    const auto streamMessages = messages();
    const auto firstVideo = std::find_if(streamMessages.begin(), streamMessages.end(), [](const Message& message) {
        return std::holds_alternative<StreamConfiguration>(message) || std::holds_alternative<VideoFrame>(message);
    });
    EXPECT_TRUE(std::holds_alternative<StreamConfiguration>(*firstVideo));

    const auto keyframes = [&] {
        const auto frames = received<VideoFrame>();
        return std::count_if(frames.begin(), frames.end(), [](const VideoFrame& frame) { return frame.isKeyframe; });
    };
    const auto keyframesBefore = keyframes();
    const auto configurationsBefore = received<StreamConfiguration>().size();
    session->send(RequestKeyframe{rightID()});
    ASSERT_TRUE(watch([&] { return keyframes() > keyframesBefore; }));
    // Both counts were taken before the request, so this requires a fresh configuration to have
    // arrived along with the keyframe, letting a decoder start from there.
    EXPECT_GT(received<StreamConfiguration>().size(), configurationsBefore);
    EXPECT_EQ(primary.errors, 0);
    EXPECT_EQ(primary.framesWithoutConfiguration, 0);
    EXPECT_EQ(primary.picturesOfAnotherSize, 0);
}

TEST_F(StreamingEndToEnd, SwitchingDisplayAndQualityMidStreamKeepsTheStreamDecodable) {
    // LEFT begins at y 56, so in its own coordinates the patch covers 200 to 500 both ways, with
    // its centre at (350, 350).
    painter->fill(200, 56 + 200, 300, 300, yellow);
    session->send(SelectDisplay{rightID()});
    // Waits for a decoded picture so that the next selection interrupts a running stream and is
    // not simply the first choice.
    ASSERT_TRUE(picture([](const ViewerModel::Picture& picture) { return picture.displayID != 0; }));

    session->send(SelectDisplay{leftID()});
    const StreamSize automatic = fitted(leftID(), StreamProfile::forQuality(QualityMode::automatic, 60, false));
    const auto moved = picture([&](const ViewerModel::Picture& picture) {
        const double scale = double(automatic.width) / 1280;
        return picture.displayID == leftID() &&
               near(rgbAt(picture.decoded.bgra, int(350 * scale), int(350 * scale)), yellow);
    });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->decoded.width, automatic.width);

    session->send(Quality{QualityMode::lowLatency});
    const StreamSize low = fitted(leftID(), StreamProfile::forQuality(QualityMode::lowLatency, 60, false));
    const auto smaller = picture([&](const ViewerModel::Picture& picture) {
        const double scale = double(low.width) / 1280;
        // Pictures at the automatic size may still be arriving, and the width is what tells the
        // new ones apart. The height is then checked separately.
        return picture.decoded.width == low.width &&
               near(rgbAt(picture.decoded.bgra, int(350 * scale), int(350 * scale)), yellow);
    });
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->decoded.height, low.height);
    EXPECT_EQ(primary.errors, 0);
    EXPECT_EQ(primary.framesWithoutConfiguration, 0);
    EXPECT_EQ(primary.picturesOfAnotherSize, 0);
}

TEST_F(StreamingEndToEnd, ThumbnailsOfBothDisplaysDecodeAtTheirSizeAndStopWhenAsked) {
    painter->fill(200, 56 + 200, 300, 300, yellow);
    painter->fill(1280 + 200, 100, 400, 300, red);
    thumbnails.emplace(leftID(), ViewerModel(StreamKind::thumbnail, leftID()));
    thumbnails.emplace(rightID(), ViewerModel(StreamKind::thumbnail, rightID()));
    // No display is selected in this test, which is why no primary frame may appear below.
    session->send(Thumbnails{true});

    const StreamSize leftSize = fitted(leftID(), StreamProfile::thumbnail());
    const StreamSize rightSize = fitted(rightID(), StreamProfile::thumbnail());
    ASSERT_TRUE(watch([&] {
        const auto& left = thumbnails.at(leftID()).pictures;
        const auto& right = thumbnails.at(rightID()).pictures;
        // The empty checks must come first, as back() needs an element. The probes use integers
        // and multiply before dividing: at a width of 320, 350 * 320 / 1280 gives 87, whereas
        // dividing first would give 0.
        return !left.empty() && !right.empty() &&
               near(rgbAt(left.back().decoded.bgra, 350 * leftSize.width / 1280, 350 * leftSize.width / 1280),
                    yellow) &&
               near(rgbAt(right.back().decoded.bgra, 400 * rightSize.width / 2560, 250 * rightSize.width / 2560), red);
    }));
    for (const auto& [id, model] : thumbnails) {
        const StreamSize size = id == leftID() ? leftSize : rightSize;
        EXPECT_EQ(model.pictures.back().decoded.width, size.width);
        EXPECT_EQ(model.pictures.back().decoded.height, size.height);
        EXPECT_EQ(model.errors, 0);
        EXPECT_EQ(model.picturesOfAnotherSize, 0);
    }
    EXPECT_TRUE(received<StreamConfiguration>().size() >= 2u);
    const auto frames = received<VideoFrame>();
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(),
                             [](const VideoFrame& frame) { return frame.kind == StreamKind::primary; }));

    session->send(Thumbnails{false});
    // Frames already under way may still arrive; after that, none.
    watch([] { return false; }, 2s);
    const std::size_t stoppedAt = received<VideoFrame>().size();
    // The condition is never true, so watch() runs its full time and keeps changing the screen. A
    // thumbnail stream that was still alive would have something to send.
    watch([] { return false; }, 3s);
    EXPECT_EQ(received<VideoFrame>().size(), stoppedAt);
}

TEST_F(StreamingEndToEnd, ACaptureThatStopsIsRestartedOnceThenTheSessionPauses) {
    session->send(SelectDisplay{rightID()});
    ASSERT_TRUE(picture([](const ViewerModel::Picture& picture) { return picture.displayID != 0; }));
    const std::size_t configurations = received<StreamConfiguration>().size();

    // The monitor goes away until the capture has noticed (its frames stop while the screen keeps
    // changing), and is back before the restart a second later.
    ASSERT_TRUE(client->deleteMonitor("RIGHT"));
    std::size_t frames = received<VideoFrame>().size();
    auto lastFrameSeen = std::chrono::steady_clock::now();
    ASSERT_TRUE(watch(
        [&] {
            // Each new frame restarts the quiet period, so this holds only after more than 400 ms
            // without one, roughly ten passes of the loop.
            const std::size_t now = received<VideoFrame>().size();
            if (now != frames) {
                frames = now;
                lastFrameSeen = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastFrameSeen > 400ms;
        },
        10s));
    ASSERT_TRUE(client->setMonitor("RIGHT", true, 1280, 0, 2560, 1080, std::nullopt));
    ASSERT_TRUE(watch([&] { return received<StreamConfiguration>().size() > configurations; }))
        << host->output().output();
    // A new configuration shows only that the capture restarted; a further decoded picture shows
    // that the viewer can follow it. No error may have been reported, which also means the first
    // ErrorMessage read below belongs to the second stop.
    const std::size_t pictures = primary.pictures.size();
    ASSERT_TRUE(watch([&] { return primary.pictures.size() > pictures; }));
    EXPECT_TRUE(received<ErrorMessage>().empty());

    // A second stop within 30 s pauses.
    ASSERT_TRUE(client->deleteMonitor("RIGHT"));
    ASSERT_TRUE(watch([&] { return !received<ErrorMessage>().empty(); }));
    const ErrorMessage paused = received<ErrorMessage>().front();
    EXPECT_EQ(paused.code, ErrorMessage::Code::sharingStopped);
    EXPECT_EQ(paused.detail, "This computer stopped sharing its screen.");

    // Choosing the display again resumes the stream.
    ASSERT_TRUE(client->setMonitor("RIGHT", true, 1280, 0, 2560, 1080, std::nullopt));
    // Counted before the display is chosen again, so the growth awaited below follows from that
    // choice.
    const std::size_t configurationsWhilePaused = received<StreamConfiguration>().size();
    session->send(SelectDisplay{rightID()});
    ASSERT_TRUE(watch([&] { return received<StreamConfiguration>().size() > configurationsWhilePaused; }));
    EXPECT_EQ(primary.errors, 0);
}

TEST_F(StreamingEndToEnd, ThePointerTravelsAsDisplayPointsAndItsShapeAsImages) {
    // With no source window the pointer moves wherever it was, and with the root as destination
    // the coordinates are absolute. xcb buffers requests, so without the flush the move might not
    // reach the server while the test waits.
    const auto at = [&](std::int16_t rootX, std::int16_t rootY) {
        xcb_warp_pointer(client->raw(), XCB_WINDOW_NONE, client->root(), 0, 0, 0, 0, rootX, rootY);
        xcb_flush(client->raw());
    };
    const auto arrivedAt = [&](const DisplayPoint& wanted) {
        return watch([&] {
            const auto positions = received<CursorPosition>();
            return !positions.empty() && positions.back().point.displayID == wanted.displayID &&
                   std::abs(positions.back().point.x - wanted.x) < 1e-3 &&
                   std::abs(positions.back().point.y - wanted.y) < 1e-3;
        });
    };
    // The middle of RIGHT, then a quarter into LEFT.
    at(1280 + 1280, 540);
    // Points are fractions of the monitor: (2560 - 1280) / 2560 and 540 / 1080 are both 0.5. For
    // LEFT below, 320 / 1280 and (312 - 56) / 1024 are both 0.25.
    EXPECT_TRUE(arrivedAt(DisplayPoint{rightID(), 0.5, 0.5}));
    at(320, 56 + 256);
    EXPECT_TRUE(arrivedAt(DisplayPoint{leftID(), 0.25, 0.25}));

    ASSERT_TRUE(watch([&] { return !received<CursorImage>().empty(); }));
    const CursorImage first = received<CursorImage>().front();

    // A window over the whole screen shows the cursor font's hand.
    xcb_connection_t* c = client->raw();
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t hand = xcb_generate_id(c);
    constexpr std::uint16_t handGlyph = 58;
    // In the cursor font each shape is followed by its mask, hence the glyph after the hand. The
    // colours are black on white.
    xcb_create_glyph_cursor(c, hand, font, font, handGlyph, handGlyph + 1, 0, 0, 0, 65535, 65535, 65535);
    const xcb_window_t cover = xcb_generate_id(c);
    const std::uint32_t cursorValue = hand;
    // 3840 by 1080 spans both monitors, so the hand shows wherever the pointer is. An input-only
    // window draws nothing but still sets the cursor.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, client->root(), 0, 0, 3840, 1080, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_CURSOR, &cursorValue);
    xcb_map_window(c, cover);
    xcb_flush(c);
    ASSERT_TRUE(watch([&] {
        const auto images = received<CursorImage>();
        return images.size() >= 2 && images.back().png != first.png;
    }));
    // A changed shape must carry a new id, so that a viewer can tell the two images apart.
    EXPECT_NE(received<CursorImage>().back().id, first.id);
    xcb_destroy_window(c, cover);
    xcb_free_cursor(c, hand);
    xcb_close_font(c, font);
    xcb_flush(c);
}

}  // namespace
}  // namespace amberglade::testing
