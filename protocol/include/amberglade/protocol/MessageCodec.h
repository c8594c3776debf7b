#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/protocol/MessageError.h"

#include <cstddef>
#include <cstdint>

namespace amberglade {

// The wire form of messages: a frame is a 4-byte big-endian payload length, the type byte and the
// payload; every field is big-endian without padding.
namespace MessageCodec {

inline constexpr std::size_t headerSize = 5;

// One complete frame. The caller keeps within the protocol's limits (frame size, counts of
// displays and parameter sets); offers and wake lists beyond their wire counts are cut.
Bytes encode(const Message& message);

// Decodes one payload of the given type, checking every field; throws MessageError.
Message decode(std::uint8_t type, ByteView payload);

}  // namespace MessageCodec
}  // namespace amberglade
