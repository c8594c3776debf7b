/*
 * Turns STUN messages into datagram bytes and back. encode() lays down the header and padded
 * attributes, then appends the optional HMAC-SHA1 and CRC-32 trailers in that order. parse()
 * checks framing and fingerprint but not the HMAC, so a caller that needs the sender proven must
 * also hand the same raw datagram to isAuthentic() with the key. Addresses are coded with the
 * transaction ID of the message that carries them, so both directions need the same ID. Malformed
 * input yields an empty optional, while a failing OpenSSL call throws.
 */
#include "amberglade/connectivity/StunMessage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "amberglade/connectivity/Digests.h"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace amberglade::connectivity {
namespace {

// Type (2 bytes), length (2), magic cookie (4) and transaction ID (12). The length field counts
// only what follows these 20 bytes.
constexpr std::size_t headerSize = 20;
constexpr std::size_t transactionIDSize = 12;
constexpr std::size_t integritySize = 24;  // attribute header and the 20-byte HMAC-SHA1
constexpr std::size_t fingerprintSize = 8;
constexpr std::uint32_t fingerprintXor = 0x5354554E;
// The most a 16-bit length field can express, applied to a single value and to the whole body.
constexpr std::size_t maximumLength = 0xFFFF;

// Neither reader checks bounds, so callers must first make sure the bytes at `offset` exist.
std::uint16_t readBE16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

std::uint32_t readBE32(const Bytes& bytes, std::size_t offset) {
    // Each byte is widened before shifting; promoted to a signed int, a high first byte would be
    // shifted into the sign bit.
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

void appendBE16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void appendBE32(Bytes& bytes, std::uint32_t value) {
    appendBE16(bytes, static_cast<std::uint16_t>(value >> 16));
    appendBE16(bytes, static_cast<std::uint16_t>(value));
}

// Overwrites the length field in place. `length` excludes the header, and the message must already
// hold its first four bytes.
void writeLength(Bytes& message, std::size_t length) {
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

std::array<std::uint8_t, 20> hmacSHA1(const Bytes& key, const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 20> code{};
    // HMAC refuses a null key pointer, which an empty vector may hand out.
    static const std::uint8_t emptyKey = 0;
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), key.empty() ? &emptyKey : key.data(), static_cast<int>(key.size()), data, size, code.data(),
              &length) ||
        length != code.size()) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    return code;
}

// The magic cookie followed by the transaction ID: what the address bytes are XOR-ed with. A short
// ID counts as zero-filled so that hand-built messages still code symmetrically.
std::array<std::uint8_t, 16> xorMask(const Bytes& transactionID) {
    // An IPv4 address uses just the first four mask bytes, the cookie, so the transaction ID
    // affects IPv6 addresses alone.
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(StunMessage::magicCookie >> (24 - 8 * i));
    for (std::size_t i = 0; i < transactionIDSize && i < transactionID.size(); ++i) mask[4 + i] = transactionID[i];
    return mask;
}

// The method's 12 bits are spread around the two kind bits, 0x010 and 0x100: its low four stay
// put, the next three move up by one and the top five by two. Method 0x010 thus becomes 0x020, and
// 0x080 becomes 0x200.
std::uint16_t messageType(StunMessage::Method method, StunMessage::Kind kind) {
    const unsigned m = method.rawValue & 0x0FFF;
    const unsigned type = (m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2);
    return static_cast<std::uint16_t>(type | static_cast<unsigned>(kind));
}

// Reads the two kind bits that messageType() mixes in. For type 0x0113 both are set, giving an
// error, and methodOf() finds method 3 in the rest.
StunMessage::Kind kindOf(std::uint16_t type) {
    if (type & 0x100) return (type & 0x010) ? StunMessage::Kind::error : StunMessage::Kind::success;
    return (type & 0x010) ? StunMessage::Kind::indication : StunMessage::Kind::request;
}

StunMessage::Method methodOf(std::uint16_t type) {
    return {static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2))};
}

// Whether the FINGERPRINT attribute at `offset` holds the CRC-32 of the message before it, taken
// with a length field that ends right after it.
bool hasValidFingerprint(const Bytes& datagram, std::size_t offset) {
    // The caller guarantees the four attribute header bytes; the value itself must be checked here
    // before it is read.
    if (readBE16(datagram, offset + 2) != 4 || offset + fingerprintSize > datagram.size()) return false;
    Bytes covered(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(offset));
    // Done on a copy, as the datagram is still being parsed. A fingerprint at offset 56 gives 56 -
    // 20 + 8 = 44, which differs from the received length only if more attributes follow.
    writeLength(covered, offset - headerSize + fingerprintSize);
    return (crc32(covered) ^ fingerprintXor) == readBE32(datagram, offset + 4);
}

}  // namespace

