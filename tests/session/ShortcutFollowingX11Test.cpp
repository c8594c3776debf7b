// A Viewer's shortcut pressed on the test's X server, where a test program answers the chord by
// opening a panel on the other monitor: the stream follows it. The host's time is virtual.

#include "HelperMissing.h"
#include "HostServerFixture.h"
#include "PictureChecks.h"
#include "ScreenPainter.h"
#include "X11Fixture.h"

#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/desktop/InputDevice.h"
#include "amberglade/session/ShortcutFocus.h"

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t spaceKeysym = 0x20;

class ShortcutOnX : public HostServerTest {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!sharedTwoMonitorServer(whyNot)) HELPER_MISSING() << "No private X server: " << whyNot;
        HostServerTest::SetUp();
        trust(0);
        client = std::make_unique<X11TestClient>();
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->openWindow());
        painter = std::make_unique<ScreenPainter>();
        ASSERT_TRUE(painter->connected());
    }

    void adjust(SessionServices& services) override {
        services.makeInputDevice = [] { return makeXTestInputDevice(); };
        services.onScreenWindows = &desktop::onScreenWindows;
    }

    std::uint8_t spaceKeycode() const {
        for (int keycode = 8; keycode < 256; ++keycode) {
            if (client->keysym(static_cast<std::uint8_t>(keycode), 0) == spaceKeysym)
                return static_cast<std::uint8_t>(keycode);
        }
        return 0;
    }

    std::unique_ptr<X11TestClient> client;
    std::unique_ptr<ScreenPainter> painter;
};

TEST_F(ShortcutOnX, APanelTheChordOpensOnTheOtherMonitorTakesTheStreamThere) {
    const std::vector<DisplayInfo> screens = currentDisplays();
    ASSERT_EQ(screens.size(), 2u);
    const std::uint32_t left = screens[0].isMain ? screens[1].id : screens[0].id;
    const std::uint32_t right = screens[0].isMain ? screens[0].id : screens[1].id;
    startServer();
    server->setDisplays(screens);
    const Viewer viewer = connectTrusted(0);
    viewer.send(SelectDisplay{left});
    ASSERT_TRUE(viewer.roundTrip(1));

    // Command and space: four key messages at 0 to 120 ms, looks at 510 ms and 1,160 ms.
    viewer.send(Shortcut{KeyCode::space, KeyModifiers{KeyModifiers::command}});
    ASSERT_TRUE(viewer.roundTrip(2));
    advance(300ms);
    const std::uint8_t space = spaceKeycode();
    ASSERT_NE(space, 0);
    const auto pressed = client->waitForEvents(
        1, [&](const SeenEvent& event) { return event.type == XCB_KEY_PRESS && event.detail == space; });
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_NE(pressed[0].state & XCB_MOD_MASK_4, 0) << "the Command key is held as Super";

    // The program answers with a panel of 600 x 60 in the middle of RIGHT.
    painter->fill(1280 + 980, 510, 600, 60, red);
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"selectDisplay " + std::to_string(left)}));
    advance(400ms);
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"selectDisplay " + std::to_string(left),
                                                       "selectDisplay " + std::to_string(right)}));
    advance(1s);
    EXPECT_EQ(streamCalls().size(), 2u);
    EXPECT_EQ(logCount("Following a shortcut to the display it opened on"), 1u);
}

}  // namespace
}  // namespace amberglade::testing
