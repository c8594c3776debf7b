#include "amberglade/session/InputController.h"

#include "amberglade/core/Clock.h"
#include "amberglade/protocol/Keys.h"
#include "input/HidKeyTable.h"
#include "input/Utf8Scalars.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace amberglade::session {

using desktop::InputDevice;

namespace {

constexpr std::uint16_t evdevEnter = 28;
constexpr std::uint16_t evdevTab = 15;

struct ModifierKeys {
    KeyModifiers modifier;
    KeyCode left;
    KeyCode right;
};

// Option is Alt and Command is Super on this side; function has no key of its own.
constexpr std::array<ModifierKeys, 4> modifierKeys{{
    {KeyModifiers::control, KeyCode::leftControl, KeyCode::rightControl},
    {KeyModifiers::shift, KeyCode::leftShift, KeyCode::rightShift},
    {KeyModifiers::option, KeyCode::leftOption, KeyCode::rightOption},
    {KeyModifiers::command, KeyCode::leftCommand, KeyCode::rightCommand},
}};

double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

// Whole wheel steps in `points`, cut toward zero and capped; what is left of the last step is the
// remainder. Beyond the cap the excess is dropped rather than kept, so one absurd delta cannot
// keep a wheel turning for many later messages.
std::int32_t wheelSteps(double points, double& remainder) {
    const double steps = std::trunc(points / InputController::pointsPerWheelStep);
    // fmod is exact, where points - steps * size loses the fraction of a huge value.
    remainder = std::fmod(points, InputController::pointsPerWheelStep);
    const double cap = InputController::mostWheelStepsPerMessage;
    return static_cast<std::int32_t>(std::clamp(steps, -cap, cap));
}

bool endsGesture(Scroll::Phase phase) {
    return phase == Scroll::Phase::ended || phase == Scroll::Phase::cancelled || phase == Scroll::Phase::momentumEnded;
}

bool isControlCharacter(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

Duration uptime() { return Duration(uptimeNanoseconds()); }

}  // namespace

std::shared_ptr<InputController> InputController::make(const std::vector<DisplayInfo>& displays) {
    return make(displays, desktop::makeXTestInputDevice(), &uptime);
}

std::shared_ptr<InputController> InputController::make(const std::vector<DisplayInfo>& displays,
                                                       std::shared_ptr<InputDevice> device,
                                                       std::function<Duration()> clock) {
    return std::shared_ptr<InputController>(new InputController(displays, std::move(device), std::move(clock)));
}

InputController::InputController(const std::vector<DisplayInfo>& displays, std::shared_ptr<InputDevice> device,
                                 std::function<Duration()> clock)
    : device_(std::move(device)), clock_(std::move(clock)) {
    update(displays);
}

void InputController::update(const std::vector<DisplayInfo>& displays) {
    displays_.clear();
    for (const DisplayInfo& display : displays) displays_.try_emplace(display.id, display);
    device_->displaysChanged();
}

std::optional<Point> InputController::globalPoint(const DisplayPoint& point) const {
    const auto display = displays_.find(point.displayID);
    if (display == displays_.end()) return std::nullopt;
    return display->second.globalPosition(point);
}

void InputController::handle(const InputEvent& event) {
    if (const auto* moved = std::get_if<MouseMove>(&event)) {
        if (const auto point = globalPoint(moved->point)) move(*point);
    } else if (const auto* down = std::get_if<MouseDown>(&event)) {
        if (const auto point = globalPoint(down->point)) press(down->button, *point);
    } else if (const auto* up = std::get_if<MouseUp>(&event)) {
        if (const auto point = globalPoint(up->point)) release(up->button, *point);
    } else if (const auto* step = std::get_if<Scroll>(&event)) {
        scroll(*step);
    } else if (const auto* keyDown = std::get_if<KeyDown>(&event)) {
        key(keyDown->key, true, keyDown->modifiers);
    } else if (const auto* keyUp = std::get_if<KeyUp>(&event)) {
        key(keyUp->key, false, keyUp->modifiers);
    } else if (const auto* text = std::get_if<TextInput>(&event)) {
        type(text->text);
    }
}

void InputController::move(Point global) {
    device_->movePointer(global);
    position_ = global;
}

void InputController::press(MouseButton button, Point global) {
    if (std::find(pressedButtons_.begin(), pressedButtons_.end(), button) != pressedButtons_.end()) return;
    if (position_ != global) move(global);

    const Duration now = clock_();
    std::int64_t count = 1;
    if (lastPress_ && lastPress_->button == button && now - lastPress_->time <= doubleClickInterval() &&
        std::hypot(global.x - lastPress_->location.x, global.y - lastPress_->location.y) <= multipleClickDistance) {
        count = lastPress_->count + 1;
    }
    lastPress_ = Press{button, global, now, count};
    pressedButtons_.push_back(button);
    device_->button(button, true);
}

void InputController::release(MouseButton button, Point global) {
    const auto pressed = std::find(pressedButtons_.begin(), pressedButtons_.end(), button);
    if (pressed == pressedButtons_.end()) return;
    // A move now is a drag: the button is still down.
    if (position_ != global) move(global);
    pressedButtons_.erase(pressed);
    device_->button(button, false);
}

void InputController::scroll(const Scroll& step) {
    if (step.phase == Scroll::Phase::began) scrollRemainder_ = {};
    const std::int32_t horizontal = wheelSteps(finiteOrZero(step.deltaX) + scrollRemainder_.x, scrollRemainder_.x);
    const std::int32_t vertical = wheelSteps(finiteOrZero(step.deltaY) + scrollRemainder_.y, scrollRemainder_.y);
    if (vertical != 0 || horizontal != 0) device_->wheel(vertical, horizontal);
    if (endsGesture(step.phase)) scrollRemainder_ = {};
}

void InputController::key(KeyCode key, bool isDown, KeyModifiers modifiers) {
    const auto code = evdevCode(key);
    if (!code) return;
    if (isDown) {
        heldKeys_[key] = *code;
        withModifiers(modifiers, key, [&] { device_->key(*code, true); });
        return;
    }
    if (heldKeys_.erase(key) == 0) return;
    // Releases go out as they are: toggling modifiers around a release only adds key events that
    // desktops read as a lone modifier tap (Super opening the overview), and applications read
    // modifiers from presses.
    device_->key(*code, false);
}

void InputController::withModifiers(KeyModifiers wanted, std::optional<KeyCode> sentKey,
                                    const std::function<void()>& post) {
    std::vector<std::uint16_t> pressedForPost;
    std::vector<std::uint16_t> liftedForPost;
    for (const ModifierKeys& keys : modifierKeys) {
        if (sentKey == keys.left || sentKey == keys.right) continue;
        std::vector<std::uint16_t> heldCodes;
        for (const KeyCode side : {keys.left, keys.right}) {
            if (const auto held = heldKeys_.find(side); held != heldKeys_.end()) heldCodes.push_back(held->second);
        }
        if (wanted.contains(keys.modifier) && heldCodes.empty()) {
            pressedForPost.push_back(*evdevCode(keys.left));
        } else if (!wanted.contains(keys.modifier)) {
            liftedForPost.insert(liftedForPost.end(), heldCodes.begin(), heldCodes.end());
        }
    }
    for (const std::uint16_t code : liftedForPost) device_->key(code, false);
    for (const std::uint16_t code : pressedForPost) device_->key(code, true);
    post();
    for (auto code = pressedForPost.rbegin(); code != pressedForPost.rend(); ++code) device_->key(*code, false);
    for (const std::uint16_t code : liftedForPost) device_->key(code, true);
}

void InputController::type(std::string_view text) {
    // Runs of characters to type, each followed by the key (Return or Tab) that ends it, if any.
    struct TextRun {
        std::u32string characters;
        std::optional<std::uint16_t> keyAfter;
    };
    std::vector<TextRun> runs(1);
    // Well-formed UTF-8 takes at most four bytes a character, so the characters that are typed all
    // lie in this much of the text, and the rest of a huge message is never even read.
    std::u32string scalars = utf8Scalars(text.substr(0, 4 * mostTypedCharactersPerMessage));
    if (scalars.size() > mostTypedCharactersPerMessage) scalars.resize(mostTypedCharactersPerMessage);
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t scalar = scalars[i];
        std::optional<std::uint16_t> key;
        if (scalar == U'\r') {
            if (i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
            key = evdevEnter;
        } else if (scalar == U'\n') {
            key = evdevEnter;
        } else if (scalar == U'\t') {
            key = evdevTab;
        } else if (!isControlCharacter(scalar)) {
            runs.back().characters.push_back(scalar);
        }
        if (key) {
            runs.back().keyAfter = key;
            runs.emplace_back();
        }
    }
    if (runs.size() == 1 && runs.front().characters.empty()) return;

    // Text goes in as written: modifiers the Viewer holds must not turn it into shortcuts or capitals.
    withModifiers(KeyModifiers(), std::nullopt, [&] {
        for (const TextRun& run : runs) {
            if (!run.characters.empty()) device_->type(run.characters);
            if (run.keyAfter) {
                device_->key(*run.keyAfter, true);
                device_->key(*run.keyAfter, false);
            }
        }
    });
}

void InputController::releaseAll() {
    if (position_) {
        for (auto button = pressedButtons_.rbegin(); button != pressedButtons_.rend(); ++button) {
            device_->button(*button, false);
        }
    }
    pressedButtons_.clear();
    // Ordinary keys first, so they come up while the modifiers that shaped them are still down.
    for (const bool modifiersNow : {false, true}) {
        for (auto held = heldKeys_.begin(); held != heldKeys_.end();) {
            if (held->first.isModifier() != modifiersNow) {
                ++held;
                continue;
            }
            const std::uint16_t code = held->second;
            held = heldKeys_.erase(held);
            device_->key(code, false);
        }
    }
}

void InputController::pressShortcut(KeyCode key, KeyModifiers modifiers, SerialQueue& queue) {
    const std::vector<InputEvent> presses = keyPresses(key, modifiers);
    const auto self = shared_from_this();
    for (std::size_t i = 0; i < presses.size(); ++i) {
        queue.asyncAfter(shortcutKeySpacing * static_cast<Duration::rep>(i),
                         [self, event = presses[i]] { self->handle(event); });
    }
}

}  // namespace amberglade::session
