#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/InputDevice.h"
#include "amberglade/protocol/InputEvent.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace amberglade::session {

// Plays a Viewer's pointer, scroll, key and text input on this machine, keeping what real hardware
// keeps: the pointer position, the buttons and keys that are down, the last press for multiple
// clicks, and the scroll not yet posted. Not thread-safe: all operations run on the server queue.
// They only keep that state and hand the device its work; the host's device does the work on a
// queue of its own (`makeXTestInputDevice`), so the server queue never waits for the X server.
//
// X has no click count field: applications count clicks from the server times and positions of
// button presses. Presses are posted as they come and the controller counts with the desktop's own
// double-click time, so a press it counts as the second of a double click reaches the server
// within that time of the first, and the applications count the same.
class InputController final : public std::enable_shared_from_this<InputController> {
public:
    struct Press {
        MouseButton button = MouseButton::left;
        Point location;   // global
        Duration time{};  // on the controller's clock
        std::int64_t count = 0;

        bool operator==(const Press&) const = default;
    };

    // How far a scroll must go, in points, for one wheel step.
    static constexpr double pointsPerWheelStep = 40;
    // The most wheel steps one scroll message posts in each direction.
    static constexpr std::int32_t mostWheelStepsPerMessage = 50;
    // The farthest apart, in points, two presses of a multiple click may be.
    static constexpr double multipleClickDistance = 4.0;
    // The most characters (Unicode scalars) one text message types; the rest of it is dropped.
    // Text messages carry what the Viewer's user types or composes at once (a dictated phrase, an
    // input-method commit), a few hundred characters at most; long text travels on the clipboard.
    // Every character costs the X server a key press and release, and one without a key on the
    // keyboard a remapping round trip, so this keeps one message to a fraction of a second of work.
    static constexpr std::size_t mostTypedCharactersPerMessage = 4096;
    // Between the keys of a chord played as a shortcut.
    static constexpr Duration shortcutKeySpacing = std::chrono::milliseconds(40);

    // Posts through XTest on the host's X display, counting clicks on the monotonic uptime clock.
    static std::shared_ptr<InputController> make(const std::vector<DisplayInfo>& displays);
    static std::shared_ptr<InputController> make(const std::vector<DisplayInfo>& displays,
                                                 std::shared_ptr<desktop::InputDevice> device,
                                                 std::function<Duration()> clock);

    // Replaces the displays that pointer input refers to; of two with one id the first wins.
    void update(const std::vector<DisplayInfo>& displays);
    // Plays one of the seven input messages.
    void handle(const InputEvent& event);
    // Lets go of every button and key the controller holds down.
    void releaseAll();
    // Plays the chord as key events `shortcutKeySpacing` apart on `queue`; the scheduled work keeps
    // the controller alive until the last event has run.
    void pressShortcut(KeyCode key, KeyModifiers modifiers, SerialQueue& queue);

    Duration doubleClickInterval() const { return device_->doubleClickInterval(); }
    const std::optional<Press>& lastPress() const { return lastPress_; }

private:
    struct ScrollRemainder {
        double x = 0;
        double y = 0;
    };

    InputController(const std::vector<DisplayInfo>& displays, std::shared_ptr<desktop::InputDevice> device,
                    std::function<Duration()> clock);

    std::optional<Point> globalPoint(const DisplayPoint& point) const;
    void move(Point global);
    void press(MouseButton button, Point global);
    void release(MouseButton button, Point global);
    void scroll(const Scroll& step);
    void key(KeyCode key, bool isDown, KeyModifiers modifiers);
    void type(std::string_view text);
    // Runs `post` with exactly `wanted` of control, shift, option and command down, pressing or
    // lifting modifier keys around it as needed. `sentKey` is left alone when it is itself a modifier key.
    void withModifiers(KeyModifiers wanted, std::optional<KeyCode> sentKey, const std::function<void()>& post);

    std::shared_ptr<desktop::InputDevice> device_;
    std::function<Duration()> clock_;
    std::map<std::uint32_t, DisplayInfo> displays_;
    std::optional<Point> position_;
    std::vector<MouseButton> pressedButtons_;
    std::optional<Press> lastPress_;
    std::unordered_map<KeyCode, std::uint16_t> heldKeys_;  // key -> the evdev code it went down with
    ScrollRemainder scrollRemainder_;
};

}  // namespace amberglade::session
