#include "privacy/InputDevices.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace amberglade::desktop {
namespace {

// Per-device properties ("Device Enabled") and XIChangeHierarchy's attach and float are all there in 2.2.
constexpr std::uint16_t xinputMajor = 2;
constexpr std::uint16_t xinputMinor = 2;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    const bool accepted = error == nullptr;
    std::free(error);
    return accepted;
}

bool isSlave(std::uint16_t type) {
    return type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER || type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
           type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
}

}  // namespace

std::optional<XInputDevices> XInputDevices::on(xcb_connection_t* connection) {
    if (xcb_connection_has_error(connection) != 0) return std::nullopt;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    if (extension == nullptr || extension->present == 0) return std::nullopt;
    const Reply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
        connection, xcb_input_xi_query_version(connection, xinputMajor, xinputMinor), nullptr));
    if (!version || version->major_version < xinputMajor ||
        (version->major_version == xinputMajor && version->minor_version < xinputMinor)) {
        return std::nullopt;
    }
    const xcb_atom_t deviceEnabled = internAtom(connection, "Device Enabled");
    const xcb_atom_t xtestDevice = internAtom(connection, "XTEST Device");
    if (deviceEnabled == XCB_ATOM_NONE || xtestDevice == XCB_ATOM_NONE) return std::nullopt;
    return XInputDevices(connection, extension->major_opcode, deviceEnabled, xtestDevice);
}

std::vector<SlaveDevice> XInputDevices::allSlaves() const {
    std::vector<SlaveDevice> slaves;
    const Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
        connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return slaves;
    for (auto infos = xcb_input_xi_query_device_infos_iterator(reply.get()); infos.rem > 0;
         xcb_input_xi_device_info_next(&infos)) {
        const xcb_input_xi_device_info_t& info = *infos.data;
        if (!isSlave(info.type)) continue;
        const bool isFloating = info.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
        slaves.push_back(
            SlaveDevice{info.deviceid, isFloating ? BlockedDevice::floating : info.attachment, info.enabled != 0});
    }
    return slaves;
}

std::vector<SlaveDevice> XInputDevices::physicalSlaves() const {
    std::vector<SlaveDevice> slaves = allSlaves();
    // One round trip for all the property questions rather than one per device.
    std::vector<xcb_input_xi_get_property_cookie_t> cookies;
    cookies.reserve(slaves.size());
    for (const SlaveDevice& slave : slaves) {
        cookies.push_back(xcb_input_xi_get_property(connection_, slave.id, 0, xtestDevice_, XCB_ATOM_ANY, 0, 0));
    }
    std::vector<SlaveDevice> physical;
    for (std::size_t i = 0; i < slaves.size(); ++i) {
        const Reply<xcb_input_xi_get_property_reply_t> property(
            xcb_input_xi_get_property_reply(connection_, cookies[i], nullptr));
        // No reply: the device went away in between, so there is nothing to keep still.
        if (property && property->type == XCB_ATOM_NONE) physical.push_back(slaves[i]);
    }
    return physical;
}

bool XInputDevices::setEnabled(xcb_input_device_id_t device, bool enabled) const {
    // xcb copies the value padded to four bytes, so it gets four to read.
    const std::array<std::uint8_t, 4> value{static_cast<std::uint8_t>(enabled ? 1 : 0)};
    return succeeded(connection_,
                     xcb_input_xi_change_property_checked(connection_, device, XCB_PROP_MODE_REPLACE, 8, deviceEnabled_,
                                                          XCB_ATOM_INTEGER, 1, value.data()));
}

bool XInputDevices::moveTo(xcb_input_device_id_t device, xcb_input_device_id_t master) const {
    if (master == BlockedDevice::floating) {
        xcb_input_detach_slave_t change{
            XCB_INPUT_HIERARCHY_CHANGE_TYPE_DETACH_SLAVE, sizeof(xcb_input_detach_slave_t) / 4, device, {}};
        return succeeded(connection_, xcb_input_xi_change_hierarchy_checked(
                                          connection_, 1, reinterpret_cast<xcb_input_hierarchy_change_t*>(&change)));
    }
    xcb_input_attach_slave_t change{XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE, sizeof(xcb_input_attach_slave_t) / 4,
                                    device, master};
    return succeeded(connection_, xcb_input_xi_change_hierarchy_checked(
                                      connection_, 1, reinterpret_cast<xcb_input_hierarchy_change_t*>(&change)));
}

void XInputDevices::giveBack(std::span<const BlockedDevice> devices) const {
    for (const BlockedDevice& device : devices) setEnabled(device.id, true);
    // The server puts a device it re-enables back on the master it had when it was turned off; one that was floating,
    // or whose master was changed meanwhile, is moved by hand.
    const std::vector<SlaveDevice> now = allSlaves();
    for (const BlockedDevice& device : devices) {
        const auto current =
            std::find_if(now.begin(), now.end(), [&](const SlaveDevice& slave) { return slave.id == device.id; });
        if (current != now.end() && current->master != device.master) moveTo(device.id, device.master);
    }
}

}  // namespace amberglade::desktop
