/*
 * Turns pointer, button, wheel, key and text input into XTest events on the device's own
 * connection. The input methods return at once when `usable` is false; otherwise they queue events
 * with `fake` and send them with `done`. `type` also lends empty keycodes to characters the layout
 * lacks, and `temporaryKeys_` remembers these between calls so that the destructor can hand them
 * back. A lost connection is replaced only in `displaysChanged`, which the constructor also uses
 * to connect for the first time.
 */
#include "x11/XTestInputDevice.h"

#include "amberglade/desktop/QueuedInputDevice.h"
#include "x11/MonitorLayout.h"
#include "x11/XSettings.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace amberglade::desktop {
namespace {

constexpr std::uint8_t evdevToXKeycode = 8;
constexpr std::uint16_t evdevLeftShift = 42;

std::uint8_t xButton(MouseButton button) {
    switch (button) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
    }
    return 1;
}

// Floors the sum, so -0.5 becomes -1 rather than 0, then clamps it, since casting a double outside
// the 16-bit range is undefined: 40000 ends up as 32767. Infinite and NaN sums give 0.
std::int16_t rootCoordinate(double global, double origin) {
    const double root = std::floor(global + origin);
    if (!std::isfinite(root)) return 0;
    return static_cast<std::int16_t>(std::clamp(root, double{std::numeric_limits<std::int16_t>::min()},
                                                double{std::numeric_limits<std::int16_t>::max()}));
}

Duration readDoubleClickInterval(const X11Connection* connection) {
    if (connection == nullptr) return usualDoubleClickInterval;
    const auto milliseconds = xsettingsInteger(*connection, "Net/DoubleClickTime");
    if (!milliseconds || *milliseconds <= 0) return usualDoubleClickInterval;
    return std::chrono::milliseconds(*milliseconds);
}

}  // namespace

std::shared_ptr<InputDevice> makeXTestInputDevice(Runtime& runtime) {
    return std::make_shared<QueuedInputDevice>([] { return std::make_shared<XTestInputDevice>(); }, runtime);
}

bool xTestReachable() {
    const auto connection = X11Connection::shared();
    return connection && connection->hasExtension(&xcb_test_id);
}

XTestInputDevice::XTestInputDevice() {
    // Must come first, because the interval is read over the connection this opens; without one
    // the usual interval is used.
    displaysChanged();
    doubleClickInterval_ = readDoubleClickInterval(connection_.get());
}

XTestInputDevice::~XTestInputDevice() {
    if (!usable()) return;
    restoreTemporaryKeys();
    // The restoring requests may sit in the output buffer until this flush.
    done();
}

bool XTestInputDevice::usable() const { return connection_ && !connection_->hasFailed(); }

void XTestInputDevice::connect() {
    connection_.reset();
    // Keys mapped on a server that went away are nothing to restore.
    temporaryKeys_.clear();
    try {
        auto connection = X11Connection::open();
        if (connection->hasExtension(&xcb_test_id)) connection_ = std::move(connection);
    } catch (const X11Error&) {}
}

void XTestInputDevice::displaysChanged() {
    if (!usable()) connect();
    if (!usable()) return;
    origin_ = globalOriginInRoot(*connection_).value_or(Point{});
}

// Only queues the request, so callers must have checked `usable` and must call `done` afterwards.
// The coordinates matter for motion alone, where a detail of 0 makes them absolute.
void XTestInputDevice::fake(std::uint8_t type, std::uint8_t detail, std::int16_t rootX, std::int16_t rootY) {
    xcb_test_fake_input(connection_->raw(), type, detail, XCB_CURRENT_TIME, connection_->root(), rootX, rootY, 0);
}

void XTestInputDevice::done() {
    connection_->flush();
    // Nothing here asked for events; whatever arrives (keymap notices, errors) is of no use.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->raw())) std::free(event);
}

void XTestInputDevice::movePointer(Point global) {
    if (!usable()) return;
    fake(XCB_MOTION_NOTIFY, 0, rootCoordinate(global.x, origin_.x), rootCoordinate(global.y, origin_.y));
    done();
}

void XTestInputDevice::button(MouseButton button, bool isDown) {
    if (!usable()) return;
    fake(isDown ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButton(button));
    done();
}

void XTestInputDevice::tapButton(std::uint8_t button, std::int32_t times) {
    for (std::int32_t i = 0; i < times; ++i) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }
}

// The sign picks the button and the size the number of clicks: a vertical of -3 taps button 5
// three times, and 0 taps nothing.
void XTestInputDevice::wheel(std::int32_t vertical, std::int32_t horizontal) {
    if (!usable()) return;
    // Buttons 4 and 5 turn the wheel up and down, 6 and 7 tilt it left and right.
    tapButton(vertical > 0 ? 4 : 5, std::abs(vertical));
    tapButton(horizontal > 0 ? 6 : 7, std::abs(horizontal));
    done();
}

