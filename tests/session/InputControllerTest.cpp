/*
 * Feeds viewer messages to an InputController and compares what it posts with lists of short
 * strings, which RecordingInputDevice collects until take() empties it. The fixture's clock is a
 * plain variable and stands still unless a test moves it. Most tables run all their rows through
 * one controller, so a row starts from the held keys, pointer and scroll remainder the rows before
 * it left, and their order matters. The later tests hand the work over through a Runtime, where
 * nothing is posted until the test advances it or runs it until idle.
 */
#include "amberglade/session/InputController.h"

#include "RecordingInputDevice.h"

#include "amberglade/core/VirtualClock.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/desktop/QueuedInputDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace amberglade {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;
using testing::RecordingInputDevice;

// Linux key codes in the expectations: a 30, x 45, q 16, Enter 28, Tab 15, left control 29,
// left shift 42, left alt 56, left meta 125, right shift 54.

class InputControllerTest : public ::testing::Test {
protected:
    // One display, 1000 x 500, with global origin at its top left.
    static constexpr std::uint32_t displayID = 7;
    // Takes pixels of the 1000 x 500 display and gives the fractions a message carries, so
    // expectations read in the same numbers: at(100, 50) is 0.1, 0.1 and is posted as "move
    // 100,50".
    static DisplayPoint at(double x, double y) { return DisplayPoint{displayID, x / 1000, y / 500}; }

    // The order of these members matters: they are initialized from top to bottom, and the
    // controller is made with the device and with a clock that reads now.
    std::shared_ptr<RecordingInputDevice> device = std::make_shared<RecordingInputDevice>();
    // The controller's clock reads this through the fixture, so changing it takes effect at the
    // next message.
    Duration now = 100s;
    std::shared_ptr<InputController> controller = InputController::make(
        std::vector<DisplayInfo>{DisplayInfo{displayID, "Test", {0, 0, 1000, 500}, 1000, 500, true, std::nullopt}},
        device, [this] { return now; });

    void click(DisplayPoint point, MouseButton button = MouseButton::left) {
        controller->handle(MouseDown{point, button});
        controller->handle(MouseUp{point, button});
    }
    // Needs a press the controller accepted before it, since the optional is read without a check.
    std::int64_t lastCount() const { return controller->lastPress()->count; }
};

TEST_F(InputControllerTest, QuickClicksAtOnePlaceCountUpAndAnythingElseStartsAgain) {
    struct Step {
        Duration after;  // since the previous click
        double x;
        MouseButton button;
        std::int64_t count;
    };
    // At x 15 the click is 5 points from the last one and starts again at 1; at 19 it is 4 points
    // from 15 and counts as 2. Changing the button starts again even at the same place. A gap of
    // 450 ms still continues the series and 550 ms does not, so the time limit lies between the
    // two.
    const std::vector<Step> steps{
        {0ms, 10, MouseButton::left, 1},    {200ms, 10, MouseButton::left, 2},  {200ms, 10, MouseButton::left, 3},
        {200ms, 10, MouseButton::left, 4},  {200ms, 15, MouseButton::left, 1},  {200ms, 19, MouseButton::left, 2},
        {200ms, 19, MouseButton::right, 1}, {450ms, 19, MouseButton::right, 2}, {550ms, 19, MouseButton::right, 1},
    };
    for (const Step& step : steps) {
        now += step.after;
        click(at(step.x, 20), step.button);
        EXPECT_EQ(lastCount(), step.count) << "click at x " << step.x << " after " << step.after.count() << " ns";
    }
}

TEST_F(InputControllerTest, PressesAndReleasesMoveThePointerFirstOnlyWhenItIsElsewhere) {
    controller->handle(MouseMove{at(100, 50)});
    // The pointer is already at 100,50 here, so only the button is posted.
    controller->handle(MouseDown{at(100, 50), MouseButton::left});
    controller->handle(MouseMove{at(300, 60)});
    // The last move went to 300,60, so this release first brings the pointer to 310,60. Otherwise
    // a drag would end short of where the viewer let go.
    controller->handle(MouseUp{at(310, 60), MouseButton::left});
    controller->handle(MouseDown{at(310, 60), MouseButton::left});
    controller->handle(MouseDown{at(310, 60), MouseButton::left});
    controller->handle(MouseUp{at(310, 60), MouseButton::right});
    EXPECT_EQ(device->take(), (std::vector<std::string>{"move 100,50", "left down", "move 300,60", "move 310,60",
                                                        "left up", "left down"}))
        << "a second press of a held button and a release of a button not down do nothing";
}

