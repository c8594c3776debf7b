#pragma once

#include <cstddef>
#include <cstdint>

namespace amberglade::transport::quic::detail {

// Unpredictable bytes for connection ids, tokens and secrets.
void fillRandom(std::uint8_t* bytes, std::size_t length);

}  // namespace amberglade::transport::quic::detail
