#include "privacy/InputRecord.h"

#include "privacy/RestoreRecords.h"
#include "privacy/ServerGrab.h"

#include <string_view>

namespace amberglade::desktop {
namespace {

constexpr std::string_view recordName = "_AMBERGLADE_INPUT_RESTORE";
constexpr std::uint8_t recordVersion = 1;
constexpr std::size_t bytesPerDevice = 4;

void append16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::uint16_t read16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

Bytes encodeInputRecord(std::span<const BlockedDevice> devices) {
    Bytes bytes{recordVersion};
    for (const BlockedDevice& device : devices) {
        append16(bytes, device.id);
        append16(bytes, device.master);
    }
    return bytes;
}

std::optional<std::vector<BlockedDevice>> decodeInputRecord(ByteView bytes) {
    if (bytes.empty() || bytes[0] != recordVersion || (bytes.size() - 1) % bytesPerDevice != 0) return std::nullopt;
    std::vector<BlockedDevice> devices;
    for (std::size_t at = 1; at < bytes.size(); at += bytesPerDevice) {
        devices.push_back(BlockedDevice{read16(bytes, at), read16(bytes, at + 2)});
    }
    return devices;
}

bool writeInputRecord(xcb_connection_t* connection, std::span<const BlockedDevice> devices) {
    return writeRecord(connection, recordName, encodeInputRecord(devices));
}

std::vector<BlockedDevice> readInputRecord(xcb_connection_t* connection) {
    const std::optional<Bytes> bytes = readRecord(connection, recordName);
    if (!bytes) return {};
    return decodeInputRecord(*bytes).value_or(std::vector<BlockedDevice>{});
}

void deleteInputRecord(xcb_connection_t* connection) { deleteRecord(connection, recordName); }

bool hasInputRecord(xcb_connection_t* connection) { return readRecord(connection, recordName).has_value(); }

bool restoreInputRecord(xcb_connection_t* connection) {
    std::optional<Bytes> bytes;
    {
        ServerGrab grab(connection);
        bytes = readRecord(connection, recordName);
        if (!bytes) return false;
        deleteRecord(connection, recordName);
    }
    const std::optional<XInputDevices> devices = XInputDevices::on(connection);
    // Without XInput 2 no one could have turned the devices off; the record is dropped all the same.
    const std::optional<std::vector<BlockedDevice>> blocked = decodeInputRecord(*bytes);
    if (devices && blocked) devices->giveBack(*blocked);
    return true;
}

}  // namespace amberglade::desktop