TEST_F(InputControllerTest, InputForAnUnknownDisplayIsIgnored) {
    controller->handle(MouseMove{DisplayPoint{displayID + 1, 0.5, 0.5}});
    controller->handle(MouseDown{DisplayPoint{displayID + 1, 0.5, 0.5}, MouseButton::left});
    EXPECT_TRUE(device->take().empty());
    // An ignored press leaves no trace in the click count either.
    EXPECT_FALSE(controller->lastPress());

    // The new list replaces the old one. The centre of the first entry is -500 + 0.5 * 500 = -250
    // across and 250 down; the duplicate would have given 1150 across.
    controller->update({DisplayInfo{displayID + 1, "New", {-500, 0, 500, 500}, 500, 500, false, std::nullopt},
                        DisplayInfo{displayID + 1, "Duplicate", {900, 0, 500, 500}, 500, 500, false, std::nullopt}});
    controller->handle(MouseMove{DisplayPoint{displayID + 1, 0.5, 0.5}});
    // The fixture's display is no longer in the list, so this move posts nothing.
    controller->handle(MouseMove{at(1, 1)});
    EXPECT_EQ(device->take(), (std::vector<std::string>{"move -250,250"})) << "the first of two entries wins";
}

TEST_F(InputControllerTest, ScrollPostsWholeWheelStepsAndKeepsTheRest) {
    constexpr double step = InputController::pointsPerWheelStep;
    struct Case {
        double dx;
        double dy;
        Scroll::Phase phase;
        std::vector<std::string> posted;
    };
    using P = Scroll::Phase;
    // The wheel strings give the vertical steps first, then the horizontal ones, with the signs of
    // dy and dx. The row with began starts from zero: had the 0.9 before it been kept, -2.5 would
    // have come to -1.6 and posted one step instead of two. It leaves 0.5 and -0.5, which the
    // momentum row brings to 1.1 and -1.1, hence "wheel -1,1".
    const std::vector<Case> cases{
        {0, 0.4 * step, P::began, {}},
        {0, 0.4 * step, P::changed, {}},
        {0, 0.4 * step, P::changed, {"wheel 1,0"}},  // 1.2 steps: one goes out, 0.2 stays
        {0, 0.7 * step, P::changed, {}},             // 0.9
        {0, 0.3 * step, P::ended, {"wheel 1,0"}},    // the end still posts what adds up to a step...
        {0, 0.9 * step, P::changed, {}},             // ...and drops the rest
        {0.5 * step, -2.5 * step, P::began, {"wheel -2,0"}},
        {0.6 * step, -0.6 * step, P::momentum, {"wheel -1,1"}},
        {0, 7.77e250, P::momentum, {"wheel 50,0"}},  // capped, and the excess is dropped...
        {0, 0, P::momentumEnded, {}},                // ...so nothing is left to post
        {std::nan(""), std::numeric_limits<double>::infinity(), P::changed, {}},
        {0, -0.3 * step, P::changed, {}},
        {0, 0.2 * step, P::cancelled, {}},
        {0, 0.9 * step, P::changed, {}},
    };
    for (const Case& c : cases) {
        controller->handle(Scroll{c.dx, c.dy, c.phase});
        EXPECT_EQ(device->take(), c.posted) << "scroll " << c.dx << ", " << c.dy;
    }
}

