#include "displays/DisplayIdentity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace amberglade::desktop {
namespace {

constexpr std::size_t edidBlockSize = 128;
constexpr std::array<std::uint8_t, 8> edidHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::array<std::size_t, 4> descriptorOffsets{54, 72, 90, 108};
constexpr std::uint8_t monitorNameTag = 0xFC;

// Fixed namespace of this product's display UUIDs, so they never collide with other v5 UUIDs.
constexpr Uuid::Bytes16 displayNamespace{0x5C, 0x1E, 0x6A, 0x52, 0x8F, 0x3B, 0x4C, 0x0E,
                                         0x9D, 0x4A, 0x2B, 0x7F, 0x61, 0xA0, 0xC3, 0xD9};

std::optional<Uuid> nameBasedUuid(ByteView name) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return std::nullopt;
    const bool ok = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, displayNamespace.data(), displayNamespace.size()) == 1 &&
                    EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                    EVP_DigestFinal_ex(context, digest.data(), &digestLength) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || digestLength < 16) return std::nullopt;
    Uuid::Bytes16 bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

}  // namespace

std::optional<std::string> edidMonitorName(ByteView edid) {
    if (edid.size() < edidBlockSize || !std::equal(edidHeader.begin(), edidHeader.end(), edid.begin())) {
        return std::nullopt;
    }
    for (const std::size_t offset : descriptorOffsets) {
        const ByteView descriptor = edid.subspan(offset, 18);
        if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[2] != 0 || descriptor[3] != monitorNameTag) {
            continue;
        }
        std::string name;
        for (const std::uint8_t byte : descriptor.subspan(5)) {
            if (byte == 0x0A || byte == 0) break;
            // The field is plain ASCII; anything else is a broken EDID, not a name.
            if (byte < 0x20 || byte > 0x7E) return std::nullopt;
            name.push_back(static_cast<char>(byte));
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::optional<Uuid> displayUuid(ByteView edid, std::string_view monitorName) {
    // The base block names the product and its serial; extension blocks add nothing that identifies it.
    if (!edid.empty()) return nameBasedUuid(edid.first(std::min(edid.size(), edidBlockSize)));
    if (!monitorName.empty()) {
        const Bytes name = bytesOf(monitorName);
        return nameBasedUuid(name);
    }
    return std::nullopt;
}

}  // namespace amberglade::desktop
