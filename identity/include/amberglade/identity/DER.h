#pragma once

#include "amberglade/core/Bytes.h"

#include <cstdint>
#include <initializer_list>

namespace amberglade::identity::DER {

inline constexpr std::uint8_t integerTag = 0x02;
inline constexpr std::uint8_t bitStringTag = 0x03;
inline constexpr std::uint8_t objectIdentifierTag = 0x06;
inline constexpr std::uint8_t utf8StringTag = 0x0C;
inline constexpr std::uint8_t utcTimeTag = 0x17;
inline constexpr std::uint8_t sequenceTag = 0x30;
inline constexpr std::uint8_t setTag = 0x31;
inline constexpr std::uint8_t explicitTag0 = 0xA0;

// Tag, definite length (short form below 128, else long form) and content. Content must be
// shorter than 2^32 bytes.
Bytes tlv(std::uint8_t tag, ByteView content);
// An object identifier from its arcs; the first two must fit one byte (40 * first + second).
Bytes objectIdentifier(std::initializer_list<std::uint64_t> arcs);
// A BIT STRING with no unused bits.
Bytes bitString(ByteView bytes);
// A non-negative INTEGER from unsigned big-endian bytes, in its minimal form.
Bytes integer(ByteView bytes);

}  // namespace amberglade::identity::DER
