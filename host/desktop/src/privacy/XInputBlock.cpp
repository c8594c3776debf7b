#include "amberglade/desktop/LocalInputBlock.h"

#include "amberglade/core/Log.h"
#include "privacy/InputDevices.h"
#include "privacy/InputRecord.h"
#include "privacy/ServerGrab.h"
#include "x11/X11Connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace amberglade::desktop {
namespace {

// Linux keeps 15 characters of a thread's name; this is as much of "com.brel.amberglade.input-block" as fits and still
// says what the thread is.
constexpr char threadName[] = "amb.input-block";

bool isHierarchyChange(const xcb_generic_event_t& event, std::uint8_t xinputOpcode) {
    if ((event.response_type & 0x7f) != XCB_GE_GENERIC) return false;
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    return generic.extension == xinputOpcode && generic.event_type == XCB_INPUT_HIERARCHY;
}

// Keeps this computer's physical keyboards and pointers off for as long as it lives, on an X connection of its own, or
// until the devices are given back from outside (the privacy guard took the host for hung): then it lets them be.
// While its thread runs, only that thread uses the connection and the device list; the constructor and destructor, on
// the owner's thread, use them before and after.
class DeviceHold {
public:
    // Turns the devices off; absent, with every change undone, when the X server refused.
    static std::unique_ptr<DeviceHold> take() {
        std::shared_ptr<X11Connection> connection;
        try {
            connection = X11Connection::open();
        } catch (const X11Error&) {
            return nullptr;
        }
        const std::optional<XInputDevices> devices = XInputDevices::on(connection->raw());
        if (!devices || !watchHierarchy(*connection)) return nullptr;
        // Devices a run that died left off are still in its record; they are ours to give back.
        std::unique_ptr<DeviceHold> hold(new DeviceHold(connection, *devices, readInputRecord(connection->raw())));
        if (!hold->holdEveryDevice() || !hold->startWatching()) return nullptr;
        return hold;
    }

    ~DeviceHold() {
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
            watcher_.join();
        }
        if (wake_ >= 0) ::close(wake_);
        devices_.giveBack(blocked_);
        deleteInputRecord(connection_->raw());
    }

    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;

    // False once the devices were given back from outside, or the X connection broke.
    bool holds() const { return holding_; }

private:
    DeviceHold(std::shared_ptr<X11Connection> connection, XInputDevices devices, std::vector<BlockedDevice> blocked)
        : connection_(std::move(connection)), devices_(devices), blocked_(std::move(blocked)) {}

    // Selected before the devices are listed, so that one plugged in meanwhile is not missed.
    static bool watchHierarchy(const X11Connection& connection) {
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } selection{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
        try {
            connection.check(
                xcb_input_xi_select_events_checked(connection.raw(), connection.root(), 1, &selection.head),
                "Selecting input device changes");
            return true;
        } catch (const X11Error&) {
            return false;
        }
    }

    // Records every enabled physical slave not yet held, with its attachment, and only once the server holds that
    // record turns all of them off.
    bool holdEveryDevice() {
        const std::vector<SlaveDevice> slaves = devices_.physicalSlaves();
        std::vector<BlockedDevice> wanted;
        for (const BlockedDevice& device : blocked_) {
            const bool present = std::any_of(slaves.begin(), slaves.end(),
                                             [&](const SlaveDevice& slave) { return slave.id == device.id; });
            if (present) wanted.push_back(device);
        }
        for (const SlaveDevice& slave : slaves) {
            const bool held = std::any_of(wanted.begin(), wanted.end(),
                                          [&](const BlockedDevice& device) { return device.id == slave.id; });
            if (slave.enabled && !held) wanted.push_back(BlockedDevice{slave.id, slave.master});
        }
        // A record of no devices is still written: its absence later means the devices were given back from outside.
        if (wanted != blocked_ || !hasInputRecord(connection_->raw())) {
            if (!writeInputRecord(connection_->raw(), wanted)) return false;
            blocked_ = std::move(wanted);
        }
        bool allOff = true;
        for (const SlaveDevice& slave : slaves) {
            if (slave.enabled && !devices_.setEnabled(slave.id, false)) allOff = false;
        }
        return allOff;
    }

    // The answer to a device added or turned back on while the block is active. Under a server grab, so the privacy
    // guard, which takes the record under one too, never gives back a device between the check and the turning off.
    // False when the record is gone: the guard has given the devices back, and they are not taken again.
    bool holdEveryDeviceAgain() {
        ServerGrab grab(connection_->raw());
        if (!hasInputRecord(connection_->raw())) {
            blocked_.clear();
            Log::security().error(
                "This computer's keyboard and mouse were given back from outside; the input block is off");
            return false;
        }
        if (!holdEveryDevice()) Log::security().error("The X server refused to keep this computer's own input still");
        return true;
    }

    bool startWatching() {
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) return false;
        watcher_ = std::thread([this] { watch(); });
        pthread_setname_np(watcher_.native_handle(), threadName);
        return true;
    }

    void watch() {
        watchUntilGivenBack();
        holding_ = false;
    }

    void watchUntilGivenBack() {
        xcb_connection_t* raw = connection_->raw();
        pollfd ready[2] = {{xcb_get_file_descriptor(raw), POLLIN, 0}, {wake_, POLLIN, 0}};
        while (true) {
            bool changed = false;
            while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(raw)}) {
                changed = isHierarchyChange(*event, devices_.extensionOpcode()) || changed;
            }
            if (changed) {
                if (!holdEveryDeviceAgain()) return;
                // Its round trips may have read further events into xcb's queue, where the wait below cannot see them.
                continue;
            }
            if (connection_->hasFailed()) return;
            // Woken by the connection or by the owner.
            if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
            if ((ready[1].revents & POLLIN) != 0) return;
        }
    }

    std::shared_ptr<X11Connection> connection_;
    XInputDevices devices_;
    std::vector<BlockedDevice> blocked_;
    int wake_ = -1;
    std::atomic<bool> holding_ = true;
    std::thread watcher_;
};

// The local input block on XInput 2: the physical slave devices are turned off, the XTest devices that carry the
// Viewer's input stay on.
class XInputBlock final : public LocalInputBlock {
public:
    ~XInputBlock() override { stop(); }

    bool start() override {
        if (hold_ && hold_->holds()) return true;
        // One that no longer holds is ended first: ending it deletes the record, which the new one writes again.
        hold_.reset();
        hold_ = DeviceHold::take();
        if (!hold_) {
            Log::security().error("The X server refused to keep this computer's own input still");
            return false;
        }
        Log::security().info("Keeping this computer's own keyboard and mouse still for Privacy Mode");
        return true;
    }

    void stop() override {
        if (!hold_) return;
        hold_.reset();
        Log::security().info("Gave this computer its keyboard and mouse back");
    }

private:
    std::unique_ptr<DeviceHold> hold_;
};

}  // namespace

std::unique_ptr<LocalInputBlock> makeXInputBlock() { return std::make_unique<XInputBlock>(); }

}  // namespace amberglade::desktop
