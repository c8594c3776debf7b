#pragma once

#include "amberglade/desktop/InputDevice.h"
#include "x11/KeyboardMapping.h"
#include "x11/X11Connection.h"

#include <memory>
#include <vector>

namespace amberglade::desktop {

// Posts input through XTest on a connection of its own (its requests have no replies, so their
// errors and the keymap notices they cause stay off connections that others read).
//
// Characters the keyboard layout cannot type get a temporary keysym on a key that has none. The
// entry stays until the device goes away (or the key is needed for another character), because
// applications look keys up when they read the event, which may be after the key went out.
class XTestInputDevice final : public InputDevice {
public:
    // Connects to $DISPLAY. Without an X server with XTest it drops everything until a change of
    // displays finds one.
    XTestInputDevice();
    ~XTestInputDevice() override;
    XTestInputDevice(const XTestInputDevice&) = delete;
    XTestInputDevice& operator=(const XTestInputDevice&) = delete;

    Duration doubleClickInterval() const override { return doubleClickInterval_; }
    void displaysChanged() override;
    void movePointer(Point global) override;
    void button(MouseButton button, bool isDown) override;
    void wheel(std::int32_t vertical, std::int32_t horizontal) override;
    void key(std::uint16_t evdevCode, bool isDown) override;
    void type(std::u32string_view characters) override;

private:
    bool usable() const;
    void connect();
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t rootX = 0, std::int16_t rootY = 0);
    void tapButton(std::uint8_t button, std::int32_t times);
    void done();
    void markUsed(std::uint8_t keycode);
    std::optional<KeyboardMapping::Location> temporaryKey(KeyboardMapping& mapping, Keysym keysym);
    void restoreTemporaryKeys();

    std::shared_ptr<X11Connection> connection_;
    Point origin_;
    Duration doubleClickInterval_{};
    struct TemporaryKey {
        std::uint8_t keycode = 0;
        Keysym keysym = 0;
    };
    std::vector<TemporaryKey> temporaryKeys_;  // least recently used first
};

}  // namespace amberglade::desktop
