#pragma once

#include "amberglade/core/Bytes.h"

#include <cstdint>

namespace amberglade::connectivity {

// The reflected CRC-32 of zlib and IEEE 802.3 (polynomial 0xEDB88320); 0 for empty input.
std::uint32_t crc32(const Bytes& data);
// The 32-byte SHA-256 digest. Throws std::runtime_error only when the crypto library fails.
Bytes sha256(const Bytes& data);

}  // namespace amberglade::connectivity
