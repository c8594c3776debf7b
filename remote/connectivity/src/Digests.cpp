#include "amberglade/connectivity/Digests.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace amberglade::connectivity {
namespace {

using CrcTable = std::array<std::uint32_t, 256>;

CrcTable makeCrcTable() {
    CrcTable table{};
    for (std::uint32_t n = 0; n < table.size(); ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

}  // namespace

std::uint32_t crc32(const Bytes& data) {
    // A function-local static is initialised exactly once even when threads race to the first call.
    static const CrcTable table = makeCrcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

}  // namespace amberglade::connectivity
