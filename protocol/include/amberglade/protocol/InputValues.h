#pragma once

#include "amberglade/protocol/DisplayGeometry.h"
#include "amberglade/protocol/MessageType.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace amberglade {

// A point normalized to one display: 0...1 spans the display's frame from its left and top edge.
// Values from the wire may lie outside 0...1; the host clamps them when it maps them.
struct DisplayPoint {
    std::uint32_t displayID = 0;
    double x = 0;
    double y = 0;

    // Normalizes a location against the rectangle in which a display's picture is drawn. Not clamped.
    static DisplayPoint normalized(std::uint32_t displayID, Point location, Rect imageRect);
    // Where this point lies in a rectangle. Not clamped.
    Point location(Rect rect) const;

    bool operator==(const DisplayPoint&) const = default;
};

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };

inline constexpr std::array<MouseButton, 3> allMouseButtons{MouseButton::left, MouseButton::right, MouseButton::middle};

constexpr std::uint8_t rawValue(MouseButton button) { return static_cast<std::uint8_t>(button); }
constexpr std::optional<MouseButton> mouseButtonFromRaw(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<MouseButton>(raw);
}

// One scroll step; the message of the same name.
struct Scroll {
    enum class Phase : std::uint8_t {
        none = 0,
        began = 1,
        changed = 2,
        ended = 3,
        cancelled = 4,
        momentumBegan = 5,
        momentum = 6,
        momentumEnded = 7,
    };
    static constexpr MessageType type = MessageType::scroll;

    double deltaX = 0;
    double deltaY = 0;
    Phase phase = Phase::none;

    bool operator==(const Scroll&) const = default;
};

inline constexpr std::array<Scroll::Phase, 8> allScrollPhases{
    Scroll::Phase::none,      Scroll::Phase::began,         Scroll::Phase::changed,  Scroll::Phase::ended,
    Scroll::Phase::cancelled, Scroll::Phase::momentumBegan, Scroll::Phase::momentum, Scroll::Phase::momentumEnded,
};

constexpr std::uint8_t rawValue(Scroll::Phase phase) { return static_cast<std::uint8_t>(phase); }
constexpr std::optional<Scroll::Phase> scrollPhaseFromRaw(std::uint8_t raw) {
    if (raw > 7) return std::nullopt;
    return static_cast<Scroll::Phase>(raw);
}

// Shift, control, option, command and function in one byte. Values above 0x1F are never valid
// on the wire.
class KeyModifiers {
public:
    static const KeyModifiers shift;
    static const KeyModifiers control;
    static const KeyModifiers option;
    static const KeyModifiers command;
    static const KeyModifiers function;

    constexpr KeyModifiers() = default;
    constexpr explicit KeyModifiers(std::uint8_t rawValue) : rawValue_(rawValue) {}
    // The union of the listed members: KeyModifiers{KeyModifiers::control, KeyModifiers::command}.
    constexpr KeyModifiers(std::initializer_list<KeyModifiers> members) {
        for (const KeyModifiers member : members) rawValue_ |= member.rawValue_;
    }

    constexpr std::uint8_t rawValue() const { return rawValue_; }
    constexpr bool isEmpty() const { return rawValue_ == 0; }
    constexpr bool contains(KeyModifiers other) const { return (rawValue_ & other.rawValue_) == other.rawValue_; }
    constexpr void insert(KeyModifiers other) { rawValue_ |= other.rawValue_; }
    constexpr void remove(KeyModifiers other) { rawValue_ &= static_cast<std::uint8_t>(~other.rawValue_); }

    friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
        return KeyModifiers(static_cast<std::uint8_t>(a.rawValue_ | b.rawValue_));
    }
    bool operator==(const KeyModifiers&) const = default;

private:
    std::uint8_t rawValue_ = 0;
};

