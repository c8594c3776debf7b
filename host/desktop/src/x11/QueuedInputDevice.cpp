/*
 * Lets callers send input without waiting for the device: each accepted call becomes an operation
 * on one serial queue, where the device is also created. `pendingWork` counts the units queued but
 * not yet finished, and moves, presses, wheel steps and text are dropped when they would exceed
 * the limit. The sets of held buttons and keys change on the calling side without a lock, so calls
 * must not overlap.
 */
#include "amberglade/desktop/QueuedInputDevice.h"

#include <atomic>

namespace amberglade::desktop {

// Shared by the queued operations, so the device and its queue outlive the front that fed them
// until the last operation has run.
struct QueuedInputDevice::Worker {
    explicit Worker(Runtime& runtime) : queue("com.brel.amberglade.host.input", runtime) {}

    // Touched only on `queue`.
    std::shared_ptr<InputDevice> device;
    SerialQueue queue;
    std::atomic<std::size_t> pendingWork{0};
    std::atomic<Duration::rep> doubleClickInterval{usualDoubleClickInterval.count()};
};

QueuedInputDevice::QueuedInputDevice(MakeDevice makeDevice, Runtime& runtime)
    : worker_(std::make_shared<Worker>(runtime)) {
    // Queued first, so the device exists before any input operation dereferences it.
    worker_->queue.async([worker = worker_, makeDevice = std::move(makeDevice)] {
        worker->device = makeDevice();
        // Until this runs, readers get the usual interval; relaxed order suffices because no other
        // data depends on the value.
        worker->doubleClickInterval.store(worker->device->doubleClickInterval().count(), std::memory_order_relaxed);
    });
}

Duration QueuedInputDevice::doubleClickInterval() const {
    return Duration(worker_->doubleClickInterval.load(std::memory_order_relaxed));
}

bool QueuedInputDevice::hasRoomFor(std::size_t units) const {
    const std::size_t pending = worker_->pendingWork.load(std::memory_order_acquire);
    // Releases skip this check, so `pending` may exceed the limit; testing that first keeps the
    // unsigned subtraction from wrapping. With a limit of 100 and 98 pending, 2 units fit and 3 do
    // not.
    return pending < mostPendingWork && units <= mostPendingWork - pending;
}

void QueuedInputDevice::enqueue(std::size_t units, std::function<void(InputDevice&)> operation) {
    // Counted before queueing, otherwise a fast operation could subtract its units first and wrap
    // the counter.
    worker_->pendingWork.fetch_add(units, std::memory_order_acq_rel);
    worker_->queue.async([worker = worker_, units, operation = std::move(operation)] {
        operation(*worker->device);
        worker->pendingWork.fetch_sub(units, std::memory_order_acq_rel);
    });
}

void QueuedInputDevice::displaysChanged() {
    enqueue(1, [](InputDevice& device) { device.displaysChanged(); });
}

void QueuedInputDevice::movePointer(Point global) {
    if (!hasRoomFor(1)) return;
    enqueue(1, [global](InputDevice& device) { device.movePointer(global); });
}

void QueuedInputDevice::button(MouseButton button, bool isDown) {
    // A release goes through even when the queue is full, since dropping it would leave the button
    // held; one without an accepted press is ignored.
    if (isDown) {
        if (!hasRoomFor(1)) return;
        buttonsDown_.insert(button);
    } else if (buttonsDown_.erase(button) == 0) {
        return;
    }
    enqueue(1, [button, isDown](InputDevice& device) { device.button(button, isDown); });
}

void QueuedInputDevice::wheel(std::int32_t vertical, std::int32_t horizontal) {
    if (!hasRoomFor(1)) return;
    enqueue(1, [vertical, horizontal](InputDevice& device) { device.wheel(vertical, horizontal); });
}

void QueuedInputDevice::key(std::uint16_t evdevCode, bool isDown) {
    if (isDown) {
        if (!hasRoomFor(1)) return;
        keysDown_.insert(evdevCode);
    } else if (keysDown_.erase(evdevCode) == 0) {
        return;
    }
    enqueue(1, [evdevCode, isDown](InputDevice& device) { device.key(evdevCode, isDown); });
}

void QueuedInputDevice::type(std::u32string_view characters) {
    if (characters.empty() || !hasRoomFor(characters.size())) return;
    // The operation owns a copy, because the viewed characters may be gone by the time it runs.
    enqueue(characters.size(), [text = std::u32string(characters)](InputDevice& device) { device.type(text); });
}

}  // namespace amberglade::desktop