TEST_F(InputControllerTest, KeysGoDownWithExactlyTheModifiersTheMessageNames) {
    struct Case {
        InputEvent message;
        std::vector<std::string> posted;
    };
    // Modifiers a message names but nobody holds are pressed just around the key press, so the
    // later key up posts the key alone. A held right shift satisfies the shift modifier, and no
    // left shift is added. For control with q, the held shift is not named, so it is let go first
    // and pressed again afterwards; without that the host would see control, shift and q.
    const std::vector<Case> cases{
        {KeyDown{KeyCode(0x04), {KeyModifiers::command, KeyModifiers::option}},
         {"key 56 down", "key 125 down", "key 30 down", "key 125 up", "key 56 up"}},
        {KeyDown{KeyCode(0x04), KeyModifiers::function}, {"key 30 down"}},  // repeat; function presses nothing
        {KeyUp{KeyCode(0x04), KeyModifiers::command}, {"key 30 up"}},
        {KeyUp{KeyCode(0x04), KeyModifiers()}, {}},    // not held
        {KeyDown{KeyCode(0x66), KeyModifiers()}, {}},  // not a key the host posts
        {KeyDown{KeyCode::rightShift, KeyModifiers::shift}, {"key 54 down"}},
        {KeyDown{KeyCode(0x1B), KeyModifiers::shift}, {"key 45 down"}},  // shift already held
        {KeyDown{KeyCode(0x14), KeyModifiers::control},
         {"key 54 up", "key 29 down", "key 16 down", "key 29 up", "key 54 down"}},
        {KeyUp{KeyCode::rightShift, KeyModifiers()}, {"key 54 up"}},
    };
    // The position of the message's type in the variant is all the failure text shows; the posted
    // keys tell the rows apart.
    for (const Case& c : cases) {
        controller->handle(c.message);
        EXPECT_EQ(device->take(), c.posted) << "message " << c.message.index();
    }
}

TEST_F(InputControllerTest, TextIsTypedWithReturnAndTabAsKeysAndControlCharactersDropped) {
    struct Case {
        std::string text;
        std::vector<std::string> posted;
    };
    // A carriage return with the line feed after it is one Return, so "\r\r\n\n" gives three: the
    // first \r, the pair, and the last \n. A dropped control character does not split the text
    // around it, so "é€" and the emoji go out in one call. The malformed row is written as
    // separate literals because a hex escape takes every hex digit that follows: "\x28b" would be
    // read as one number.
    const std::vector<Case> cases{
        {"a\tb\r\nc", {"type a", "key 15 down", "key 15 up", "type b", "key 28 down", "key 28 up", "type c"}},
        {"\r\r\n\n", {"key 28 down", "key 28 up", "key 28 down", "key 28 up", "key 28 down", "key 28 up"}},
        {"\x1b\x7f\x1b", {}},
        {"é€\x1b😀", {"type é€😀"}},
        {"e\xCC\x81", {"type e\xCC\x81"}},  // a combining accent stays with its letter
        {"a\xC3\x28"
         "b\xED\xA0\x80"
         "c",
         {"type a(bc"}},  // malformed bytes are skipped
    };
    for (const Case& c : cases) {
        controller->handle(TextInput{c.text});
        EXPECT_EQ(device->take(), c.posted) << c.text;
    }
}

