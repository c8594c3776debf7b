#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/protocol/Message.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

// The Viewer's way to wake a sleeping host on its LAN: the standard magic packet over UDP.
namespace amberglade::transport::WakeOnLan {

// The discard port, then the echo port.
inline constexpr std::array<std::uint16_t, 2> ports{9, 7};

// Six 0xFF bytes and the hardware address sixteen times; nothing unless the address has 6 bytes.
std::optional<Bytes> magicPacket(ByteView hardwareAddress);

// Sends the target's packet to its address and then its broadcast address, on each port in order.
// Failures are not reported.
void wake(const WakeTarget& target, std::span<const std::uint16_t> toPorts, SerialQueue& queue);

// Sends one packet to a numeric IPv4 or IPv6 address. The completion runs once on `queue`, with the
// send's error or none; for port 0 nothing is sent and it never runs.
void send(Bytes packet, std::string host, std::uint16_t port, SerialQueue& queue,
          std::function<void(std::optional<std::error_code>)> completion);

}  // namespace amberglade::transport::WakeOnLan