inline constexpr KeyModifiers KeyModifiers::shift{std::uint8_t{0x01}};
inline constexpr KeyModifiers KeyModifiers::control{std::uint8_t{0x02}};
inline constexpr KeyModifiers KeyModifiers::option{std::uint8_t{0x04}};
inline constexpr KeyModifiers KeyModifiers::command{std::uint8_t{0x08}};
inline constexpr KeyModifiers KeyModifiers::function{std::uint8_t{0x10}};

// A USB HID keyboard usage (usage page 7).
class KeyCode {
public:
    // `return` and `delete` are C++ keywords, hence the "Key" suffix on those two.
    static const KeyCode returnKey;
    static const KeyCode escape;
    static const KeyCode deleteKey;  // the backward delete key
    static const KeyCode tab;
    static const KeyCode space;
    static const KeyCode home;
    static const KeyCode pageUp;
    static const KeyCode forwardDelete;
    static const KeyCode end;
    static const KeyCode pageDown;
    static const KeyCode rightArrow;
    static const KeyCode leftArrow;
    static const KeyCode downArrow;
    static const KeyCode upArrow;
    static const KeyCode leftControl;
    static const KeyCode leftShift;
    static const KeyCode leftOption;
    static const KeyCode leftCommand;
    static const KeyCode rightControl;
    static const KeyCode rightShift;
    static const KeyCode rightOption;
    static const KeyCode rightCommand;

    constexpr KeyCode() = default;
    constexpr explicit KeyCode(std::uint16_t rawValue) : rawValue_(rawValue) {}

    // The key of an ASCII letter of either case; `character` is the UTF-8 text of one character.
    static std::optional<KeyCode> letter(std::string_view character);
    static std::optional<KeyCode> digit(int value);
    // F1 to F12.
    static std::optional<KeyCode> function(int number);

    constexpr std::uint16_t rawValue() const { return rawValue_; }
    // The eight left and right control, shift, option and command keys.
    constexpr bool isModifier() const { return rawValue_ >= 0xE0 && rawValue_ <= 0xE7; }
    constexpr bool isFunctionKey() const { return rawValue_ >= 0x3A && rawValue_ <= 0x45; }

    bool operator==(const KeyCode&) const = default;

private:
    std::uint16_t rawValue_ = 0;
};

inline constexpr KeyCode KeyCode::returnKey{0x28};
inline constexpr KeyCode KeyCode::escape{0x29};
inline constexpr KeyCode KeyCode::deleteKey{0x2A};
inline constexpr KeyCode KeyCode::tab{0x2B};
inline constexpr KeyCode KeyCode::space{0x2C};
inline constexpr KeyCode KeyCode::home{0x4A};
inline constexpr KeyCode KeyCode::pageUp{0x4B};
inline constexpr KeyCode KeyCode::forwardDelete{0x4C};
inline constexpr KeyCode KeyCode::end{0x4D};
inline constexpr KeyCode KeyCode::pageDown{0x4E};
inline constexpr KeyCode KeyCode::rightArrow{0x4F};
inline constexpr KeyCode KeyCode::leftArrow{0x50};
inline constexpr KeyCode KeyCode::downArrow{0x51};
inline constexpr KeyCode KeyCode::upArrow{0x52};
inline constexpr KeyCode KeyCode::leftControl{0xE0};
inline constexpr KeyCode KeyCode::leftShift{0xE1};
inline constexpr KeyCode KeyCode::leftOption{0xE2};
inline constexpr KeyCode KeyCode::leftCommand{0xE3};
inline constexpr KeyCode KeyCode::rightControl{0xE4};
inline constexpr KeyCode KeyCode::rightShift{0xE5};
inline constexpr KeyCode KeyCode::rightOption{0xE6};
inline constexpr KeyCode KeyCode::rightCommand{0xE7};

}  // namespace amberglade

template <>
struct std::hash<amberglade::KeyCode> {
    std::size_t operator()(amberglade::KeyCode key) const noexcept {
        return std::hash<std::uint16_t>{}(key.rawValue());
    }
};
