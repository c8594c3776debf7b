#pragma once

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace amberglade::desktop {

// A slave device the local input block turned off, and where it hung in the device tree before.
struct BlockedDevice {
    xcb_input_device_id_t id = 0;
    // The master it was attached to; `floating` when it had none. Ids 0 and 1 name device groups in XInput 2, never a
    // device, so 0 is free to mean "none".
    xcb_input_device_id_t master = 0;
    static constexpr xcb_input_device_id_t floating = 0;

    bool operator==(const BlockedDevice&) const = default;
};

// A slave device as the X server lists it now.
struct SlaveDevice {
    xcb_input_device_id_t id = 0;
    xcb_input_device_id_t master = BlockedDevice::floating;
    bool enabled = false;
};

// The X server's keyboards, pointers, tablets and touch screens through XInput 2.2, on a connection the caller owns and
// uses from one thread at a time. Needs nothing beyond xcb, so the privacy guard program can use it too. Nothing here
// throws.
class XInputDevices {
public:
    // Absent when the server offers no XInput 2.2 or the connection is broken.
    static std::optional<XInputDevices> on(xcb_connection_t* connection);

    // The major opcode that tags XInput's generic events.
    std::uint8_t extensionOpcode() const { return opcode_; }

    // The slaves that stand for hardware, attached or floating. Those with the "XTEST Device" property are left out:
    // they carry the input the host injects for the Viewer.
    std::vector<SlaveDevice> physicalSlaves() const;

    // Sets "Device Enabled"; true when the server took it.
    bool setEnabled(xcb_input_device_id_t device, bool enabled) const;

    // Turns the devices back on and hangs each where it was; a device that has gone is skipped.
    void giveBack(std::span<const BlockedDevice> devices) const;

private:
    XInputDevices(xcb_connection_t* connection, std::uint8_t opcode, xcb_atom_t deviceEnabled, xcb_atom_t xtestDevice)
        : connection_(connection), opcode_(opcode), deviceEnabled_(deviceEnabled), xtestDevice_(xtestDevice) {}

    std::vector<SlaveDevice> allSlaves() const;
    bool moveTo(xcb_input_device_id_t device, xcb_input_device_id_t master) const;

    xcb_connection_t* connection_;
    std::uint8_t opcode_;
    xcb_atom_t deviceEnabled_;
    xcb_atom_t xtestDevice_;
};

}  // namespace amberglade::desktop
