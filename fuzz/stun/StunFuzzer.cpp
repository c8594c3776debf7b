// Feeds arbitrary bytes to the STUN parser and to every reader of received messages. Whatever parses
// keeps nothing after its MESSAGE-INTEGRITY but FINGERPRINT, and rejects a FINGERPRINT changed; it
// encodes again (with a fingerprint of its own) to a datagram no larger that parses to the same
// message; re-encoded with a key it must authenticate; every XOR address that decodes must encode
// to the same value.

#include "amberglade/connectivity/StunMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace amberglade;
using namespace amberglade::connectivity;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

const Bytes key = bytesOf("fuzzing-password");

void checkXorAddress(const Bytes& value, const Bytes& transactionID) {
    const auto address = StunMessage::addressFromXor(value, transactionID);
    if (!address) return;
    Bytes again = StunMessage::xorAddress(*address, transactionID);
    again[0] = value[0];  // the reserved byte is not read back
    if (again != value) fail("XOR address does not encode to the same value");
}

void checkMessage(const Bytes& datagram, const StunMessage& message) {
    if (!StunMessage::looksLikeStun(datagram)) fail("parsed datagram does not look like STUN");
    if (message.transactionID.size() != 12) fail("transaction ID not 12 bytes");

    // Nothing counts after MESSAGE-INTEGRITY but FINGERPRINT, and nothing after FINGERPRINT.
    bool afterIntegrity = false;
    for (std::size_t i = 0; i < message.attributes.size(); ++i) {
        const std::uint16_t type = message.attributes[i].type;
        if (afterIntegrity && type != StunMessage::fingerprint) fail("an attribute kept after the integrity");
        if (type == StunMessage::fingerprint && i + 1 != message.attributes.size())
            fail("an attribute kept after the fingerprint");
        afterIntegrity = afterIntegrity || type == StunMessage::messageIntegrity;
    }

    // Encoded again, with a fingerprint of its own where it had one, it parses to the same message.
    const bool hasFingerprint =
        !message.attributes.empty() && message.attributes.back().type == StunMessage::fingerprint;
    StunMessage body = message;
    if (hasFingerprint) body.attributes.pop_back();
    const auto encoded = body.encode(std::nullopt, hasFingerprint);
    if (!encoded || encoded->size() > datagram.size()) fail("encoded message grew");
    auto again = StunMessage::parse(*encoded);
    if (!again) fail("encoded message does not parse");
    if (hasFingerprint) again->attributes.pop_back();
    if (*again != body) fail("encoded message parses differently");

    // Nothing left out, the datagram ends with the fingerprint it kept: any change to it rejects it.
    if (hasFingerprint && encoded->size() == datagram.size()) {
        Bytes changed = datagram;
        changed.back() ^= 1;
        if (StunMessage::parse(changed)) fail("a changed fingerprint still parses");
    }

    // A MESSAGE-INTEGRITY among the attributes would be found before the one the encoder appends.
    if (!body.attribute(StunMessage::messageIntegrity)) {
        if (const auto signedDatagram = body.encode(key, true)) {
            if (!StunMessage::isAuthentic(*signedDatagram, key)) fail("encoded with a key but not authentic");
            // Signed, it keeps its attributes and gains the two trailers.
            const auto signedMessage = StunMessage::parse(*signedDatagram);
            if (!signedMessage || signedMessage->attributes.size() != body.attributes.size() + 2 ||
                !std::equal(body.attributes.begin(), body.attributes.end(), signedMessage->attributes.begin()))
                fail("signed message does not parse to its attributes and trailers");
        }
    }

    for (const StunMessage::Attribute& attribute : message.attributes) {
        checkXorAddress(attribute.value, message.transactionID);
    }
    (void)message.xorMappedAddress();
    if (const auto code = message.errorCode(); code && (*code < 0 || *code > 955)) fail("error code out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes datagram(data, data + size);
    (void)StunMessage::isAuthentic(datagram, key);
    if (const auto message = StunMessage::parse(datagram)) checkMessage(datagram, *message);

    // The bare value with a transaction ID cut from its own end exercises the address decoder directly.
    if (size >= 12) checkXorAddress(Bytes(data, data + size - 12), Bytes(data + size - 12, data + size));
    return 0;
}
