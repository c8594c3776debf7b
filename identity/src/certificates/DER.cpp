/*
 * Encodes values as DER. Each typed helper builds its content bytes and hands them to tlv, which
 * puts the tag and length in front; nesting comes from passing one result as content of the next.
 */
#include "amberglade/identity/DER.h"

#include <algorithm>
#include <vector>

namespace amberglade::identity::DER {

Bytes tlv(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    const std::uint64_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        Bytes lengthBytes;
        // Lengths from 128 up go big-endian in the fewest bytes, after a byte that counts them:
        // 300 gives 82 01 2C.
        for (std::uint64_t rest = length; rest != 0; rest >>= 8)
            lengthBytes.insert(lengthBytes.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | lengthBytes.size()));
        out.insert(out.end(), lengthBytes.begin(), lengthBytes.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes objectIdentifier(std::initializer_list<std::uint64_t> arcs) {
    const std::vector<std::uint64_t> values(arcs);
    // The first two arcs share one byte, so 1.2 becomes 42; at() throws when either is missing.
    Bytes content{static_cast<std::uint8_t>(values.at(0) * 40 + values.at(1))};
    for (std::size_t i = 2; i < values.size(); ++i) {
        Bytes groups{static_cast<std::uint8_t>(values[i] & 0x7F)};
        // Base 128 with the high bit set on all but the last group: 840 becomes 86 48.
        for (std::uint64_t rest = values[i] >> 7; rest != 0; rest >>= 7)
            groups.insert(groups.begin(), static_cast<std::uint8_t>(0x80 | (rest & 0x7F)));
        content.insert(content.end(), groups.begin(), groups.end());
    }
    return tlv(objectIdentifierTag, content);
}

Bytes bitString(ByteView bytes) {
    // The leading zero says that no bits of the last byte are unused.
    Bytes content{0x00};
    content.insert(content.end(), bytes.begin(), bytes.end());
    return tlv(bitStringTag, content);
}

Bytes integer(ByteView bytes) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte != 0; });
    Bytes content(first, bytes.end());
    // A set top bit would read as a negative number, so 80 becomes 00 80; empty or all-zero input
    // becomes a single 00.
    if (content.empty() || (content.front() & 0x80) != 0) content.insert(content.begin(), 0x00);
    return tlv(integerTag, content);
}

}  // namespace amberglade::identity::DER
