#pragma once

#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/core/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::connectivity {

// One STUN or TURN message in RFC 5389's format. Pure values: nothing here keeps state or throws
// on bad input; malformed input gives none or false.
struct StunMessage {
    enum class Kind : std::uint16_t { request = 0x000, indication = 0x010, success = 0x100, error = 0x110 };

    struct Method {
        std::uint16_t rawValue = 0;
        friend bool operator==(Method, Method) = default;
    };
    static constexpr Method binding{0x001};
    static constexpr Method allocate{0x003};
    static constexpr Method refresh{0x004};
    static constexpr Method send{0x006};
    static constexpr Method data{0x007};
    static constexpr Method createPermission{0x008};
    static constexpr Method channelBind{0x009};

    struct Attribute {
        std::uint16_t type = 0;
        Bytes value;  // unpadded
        friend bool operator==(const Attribute&, const Attribute&) = default;
    };

    // Attribute types.
    static constexpr std::uint16_t mappedAddress = 0x0001;
    static constexpr std::uint16_t username = 0x0006;
    static constexpr std::uint16_t messageIntegrity = 0x0008;
    static constexpr std::uint16_t errorCodeType = 0x0009;
    static constexpr std::uint16_t channelNumber = 0x000C;
    static constexpr std::uint16_t lifetime = 0x000D;
    static constexpr std::uint16_t xorPeerAddress = 0x0012;
    static constexpr std::uint16_t dataType = 0x0013;
    static constexpr std::uint16_t realm = 0x0014;
    static constexpr std::uint16_t nonce = 0x0015;
    static constexpr std::uint16_t xorRelayedAddress = 0x0016;
    static constexpr std::uint16_t requestedTransport = 0x0019;
    static constexpr std::uint16_t xorMappedAddressType = 0x0020;
    static constexpr std::uint16_t priority = 0x0024;
    static constexpr std::uint16_t useCandidate = 0x0025;
    static constexpr std::uint16_t software = 0x8022;
    static constexpr std::uint16_t fingerprint = 0x8028;
    static constexpr std::uint16_t iceControlled = 0x8029;
    static constexpr std::uint16_t iceControlling = 0x802A;

    static constexpr std::uint32_t magicCookie = 0x2112A442;

    Method method;
    Kind kind = Kind::request;
    Bytes transactionID;                // 12 bytes
    std::vector<Attribute> attributes;  // wire order; never MESSAGE-INTEGRITY or FINGERPRINT when encoding

    // The datagram: with `key`, MESSAGE-INTEGRITY (HMAC-SHA1 under the key bytes as given); with
    // `withFingerprint`, FINGERPRINT after it. None when a length overflows its 16-bit field or the
    // transaction ID does not hold 12 bytes.
    std::optional<Bytes> encode(const std::optional<Bytes>& key = std::nullopt, bool withFingerprint = false) const;
    // None unless `datagram` is a well-formed STUN message whose FINGERPRINT, where it has one, matches.
    // Attributes after MESSAGE-INTEGRITY are left out, FINGERPRINT excepted, and so is everything after
    // FINGERPRINT: no integrity covers them.
    static std::optional<StunMessage> parse(const Bytes& datagram);
    // At least 20 bytes, first byte below 0x40 and the magic cookie: tells STUN from QUIC.
    static bool looksLikeStun(const Bytes& datagram);
    // Whether the raw `datagram` holds a MESSAGE-INTEGRITY that matches `key` (compared in constant time).
    static bool isAuthentic(const Bytes& datagram, const Bytes& key);

    // The first attribute of `type`.
    std::optional<Bytes> attribute(std::uint16_t type) const;
    // The first XOR-MAPPED-ADDRESS decoded with this message's transaction ID.
    std::optional<TransportAddress> xorMappedAddress() const;
    // (class & 7) × 100 + number of the first ERROR-CODE; none when it is absent or shorter than 4 bytes.
    std::optional<int> errorCode() const;

    // The XOR-MAPPED-ADDRESS form, also used by XOR-PEER-ADDRESS and XOR-RELAYED-ADDRESS. Decoding gives
    // none unless the family is 1 with 8 bytes in all or 2 with 20.
    static Bytes xorAddress(const TransportAddress& address, const Bytes& transactionID);
    static std::optional<TransportAddress> addressFromXor(const Bytes& value, const Bytes& transactionID);
    // 12 bytes from the system's secure random source; throws std::runtime_error when it fails.
    static Bytes newTransactionID();
    // MD5 of "username:realm:password" in UTF-8, unnormalized: the TURN long-term key.
    static Bytes longTermKey(const std::string& user, const std::string& realmName, const std::string& password);

    friend bool operator==(const StunMessage&, const StunMessage&) = default;
};

}  // namespace amberglade::connectivity