// Every character costs the X server work; a text message of megabytes once held the server queue
// for most of a minute. What one message types is capped, wherever in it the cap falls.
TEST_F(InputControllerTest, OneTextMessageTypesAtMostItsLimitOfCharacters) {
    constexpr std::size_t most = InputController::mostTypedCharactersPerMessage;
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    std::vector<std::string> linesTyped;
    // Each line "abc\n" uses four characters of the limit, as its Return counts like a letter. The
    // expected list therefore fits only while the limit is a multiple of four.
    for (std::size_t i = 0; i < most / 4; ++i) {
        linesTyped.insert(linesTyped.end(), {"type abc", "key 28 down", "key 28 up"});
    }
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> posted;
    };
    // The limit counts characters, not bytes: the two-byte letters go out as twice the limit in
    // bytes and the emoji as four times.
    const std::vector<Case> cases{
        {"exactly the limit", std::string(most, 'x'), {"type " + std::string(most, 'x')}},
        {"one more", std::string(most + 1, 'x'), {"type " + std::string(most, 'x')}},
        {"megabytes of lines", repeated("abc\n", 1'000'000), linesTyped},
        {"two-byte letters", repeated("\xC3\xA9", 100'000), {"type " + repeated("\xC3\xA9", most)}},
        {"four-byte emoji", repeated("\xF0\x9F\x98\x80", 10'000), {"type " + repeated("\xF0\x9F\x98\x80", most)}},
    };
    for (const Case& c : cases) {
        controller->handle(TextInput{c.text});
        EXPECT_EQ(device->take(), c.posted) << c.label;
    }
}

TEST_F(InputControllerTest, TextIsTypedWithoutTheModifiersTheViewerHolds) {
    controller->handle(KeyDown{KeyCode::leftShift, KeyModifiers::shift});
    controller->handle(KeyDown{KeyCode::leftCommand, {KeyModifiers::shift, KeyModifiers::command}});
    // Throws away the two presses, so the next take() holds only what the text caused.
    device->take();
    controller->handle(TextInput{"x"});
    const auto posted = device->take();
    // Stops the test when the count is wrong, since the index and iterators below would otherwise
    // run past the end.
    ASSERT_EQ(posted.size(), 5u);
    EXPECT_EQ(posted[2], "type x");
    EXPECT_EQ((std::vector<std::string>(posted.begin(), posted.begin() + 2)),
              (std::vector<std::string>{"key 42 up", "key 125 up"}));
    // The modifiers come back in the order they were let go, so the host again matches what the
    // viewer still holds.
    EXPECT_EQ((std::vector<std::string>(posted.begin() + 3, posted.end())),
              (std::vector<std::string>{"key 42 down", "key 125 down"}));
}

TEST_F(InputControllerTest, ReleaseAllLetsGoOfButtonsLastFirstThenKeysThenModifiers) {
    controller->handle(MouseDown{at(10, 10), MouseButton::left});
    controller->handle(MouseDown{at(10, 10), MouseButton::right});
    controller->handle(KeyDown{KeyCode(0x04), KeyModifiers()});
    controller->handle(KeyDown{KeyCode::leftShift, KeyModifiers::shift});
    device->take();

    controller->releaseAll();
    EXPECT_EQ(device->take(), (std::vector<std::string>{"right up", "left up", "key 30 up", "key 42 up"}));
    controller->releaseAll();
    EXPECT_TRUE(device->take().empty()) << "nothing is held any more";
    // The viewer's own key up may arrive after everything was released; it must not post a second
    // release.
    controller->handle(KeyUp{KeyCode(0x04), KeyModifiers()});
    EXPECT_TRUE(device->take().empty());
    EXPECT_EQ(lastCount(), 1) << "the last press is kept";
}

// No mouse message has come, so there is no place at which a button could be released, and the
// keys must still be let go.
TEST_F(InputControllerTest, ReleaseAllWithoutAPointerPositionReleasesOnlyKeys) {
    controller->handle(KeyDown{KeyCode(0x1B), KeyModifiers()});
    controller->handle(KeyDown{KeyCode::leftShift, KeyModifiers()});
    device->take();
    controller->releaseAll();
    EXPECT_EQ(device->take(), (std::vector<std::string>{"key 45 up", "key 42 up"}));
}

TEST_F(InputControllerTest, AShortcutPlaysItsKeysFortyMillisecondsApart) {
    // These are destroyed from the bottom up, so the clock outlives the runtime that points to it,
    // and the runtime outlives the queue.
    VirtualClock clock;
    Runtime runtime(Runtime::Options{0, &clock});
    SerialQueue queue("com.brel.amberglade.test.input", runtime);
    std::weak_ptr<InputController> weak = controller;

    controller->pressShortcut(KeyCode(0x14), {KeyModifiers::control, KeyModifiers::command}, queue);
    // Gives up the test's own reference, so from here only the scheduled work can keep the
    // controller alive.
    controller.reset();
    ASSERT_FALSE(weak.expired()) << "the scheduled keys keep the controller";

    std::vector<std::size_t> postedByTime;
    for (int i = 0; i < 6; ++i) {
        // The first advance is by zero because the first key is due at once; each later one brings
        // exactly one more. lines() does not empty the record, so the sizes grow from 1 to 6.
        runtime.advance(std::chrono::milliseconds(i == 0 ? 0 : 40));
        postedByTime.push_back(device->lines().size());
    }
    EXPECT_EQ(postedByTime, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(device->take(), (std::vector<std::string>{"key 29 down", "key 125 down", "key 16 down", "key 16 up",
                                                        "key 125 up", "key 29 up"}));
    // The last key has been posted, and with it the last reference to the controller has gone.
    EXPECT_TRUE(weak.expired());
}

// The controller runs on the server queue; making the device and typing wait for the X server. So
// the controller only hands the work over, and the device's own queue makes it and does the work,
// in order.
TEST(QueuedInputDeviceTest, TheServerQueueHandsInputOverAndTheInputQueuePostsItInOrder) {
    Runtime runtime(Runtime::Options{0});
    const auto recorder = std::make_shared<RecordingInputDevice>();
    int made = 0;
    const auto controller = InputController::make(
        std::vector<DisplayInfo>{DisplayInfo{1, "Test", {0, 0, 1000, 500}, 1000, 500, true, std::nullopt}},
        std::make_shared<QueuedInputDevice>(
            [&] {
                ++made;
                return recorder;
            },
            runtime),
        [] { return Duration::zero(); });
    EXPECT_EQ(made, 0) << "the caller's queue made the device";
    // With no device made yet there is nothing to ask, so the usual interval is given; once the
    // queue has run, the answer is 500 ms.
    EXPECT_EQ(controller->doubleClickInterval(), usualDoubleClickInterval);

    controller->handle(MouseMove{DisplayPoint{1, 0.5, 0.5}});
    controller->handle(KeyDown{KeyCode(0x04), KeyModifiers()});
    // The text uses up the whole limit, so the line feed after it is dropped and no Return shows
    // up in the expected list.
    controller->handle(TextInput{std::string(InputController::mostTypedCharactersPerMessage, 'x') + "\n"});
    controller->handle(KeyUp{KeyCode(0x04), KeyModifiers()});
    EXPECT_TRUE(recorder->lines().empty()) << "the caller's queue typed";

    runtime.runUntilIdle();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(controller->doubleClickInterval(), 500ms);
    EXPECT_EQ(recorder->take(),
              (std::vector<std::string>{"move 500,250", "key 30 down",
                                        "type " + std::string(InputController::mostTypedCharactersPerMessage, 'x'),
                                        "key 30 up"}));
}

// However fast input comes and however slowly the X server takes it, the work waiting stays
// bounded; what is dropped never leaves a key or button held.
TEST(QueuedInputDeviceTest, WorkWaitingIsBoundedAndNothingStaysHeld) {
    Runtime runtime(Runtime::Options{0});
    const auto recorder = std::make_shared<RecordingInputDevice>();
    QueuedInputDevice queued([recorder] { return recorder; }, runtime);
    // The key press and each character count as one piece of work, so the press and this text
    // together fill the queue exactly. The text goes straight to the device, where the
    // controller's limit per message does not apply.
    const std::string filling(QueuedInputDevice::mostPendingWork - 1, 'x');

    queued.key(30, true);
    queued.type(std::u32string(filling.begin(), filling.end()));
    // Full: new work is dropped, and so are the releases of presses that were dropped.
    queued.type(U"y");
    queued.movePointer(Point{1, 1});
    queued.wheel(1, 0);
    queued.button(MouseButton::left, true);
    queued.key(31, true);
    queued.key(31, false);
    queued.button(MouseButton::left, false);
    // The release of a press that went through always goes.
    queued.key(30, false);

    runtime.runUntilIdle();
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"key 30 down", "type " + filling, "key 30 up"}));
    queued.type(U"z");
    runtime.runUntilIdle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"type z"}) << "room again once the queue has run";
}

