/*
 * Works on a local copy of the server's key table, stored row by row in one flat array, so lookups
 * cost no round trip. `read` fills the copy, `find` and `emptyKeycodes` walk its rows, and
 * `assign` edits the copy alone, leaving the server untouched. Nothing here refreshes it: a
 * mapping changed elsewhere shows up only after another `read`.
 */
#include "x11/KeyboardMapping.h"

#include <algorithm>

namespace amberglade::desktop {

Keysym keysymForCharacter(char32_t scalar) {
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
    // A Unicode scalar stays below 0x110000, so the OR cannot collide with the marker bit: U+20AC
    // gives 0x010020AC.
    return 0x01000000 | scalar;
}

KeyboardMapping KeyboardMapping::read(const X11Connection& connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection.raw());
    const std::uint8_t first = setup->min_keycode;
    // Both ends are included, hence the + 1; a range of 8 to 255 gives 248, which still fits in a
    // byte.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const auto reply =
        connection.wait(xcb_get_keyboard_mapping_reply, xcb_get_keyboard_mapping(connection.raw(), first, count));
    if (!reply) throw X11Error(X11Error::Kind::requestFailed, "Reading the keyboard mapping failed");

    KeyboardMapping mapping;
    mapping.firstKeycode_ = first;
    mapping.perKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    mapping.keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return mapping;
}

Keysym KeyboardMapping::keysym(std::uint8_t keycode, std::size_t column) const {
    if (keycode < firstKeycode_ || column >= perKeycode_) return noSymbol;
    // With first keycode 8 and 7 keysyms per key, keycode 10 at column 1 lands on index 2 * 7 + 1
    // = 15.
    const std::size_t index = static_cast<std::size_t>(keycode - firstKeycode_) * perKeycode_ + column;
    return index < keysyms_.size() ? keysyms_[index] : noSymbol;
}

std::optional<KeyboardMapping::Location> KeyboardMapping::find(Keysym wanted) const {
    if (perKeycode_ == 0) return std::nullopt;
    const std::size_t keycodes = keysyms_.size() / perKeycode_;
    // Columns 0 and 1 are the first group without and with Shift.
    for (const std::size_t column : {0, 1}) {
        for (std::size_t k = 0; k < keycodes; ++k) {
            const auto keycode = static_cast<std::uint8_t>(firstKeycode_ + k);
            if (keysym(keycode, column) == wanted) return Location{keycode, column == 1};
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> KeyboardMapping::emptyKeycodes() const {
    std::vector<std::uint8_t> empty;
    if (perKeycode_ == 0) return empty;
    for (std::size_t k = 0; k < keysyms_.size() / perKeycode_; ++k) {
        const auto row = keysyms_.begin() + static_cast<std::ptrdiff_t>(k * perKeycode_);
        if (std::all_of(row, row + perKeycode_, [](Keysym keysym) { return keysym == noSymbol; })) {
            empty.push_back(static_cast<std::uint8_t>(firstKeycode_ + k));
        }
    }
    return empty;
}

void KeyboardMapping::assign(std::uint8_t keycode, Keysym keysym) {
    if (keycode < firstKeycode_ || perKeycode_ == 0) return;
    const std::size_t row = static_cast<std::size_t>(keycode - firstKeycode_) * perKeycode_;
    if (row + perKeycode_ > keysyms_.size()) return;
    for (std::size_t column = 0; column < perKeycode_; ++column) {
        // Filling both columns makes the key give the same keysym with or without Shift. A real
        // keysym takes the key out of `emptyKeycodes`; assigning `noSymbol` puts it back.
        keysyms_[row + column] = column < 2 ? keysym : noSymbol;
    }
}

}  // namespace amberglade::desktop
