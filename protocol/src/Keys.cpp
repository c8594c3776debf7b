/*
 * Turns letters, digits and function-key numbers into key codes, and expands a key with modifiers
 * into press and release events. The lookups return nullopt for input outside their range. The
 * expansion tracks which modifiers are down, so that each event carries the state after its own
 * change.
 */
#include "amberglade/protocol/Keys.h"

#include <array>
#include <utility>

namespace amberglade {

std::optional<KeyCode> KeyCode::letter(std::string_view character) {
    if (character.size() != 1) return std::nullopt;
    const char c = character.front();
    if (c >= 'a' && c <= 'z') return KeyCode(static_cast<std::uint16_t>(0x04 + (c - 'a')));
    if (c >= 'A' && c <= 'Z') return KeyCode(static_cast<std::uint16_t>(0x04 + (c - 'A')));
    return std::nullopt;
}

std::optional<KeyCode> KeyCode::digit(int value) {
    // Zero comes after nine in the codes: 1 gives 0x1E, 9 gives 0x26 and 0 gives 0x27.
    if (value == 0) return KeyCode(0x27);
    if (value >= 1 && value <= 9) return KeyCode(static_cast<std::uint16_t>(value + 0x1D));
    return std::nullopt;
}

std::optional<KeyCode> KeyCode::function(int number) {
    if (number >= 1 && number <= 12) return KeyCode(static_cast<std::uint16_t>(number + 0x39));
    return std::nullopt;
}

std::vector<InputEvent> keyPresses(KeyCode key, KeyModifiers modifiers) {
    static constexpr std::array<std::pair<KeyModifiers, KeyCode>, 4> modifierKeys{{
        {KeyModifiers::control, KeyCode::leftControl},
        {KeyModifiers::option, KeyCode::leftOption},
        {KeyModifiers::shift, KeyCode::leftShift},
        {KeyModifiers::command, KeyCode::leftCommand},
    }};

    // Keeps the table's order, whatever order the caller combined the modifiers in.
    std::vector<std::pair<KeyModifiers, KeyCode>> pressed;
    for (const auto& row : modifierKeys) {
        if (modifiers.contains(row.first)) pressed.push_back(row);
    }

    std::vector<InputEvent> events;
    events.reserve(2 * pressed.size() + 2);
    KeyModifiers held;
    for (const auto& [modifier, modifierKey] : pressed) {
        held.insert(modifier);
        events.emplace_back(KeyDown{modifierKey, held});
    }
    events.emplace_back(KeyDown{key, held});
    events.emplace_back(KeyUp{key, held});
    for (auto row = pressed.rbegin(); row != pressed.rend(); ++row) {
        // Modifiers are released in reverse order, each removed before its event is made. With
        // shift and command, command's KeyUp still holds shift and shift's KeyUp holds nothing.
        held.remove(row->first);
        events.emplace_back(KeyUp{row->second, held});
    }
    return events;
}

}  // namespace amberglade