void XTestInputDevice::key(std::uint16_t evdevCode, bool isDown) {
    // X keycodes fit in one byte, so the highest code that passes is 247, which becomes 255.
    if (!usable() || evdevCode + evdevToXKeycode > std::numeric_limits<std::uint8_t>::max()) return;
    fake(isDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(evdevCode + evdevToXKeycode));
    done();
}

void XTestInputDevice::type(std::u32string_view characters) {
    if (!usable()) return;
    KeyboardMapping mapping;
    try {
        // Read anew for each text, because other clients may have changed the mapping since; keys
        // lent by earlier calls are part of it.
        mapping = KeyboardMapping::read(*connection_);
    } catch (const X11Error&) {
        return;
    }
    const auto shift = static_cast<std::uint8_t>(evdevLeftShift + evdevToXKeycode);
    for (const char32_t character : characters) {
        const Keysym keysym = keysymForCharacter(character);
        auto location = mapping.find(keysym);
        if (location) {
            markUsed(location->keycode);
        } else {
            location = temporaryKey(mapping, keysym);
        }
        if (!location) continue;
        if (location->needsShift) fake(XCB_KEY_PRESS, shift);
        fake(XCB_KEY_PRESS, location->keycode);
        fake(XCB_KEY_RELEASE, location->keycode);
        if (location->needsShift) fake(XCB_KEY_RELEASE, shift);
    }
    done();
}

// Moves a lent key to the back of the list, so it is the last to be reused: using b in [a, b, c]
// gives [a, c, b]. Keys of the layout itself are not in the list and change nothing.
void XTestInputDevice::markUsed(std::uint8_t keycode) {
    const auto used = std::find_if(temporaryKeys_.begin(), temporaryKeys_.end(),
                                   [&](const TemporaryKey& temporary) { return temporary.keycode == keycode; });
    if (used != temporaryKeys_.end()) std::rotate(used, used + 1, temporaryKeys_.end());
}

// Taking an empty key and reusing a lent one both leave the chosen key at the back of the list,
// where its keycode is read below. With neither to be had, the caller skips the character.
std::optional<KeyboardMapping::Location> XTestInputDevice::temporaryKey(KeyboardMapping& mapping, Keysym keysym) {
    const std::vector<std::uint8_t> empty = mapping.emptyKeycodes();
    if (!empty.empty()) {
        temporaryKeys_.push_back(TemporaryKey{empty.front(), keysym});
    } else if (!temporaryKeys_.empty()) {
        // Every free key is taken: reuse the one typed longest ago.
        std::rotate(temporaryKeys_.begin(), temporaryKeys_.begin() + 1, temporaryKeys_.end());
        temporaryKeys_.back().keysym = keysym;
    } else {
        return std::nullopt;
    }
    const std::uint8_t keycode = temporaryKeys_.back().keycode;

    std::vector<xcb_keysym_t> row(mapping.keysymsPerKeycode(), noSymbol);
    // The plain and shifted positions get the same keysym, so the key types the character whether
    // or not Shift is held.
    std::fill_n(row.begin(), std::min<std::size_t>(2, row.size()), keysym);
    try {
        connection_->check(xcb_change_keyboard_mapping_checked(connection_->raw(), 1, keycode,
                                                               mapping.keysymsPerKeycode(), row.data()),
                           "Mapping a key for typing");
    } catch (const X11Error&) {
        temporaryKeys_.pop_back();
        return std::nullopt;
    }
    // Keeps the caller's copy in step, so the same character later in this text finds this key
    // instead of taking another.
    mapping.assign(keycode, keysym);
    return KeyboardMapping::Location{keycode, false};
}

void XTestInputDevice::restoreTemporaryKeys() {
    if (temporaryKeys_.empty()) return;
    KeyboardMapping mapping;
    try {
        mapping = KeyboardMapping::read(*connection_);
    } catch (const X11Error&) {
        return;
    }
    // A row of nothing but `noSymbol` makes the keycode empty again.
    const std::vector<xcb_keysym_t> empty(mapping.keysymsPerKeycode(), noSymbol);
    for (const TemporaryKey& temporary : temporaryKeys_) {
        // A key that someone else has mapped since is theirs now.
        if (mapping.keysym(temporary.keycode, 0) != temporary.keysym) continue;
        xcb_change_keyboard_mapping(connection_->raw(), 1, temporary.keycode, mapping.keysymsPerKeycode(),
                                    empty.data());
    }
    temporaryKeys_.clear();
}

}  // namespace amberglade::desktop
