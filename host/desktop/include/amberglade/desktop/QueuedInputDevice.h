#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/InputDevice.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <set>

namespace amberglade::desktop {

// An input device that hands every operation to another device on a serial queue of its own, in
// the order given, and returns at once: whoever feeds it never waits for the device, however much
// text there is to type, nor for its making (an X connection, the desktop's settings). Like any
// device it is fed from one queue at a time; the device behind it is made, used and released only
// on its own queue, the release once the last queued operation has run.
//
// The work waiting is bounded. Each typed character counts one unit, every other operation one.
// While `mostPendingWork` units wait, new text, pointer moves, wheel turns and presses are
// dropped. A release goes through exactly when its press did, so nothing the device was told to
// hold down stays held, and releases add at most one unit for each key and button down.
class QueuedInputDevice final : public InputDevice {
public:
    static constexpr std::size_t mostPendingWork = 16'384;

    using MakeDevice = std::function<std::shared_ptr<InputDevice>()>;

    // Makes the device first thing on its queue; `makeDevice` must not throw.
    explicit QueuedInputDevice(MakeDevice makeDevice, Runtime& runtime = Runtime::shared());

    // The device's, once it is made; until then the usual one.
    Duration doubleClickInterval() const override;
    void displaysChanged() override;
    void movePointer(Point global) override;
    void button(MouseButton button, bool isDown) override;
    void wheel(std::int32_t vertical, std::int32_t horizontal) override;
    void key(std::uint16_t evdevCode, bool isDown) override;
    void type(std::u32string_view characters) override;

private:
    struct Worker;

    bool hasRoomFor(std::size_t units) const;
    // Queues `operation` on the device, counting `units` until it has run.
    void enqueue(std::size_t units, std::function<void(InputDevice&)> operation);

    std::shared_ptr<Worker> worker_;
    // What went down on the device and has not come up yet; kept on the caller's side.
    std::set<std::uint16_t> keysDown_;
    std::set<MouseButton> buttonsDown_;
};

}  // namespace amberglade::desktop