TEST(InputWithoutXServerTest, InputIsDroppedAndNoDisplaysAreListed) {
    const char* display = std::getenv("DISPLAY");
    // Copied before the variable is removed, as the pointer from getenv may no longer be valid
    // after that.
    const std::optional<std::string> previous = display != nullptr ? std::optional<std::string>(display) : std::nullopt;
    ::unsetenv("DISPLAY");

    EXPECT_TRUE(currentDisplays().empty());
    const DisplayInfo screen{1, "Screen", {0, 0, 800, 600}, 800, 600, true, std::nullopt};
    Runtime runtime(Runtime::Options{0});
    const auto controller = InputController::make(std::vector<DisplayInfo>{screen}, makeXTestInputDevice(runtime),
                                                  [] { return Duration::zero(); });
    // The press leaves a button held, so releaseAll below has something to let go even with no X
    // server to take it.
    controller->handle(MouseDown{DisplayPoint{1, 0.5, 0.5}, MouseButton::left});
    controller->handle(TextInput{"é"});
    controller->releaseAll();
    runtime.runUntilIdle();
    EXPECT_EQ(controller->doubleClickInterval(), 400ms);
    EXPECT_EQ(controller->lastPress()->count, 1) << "the controller keeps its state all the same";

    // The environment belongs to the whole process, so later tests would miss the variable. The
    // checks above are EXPECTs, which carry on after a failure, so a failed one does not skip this
    // line.
    if (previous) ::setenv("DISPLAY", previous->c_str(), 1);
}

}  // namespace
}  // namespace amberglade
