#pragma once

#include "x11/X11Connection.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace amberglade::desktop {

using Keysym = std::uint32_t;
inline constexpr Keysym noSymbol = 0;

// The keysym X uses for a Unicode scalar: Latin-1 keysyms are the code points themselves, every
// other character has the Unicode keysym 0x01000000 + code point.
Keysym keysymForCharacter(char32_t scalar);

// A copy of the server's core keyboard mapping (keycode -> keysyms of group 1 and its levels).
class KeyboardMapping {
public:
    struct Location {
        std::uint8_t keycode = 0;
        bool needsShift = false;

        bool operator==(const Location&) const = default;
    };

    // Throws `X11Error` when the server does not answer.
    static KeyboardMapping read(const X11Connection& connection);

    // A key that types `keysym` alone or with Shift; unshifted keys are preferred.
    std::optional<Location> find(Keysym keysym) const;
    // Keys that carry no keysym at all, free to take a temporary one.
    std::vector<std::uint8_t> emptyKeycodes() const;
    Keysym keysym(std::uint8_t keycode, std::size_t column) const;
    std::uint8_t keysymsPerKeycode() const { return perKeycode_; }
    // Notes a change already made on the server.
    void assign(std::uint8_t keycode, Keysym keysym);

private:
    std::uint8_t firstKeycode_ = 0;
    std::uint8_t perKeycode_ = 0;
    std::vector<Keysym> keysyms_;
};

}  // namespace amberglade::desktop
