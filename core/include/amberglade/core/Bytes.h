#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace amberglade {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string stringOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Overwrites a buffer that held a secret so it does not linger in freed memory.
void wipe(Bytes& secret) noexcept;
void wipe(std::string& secret) noexcept;

}  // namespace amberglade
