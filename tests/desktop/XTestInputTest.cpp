#include "X11Fixture.h"

#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/session/InputController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t shiftMask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t controlMask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t altMask = XCB_MOD_MASK_1;
constexpr std::uint16_t superMask = XCB_MOD_MASK_4;
constexpr std::uint16_t modifierMasks = 0xFF;
constexpr std::uint16_t buttonMasks =
    XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;

bool isKey(const SeenEvent& event) { return event.type == XCB_KEY_PRESS || event.type == XCB_KEY_RELEASE; }
bool isButton(const SeenEvent& event) { return event.type == XCB_BUTTON_PRESS || event.type == XCB_BUTTON_RELEASE; }

class XTestInputTest : public X11Fixture {
protected:
    void SetUp() override {
        X11Fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(client->openWindow());
        displays = currentDisplays();
        ASSERT_EQ(displays.size(), 2u);
    }

    // What an application reads from a key event: its keysym, chosen by Shift in its state (a key
    // with nothing in its Shift column reads its first column).
    struct Key {
        std::uint8_t type;
        std::uint32_t keysym;
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> keys(const std::vector<SeenEvent>& events) const {
        std::vector<Key> result;
        for (const SeenEvent& event : events) {
            std::uint32_t keysym = client->keysym(event.detail, (event.state & shiftMask) != 0 ? 1 : 0);
            if (keysym == 0) keysym = client->keysym(event.detail, 0);
            result.push_back(Key{event.type, keysym});
        }
        return result;
    }