// A present but empty key still signs the message; only an absent one leaves MESSAGE-INTEGRITY
// out.
std::optional<Bytes> StunMessage::encode(const std::optional<Bytes>& key, bool withFingerprint) const {
    if (transactionID.size() != transactionIDSize) return std::nullopt;
    // Everything is measured before anything is written, so the later casts to 16 bits can't cut a
    // length short. One 5-byte value takes 4 + 8 = 12 bytes, and both trailers bring the total to
    // 12 + 24 + 8 = 44.
    std::size_t bodyLength = 0;
    for (const Attribute& attribute : attributes) {
        if (attribute.value.size() > maximumLength) return std::nullopt;
        bodyLength += 4 + padded(attribute.value.size());
    }
    const std::size_t finalLength = bodyLength + (key ? integritySize : 0) + (withFingerprint ? fingerprintSize : 0);
    if (finalLength > maximumLength) return std::nullopt;

    Bytes message;
    message.reserve(headerSize + finalLength);
    appendBE16(message, messageType(method, kind));
    // Final only if no trailer follows; otherwise each trailer rewrites it.
    appendBE16(message, static_cast<std::uint16_t>(bodyLength));
    appendBE32(message, magicCookie);
    message.insert(message.end(), transactionID.begin(), transactionID.end());
    for (const Attribute& attribute : attributes) {
        appendBE16(message, attribute.type);
        // The length written is the unpadded one, which lets the reader tell value bytes from the
        // zeros added after them.
        appendBE16(message, static_cast<std::uint16_t>(attribute.value.size()));
        message.insert(message.end(), attribute.value.begin(), attribute.value.end());
        message.resize(message.size() + padded(attribute.value.size()) - attribute.value.size(), 0);
    }

    // Each trailer is computed over a header whose length already counts that trailer itself.
    if (key) {
        // With a 12-byte body this writes 32 - 20 + 24 = 36. It has to happen before hashing,
        // because the HMAC covers the header too.
        writeLength(message, message.size() - headerSize + integritySize);
        const auto code = hmacSHA1(*key, message.data(), message.size());
        appendBE16(message, messageIntegrity);
        appendBE16(message, static_cast<std::uint16_t>(code.size()));
        message.insert(message.end(), code.begin(), code.end());
    }
    // Comes last because the CRC also covers the MESSAGE-INTEGRITY attribute. Continuing the
    // example, the length becomes 56 - 20 + 8 = 44, the total computed above.
    if (withFingerprint) {
        writeLength(message, message.size() - headerSize + fingerprintSize);
        const std::uint32_t value = crc32(message) ^ fingerprintXor;
        appendBE16(message, StunMessage::fingerprint);
        appendBE16(message, 4);
        appendBE32(message, value);
    }
    return message;
}

std::optional<StunMessage> StunMessage::parse(const Bytes& datagram) {
    if (!looksLikeStun(datagram)) return std::nullopt;
    const std::size_t length = readBE16(datagram, 2);
    // The datagram must be exactly one message: both missing and surplus bytes are refused.
    if (length % 4 != 0 || length + headerSize != datagram.size()) return std::nullopt;

    const std::uint16_t type = readBE16(datagram, 0);
    StunMessage message;
    message.method = methodOf(type);
    message.kind = kindOf(type);
    message.transactionID.assign(datagram.begin() + 8, datagram.begin() + headerSize);

    // Whatever follows MESSAGE-INTEGRITY is outside what it vouches for, so anyone on the path could
    // have added it; only FINGERPRINT counts there, and nothing counts after FINGERPRINT.
    bool afterIntegrity = false;
    bool afterFingerprint = false;
    std::size_t offset = headerSize;
    // `offset` never exceeds the datagram size at this point, so the unsigned subtraction can't
    // wrap.
    while (datagram.size() - offset >= 4) {
        const std::uint16_t attributeType = readBE16(datagram, offset);
        const std::size_t valueLength = readBE16(datagram, offset + 2);
        const std::size_t valueStart = offset + 4;
        // Compared with what is left, so the iterators built from this length below stay inside
        // the datagram.
        if (valueLength > datagram.size() - valueStart) return std::nullopt;
        // Just the first FINGERPRINT is verified; a later one is skipped like anything else behind
        // it.
        const bool isFingerprint = attributeType == fingerprint && !afterFingerprint;
        if (isFingerprint && !hasValidFingerprint(datagram, offset)) return std::nullopt;
        if (!afterFingerprint && (!afterIntegrity || isFingerprint)) {
            message.attributes.push_back(
                {attributeType, Bytes(datagram.begin() + valueStart, datagram.begin() + valueStart + valueLength)});
        }
        // The flags change only after the attribute was stored, so MESSAGE-INTEGRITY itself is
        // still kept.
        afterIntegrity = afterIntegrity || attributeType == messageIntegrity;
        afterFingerprint = afterFingerprint || isFingerprint;
        offset = valueStart + padded(valueLength);
        if (offset > datagram.size()) return std::nullopt;
    }
    if (offset != datagram.size()) return std::nullopt;
    return message;
}

