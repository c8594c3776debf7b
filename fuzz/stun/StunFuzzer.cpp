// Feeds arbitrary bytes to the STUN parser and to every reader of received messages. Whatever parses
// must encode back to a datagram of the same size that parses to the same message; re-encoded with a
// key it must authenticate; every XOR address that decodes must encode to the same value.

#include "amberglade/connectivity/StunMessage.h"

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

    const auto encoded = message.encode();
    if (!encoded || encoded->size() != datagram.size()) fail("encoded size differs");
    if (StunMessage::parse(*encoded) != message) fail("encoded message parses differently");

    // A MESSAGE-INTEGRITY among the attributes would be found before the one the encoder appends.
    if (!message.attribute(StunMessage::messageIntegrity)) {
        if (const auto signedDatagram = message.encode(key, true)) {
            if (!StunMessage::isAuthentic(*signedDatagram, key)) fail("encoded with a key but not authentic");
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