    std::vector<DisplayInfo> displays;
};

// How GTK and Qt count clicks: a press of the same button within the double-click time of the
// previous one, no farther away than their default distance, adds one to its count.
std::vector<int> clickCounts(const std::vector<SeenEvent>& presses, std::uint32_t intervalMilliseconds) {
    std::vector<int> counts;
    for (std::size_t i = 0; i < presses.size(); ++i) {
        const SeenEvent& press = presses[i];
        int count = 1;
        if (i > 0) {
            const SeenEvent& previous = presses[i - 1];
            const bool near =
                std::abs(press.rootX - previous.rootX) <= 5 && std::abs(press.rootY - previous.rootY) <= 5;
            if (press.detail == previous.detail && press.time - previous.time <= intervalMilliseconds && near) {
                count = counts.back() + 1;
            }
        }
        counts.push_back(count);
    }
    return counts;
}

TEST_F(XTestInputTest, PointerMovesLandOnTheRootPixelsOfTheirDisplay) {
    const auto controller = InputController::make(displays);
    struct Case {
        std::uint32_t displayID;
        double x;
        double y;
        std::int16_t rootX;
        std::int16_t rootY;
    };
    // LEFT spans root (0, 56) to (1280, 1080); RIGHT, the main display, (1280, 0) to (3840, 1080).
    const Case cases[] = {
        {leftID(), 0.25, 0.5, 320, 568},
        {leftID(), 0, 0, 0, 56},
        {leftID(), 1, 1, 1279, 1079},
        {rightID(), 0.5, 0.25, 2560, 270},
    };
    for (const Case& c : cases) {
        controller->handle(MouseMove{DisplayPoint{c.displayID, c.x, c.y}});
        EXPECT_TRUE(eventually([&] {
            const auto pointer = client->pointer();
            return pointer.rootX == c.rootX && pointer.rootY == c.rootY;
        })) << "("
            << c.x << ", " << c.y << ") on display " << c.displayID << " ended at (" << client->pointer().rootX << ", "
            << client->pointer().rootY << ")";
    }
}

TEST_F(XTestInputTest, AClickAndADoubleClickArriveWithTheDesktopsTiming) {
    ASSERT_TRUE(client->publishIntegerSetting("Net/DoubleClickTime", 300));
    const auto controller = InputController::make(displays);
    // The device reads the desktop's settings on its own queue, once it is made there.
    ASSERT_TRUE(eventually([&] { return controller->doubleClickInterval() == std::chrono::milliseconds(300); }))
        << roundedMilliseconds(controller->doubleClickInterval()) << " ms";

    const DisplayPoint point{leftID(), 0.5, 0.5};
    const auto click = [&] {
        controller->handle(MouseDown{point, MouseButton::left});
        controller->handle(MouseUp{point, MouseButton::left});
    };
    click();
    std::this_thread::sleep_for(450ms);
    click();
    ASSERT_EQ(controller->lastPress()->count, 1);
    click();
    ASSERT_EQ(controller->lastPress()->count, 2);

    const auto buttons = client->waitForEvents(6, isButton);
    ASSERT_EQ(buttons.size(), 6u);
    std::vector<SeenEvent> presses;
    for (const SeenEvent& event : buttons) {
        EXPECT_EQ(event.detail, 1) << "the left button is X button 1";
        EXPECT_EQ(event.rootX, 640);
        EXPECT_EQ(event.rootY, 568);
        if (event.type == XCB_BUTTON_PRESS) presses.push_back(event);
    }
    EXPECT_EQ(buttons[1].type, XCB_BUTTON_RELEASE);
    EXPECT_EQ(clickCounts(presses, 300), (std::vector<int>{1, 1, 2}));
}

TEST_F(XTestInputTest, TheRightAndMiddleButtonsAndTheWheelAreTheirXButtons) {
    const auto controller = InputController::make(displays);
    const DisplayPoint point{rightID(), 0.5, 0.5};
    controller->handle(MouseDown{point, MouseButton::right});
    controller->handle(MouseUp{point, MouseButton::right});
    controller->handle(MouseDown{point, MouseButton::middle});
    controller->handle(MouseUp{point, MouseButton::middle});
    // Two and a half steps up, then one step right.
    controller->handle(Scroll{0, 2.5 * InputController::pointsPerWheelStep, Scroll::Phase::began});
    controller->handle(Scroll{-InputController::pointsPerWheelStep, 0, Scroll::Phase::changed});

    const auto presses =
        client->waitForEvents(5, [](const SeenEvent& event) { return event.type == XCB_BUTTON_PRESS; });
    std::vector<int> buttons;
    buttons.reserve(presses.size());
    for (const SeenEvent& press : presses) buttons.push_back(press.detail);
    EXPECT_EQ(buttons, (std::vector<int>{3, 2, 4, 4, 7}));
}

TEST_F(XTestInputTest, KeysArriveWithTheModifiersTheMessageNames) {
    const auto controller = InputController::make(displays);
    struct Case {
        KeyCode key;
        KeyModifiers modifiers;
        std::uint16_t state;
        std::vector<Key> expected;
    };
    constexpr std::uint8_t press = XCB_KEY_PRESS;
    constexpr std::uint8_t release = XCB_KEY_RELEASE;
    constexpr std::uint32_t controlL = 0xFFE3, shiftL = 0xFFE1, altL = 0xFFE9, superL = 0xFFEB;
    const Case cases[] = {
        {KeyCode(0x04),
         {KeyModifiers::control, KeyModifiers::shift},
         controlMask | shiftMask,
         {{press, controlL}, {press, shiftL}, {press, 'A'}, {release, shiftL}, {release, controlL}, {release, 'a'}}},
        {KeyCode(0x14),
         {KeyModifiers::command, KeyModifiers::option},
         superMask | altMask,
         {{press, altL}, {press, superL}, {press, 'q'}, {release, superL}, {release, altL}, {release, 'q'}}},
        {KeyCode::returnKey, KeyModifiers(), 0, {{press, 0xFF0D}, {release, 0xFF0D}}},
    };
    for (const Case& c : cases) {
        client->clearEvents();
        controller->handle(KeyDown{c.key, c.modifiers});
        controller->handle(KeyUp{c.key, c.modifiers});
        const auto events = client->waitForEvents(c.expected.size(), isKey);
        EXPECT_EQ(keys(events), c.expected) << "key " << c.key.rawValue();
        const auto main = std::find_if(events.begin(), events.end(), [&](const SeenEvent& event) {
            return event.type == press && client->keysym(event.detail, 0) != controlL &&
                   client->keysym(event.detail, 0) != shiftL && client->keysym(event.detail, 0) != altL &&
                   client->keysym(event.detail, 0) != superL;
        });
        ASSERT_NE(main, events.end());
        EXPECT_EQ(main->state & modifierMasks, c.state) << "key " << c.key.rawValue();
    }
}

TEST_F(XTestInputTest, TypedTextArrivesAsItsKeysymsWhateverTheLayout) {
    const auto controller = InputController::make(displays);
    constexpr std::uint8_t press = XCB_KEY_PRESS;
    constexpr std::uint8_t release = XCB_KEY_RELEASE;
    struct Case {
        std::string text;
        std::vector<Key> expected;
    };
    constexpr std::uint32_t eacute = 0xE9, euro = 0x010020AC, shiftL = 0xFFE1, returnKey = 0xFF0D;
    const Case cases[] = {
        // Neither is on a US keyboard: both come through keys mapped for the moment.
        {"é€", {{press, eacute}, {release, eacute}, {press, euro}, {release, euro}}},
        {"aB\n",
         {{press, 'a'},
          {release, 'a'},
          {press, shiftL},
          {press, 'B'},
          {release, 'B'},
          {release, shiftL},
          {press, returnKey},
          {release, returnKey}}},
    };
    for (const Case& c : cases) {
        client->clearEvents();
        controller->handle(TextInput{c.text});
        const auto events = client->waitForEvents(c.expected.size(), isKey);
        EXPECT_EQ(keys(events), c.expected) << c.text;
    }
}

TEST_F(XTestInputTest, ReleaseAllLeavesNoKeyOrButtonDown) {
    const auto controller = InputController::make(displays);
    controller->handle(MouseDown{DisplayPoint{rightID(), 0.1, 0.1}, MouseButton::left});
    controller->handle(MouseDown{DisplayPoint{rightID(), 0.1, 0.1}, MouseButton::right});
    controller->handle(KeyDown{KeyCode::leftShift, KeyModifiers::shift});
    controller->handle(KeyDown{KeyCode(0x1B), KeyModifiers::shift});
    ASSERT_TRUE(eventually([&] {
        return client->keysDown().size() == 2 &&
               (client->pointer().mask & buttonMasks) == (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3);
    }));

    controller->releaseAll();
    EXPECT_TRUE(eventually([&] { return client->keysDown().empty() && (client->pointer().mask & buttonMasks) == 0; }))
        << client->keysDown().size() << " keys still down, pointer mask " << client->pointer().mask;
}

}  // namespace
}  // namespace amberglade::testing
