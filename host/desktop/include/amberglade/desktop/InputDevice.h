#pragma once

#include "amberglade/core/Clock.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/protocol/DisplayGeometry.h"
#include "amberglade/protocol/InputValues.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace amberglade::desktop {

// GTK's and Qt's double-click time when the desktop publishes none.
inline constexpr Duration usualDoubleClickInterval = std::chrono::milliseconds(400);

// Where an `InputController`'s input lands: the X server through XTest on the host, a recorder in
// tests. Operations are called from one queue at a time and never fail; input the device cannot
// deliver is dropped.
class InputDevice {
public:
    virtual ~InputDevice() = default;

    // The desktop's double-click time: presses of one button closer together than this are one
    // multiple click to the applications.
    virtual Duration doubleClickInterval() const = 0;
    // The display layout changed, so global coordinates may start at another root pixel.
    virtual void displaysChanged() = 0;

    // Moves the pointer to a point in global coordinates.
    virtual void movePointer(Point global) = 0;
    virtual void button(MouseButton button, bool isDown) = 0;
    // Whole wheel steps; positive `vertical` scrolls up, positive `horizontal` scrolls left.
    virtual void wheel(std::int32_t vertical, std::int32_t horizontal) = 0;
    // One key by its Linux input event code (KEY_*).
    virtual void key(std::uint16_t evdevCode, bool isDown) = 0;
    // Types printable characters (never control characters) whatever the keyboard layout.
    virtual void type(std::u32string_view characters) = 0;
};

// A device that posts through XTest on the host's X display (see `X11Connection::shared`). Without
// an X server or XTest it drops everything and reports the usual double-click time. It
// is made and does its work on a queue of its own on `runtime` (`QueuedInputDevice`): the caller
// never waits for the X server.
std::shared_ptr<InputDevice> makeXTestInputDevice(Runtime& runtime = Runtime::shared());

// Whether the host's X display can be reached and offers XTest, so input can be posted at all.
bool xTestReachable();

}  // namespace amberglade::desktop