// The size test must come first, since the other two read the header. A first byte below 0x40 also
// keeps out TURN channel data, which starts with 0x4 in its upper four bits.
bool StunMessage::looksLikeStun(const Bytes& datagram) {
    return datagram.size() >= headerSize && datagram[0] < 0x40 && readBE32(datagram, 4) == magicCookie;
}

// Works on the raw bytes because the HMAC covers them exactly as sent. The first MESSAGE-INTEGRITY
// decides the result, and a datagram without one is not authentic.
bool StunMessage::isAuthentic(const Bytes& datagram, const Bytes& key) {
    std::size_t offset = headerSize;
    while (offset + 4 <= datagram.size()) {
        const std::uint16_t type = readBE16(datagram, offset);
        const std::size_t valueLength = readBE16(datagram, offset + 2);
        if (type == messageIntegrity) {
            if (valueLength != 20 || offset + integritySize > datagram.size()) return false;
            Bytes covered(datagram.begin(), datagram.begin() + offset);
            // Restores the length the sender hashed, leaving out a FINGERPRINT added afterwards.
            // For the attribute at offset 32 that is 32 - 20 + 24 = 36, the same number encode()
            // wrote.
            writeLength(covered, offset - headerSize + integritySize);
            const auto code = hmacSHA1(key, covered.data(), covered.size());
            // Compares in constant time, so the duration doesn't tell how many leading bytes
            // matched.
            return CRYPTO_memcmp(code.data(), datagram.data() + offset + 4, code.size()) == 0;
        }
        // A length pointing past the end simply stops the loop, and the answer is false.
        offset += 4 + padded(valueLength);
    }
    return false;
}

// The first of several attributes with the same type wins. An attribute with an empty value still
// yields an engaged optional, unlike a missing one.
std::optional<Bytes> StunMessage::attribute(std::uint16_t type) const {
    for (const Attribute& attribute : attributes) {
        if (attribute.type == type) return attribute.value;
    }
    return std::nullopt;
}

std::optional<TransportAddress> StunMessage::xorMappedAddress() const {
    const auto value = attribute(xorMappedAddressType);
    if (!value) return std::nullopt;
    return addressFromXor(*value, transactionID);
}

std::optional<int> StunMessage::errorCode() const {
    const auto value = attribute(errorCodeType);
    if (!value || value->size() < 4) return std::nullopt;
    // The low three bits of the third byte are the hundreds and the fourth byte is the rest: 4 and
    // 38 give 438. Any text behind them is ignored.
    return ((*value)[2] & 7) * 100 + (*value)[3];
}

Bytes StunMessage::xorAddress(const TransportAddress& address, const Bytes& transactionID) {
    const auto mask = xorMask(transactionID);
    const std::size_t addressSize = address.isIPv4() ? 4 : 16;
    Bytes value{0, static_cast<std::uint8_t>(address.isIPv4() ? 0x01 : 0x02)};
    appendBE16(value, static_cast<std::uint16_t>(address.port ^ (magicCookie >> 16)));
    for (std::size_t i = 0; i < addressSize; ++i) {
        // An address that is too short is coded as if zero-filled, and surplus bytes are left out,
        // so the value has the size its family calls for.
        const std::uint8_t byte = i < address.ip.size() ? address.ip[i] : 0;
        value.push_back(byte ^ mask[i]);
    }
    return value;
}

// XOR undoes itself, so the mask from xorAddress() restores the address, provided the transaction
// ID is the same.
std::optional<TransportAddress> StunMessage::addressFromXor(const Bytes& value, const Bytes& transactionID) {
    // Eight bytes is the IPv4 form, the smaller of the two; the exact size is checked once the
    // family is known.
    if (value.size() < 8) return std::nullopt;
    std::size_t addressSize = 0;
    switch (value[1]) {
    case 0x01: addressSize = 4; break;
    case 0x02: addressSize = 16; break;
    default: return std::nullopt;
    }
    if (value.size() != 4 + addressSize) return std::nullopt;

    const auto mask = xorMask(transactionID);
    TransportAddress address;
    address.port = static_cast<std::uint16_t>(readBE16(value, 2) ^ (magicCookie >> 16));
    for (std::size_t i = 0; i < addressSize; ++i) address.ip.push_back(value[4 + i] ^ mask[i]);
    return address;
}

Bytes StunMessage::newTransactionID() {
    Bytes id(transactionIDSize);
    // Responses are matched to requests by this ID, so a generator failure throws rather than
    // letting a predictable or repeated ID out.
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
        throw std::runtime_error("The secure random generator failed");
    }
    return id;
}

// MD5 over "user:realm:password" gives the 16-byte HMAC key for encode() and isAuthentic(). Both
// ends must feed in identical bytes, as any difference in the realm text yields another key.
Bytes StunMessage::longTermKey(const std::string& user, const std::string& realmName, const std::string& password) {
    const std::string input = user + ":" + realmName + ":" + password;
    Bytes key(16);
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), key.data(), &length, EVP_md5(), nullptr) != 1 || length != key.size()) {
        throw std::runtime_error("MD5 failed");
    }
    return key;
}

}  // namespace amberglade::connectivity
