#include "RecordingInputDevice.h"

namespace amberglade::testing {
namespace {

std::string utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Without trailing zeros: "100", "-250", "0.5".
std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

void RecordingInputDevice::movePointer(Point global) {
    const std::lock_guard lock(mutex_);
    moves_.push_back(global);
    lines_.push_back("move " + number(global.x) + "," + number(global.y));
}

void RecordingInputDevice::button(MouseButton button, bool isDown) {
    static const char* names[] = {"left", "right", "middle"};
    write(std::string(names[rawValue(button)]) + (isDown ? " down" : " up"));
}

void RecordingInputDevice::wheel(std::int32_t vertical, std::int32_t horizontal) {
    write("wheel " + std::to_string(vertical) + "," + std::to_string(horizontal));
}

void RecordingInputDevice::key(std::uint16_t evdevCode, bool isDown) {
    const std::lock_guard lock(mutex_);
    keys_.emplace_back(evdevCode, isDown);
    lines_.push_back("key " + std::to_string(evdevCode) + (isDown ? " down" : " up"));
}

void RecordingInputDevice::type(std::u32string_view characters) { write("type " + utf8(characters)); }

std::vector<std::string> RecordingInputDevice::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingInputDevice::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
}

std::vector<Point> RecordingInputDevice::moves() const {
    const std::lock_guard lock(mutex_);
    return moves_;
}

std::vector<std::pair<std::uint16_t, bool>> RecordingInputDevice::keys() const {
    const std::lock_guard lock(mutex_);
    return keys_;
}

void RecordingInputDevice::write(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

}  // namespace amberglade::testing
