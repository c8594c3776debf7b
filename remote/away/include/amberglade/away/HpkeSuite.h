#pragma once

#include <cstddef>

// The sizes of the one HPKE suite the devices share: DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and
// AES-256-GCM.
namespace amberglade::away::hpke {

inline constexpr std::size_t publicKeySize = 65;
inline constexpr std::size_t privateKeySize = 32;
inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;

}  // namespace amberglade::away::hpke
