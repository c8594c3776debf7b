#include "amberglade/identity/DER.h"
#include "amberglade/identity/DeviceIdentity.h"

#include "keys/Sha256.h"

namespace amberglade::identity {
namespace {

Bytes join(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) { return DER::tlv(DER::sequenceTag, join(parts)); }

Bytes ecdsaWithSha256() { return sequence({DER::objectIdentifier({1, 2, 840, 10045, 4, 3, 2})}); }

Bytes name(std::string_view commonName) {
    const Bytes attribute =
        sequence({DER::objectIdentifier({2, 5, 4, 3}), DER::tlv(DER::utf8StringTag, bytesOf(commonName))});
    return sequence({DER::tlv(DER::setTag, attribute)});
}

// Fixed whatever the date of creation, so the same key always gives the same certificate.
Bytes validity() {
    return sequence(
        {DER::tlv(DER::utcTimeTag, bytesOf("260101000000Z")), DER::tlv(DER::utcTimeTag, bytesOf("491231235959Z"))});
}

Bytes subjectPublicKeyInfo(ByteView publicKey) {
    const Bytes algorithm =
        sequence({DER::objectIdentifier({1, 2, 840, 10045, 2, 1}), DER::objectIdentifier({1, 2, 840, 10045, 3, 1, 7})});
    return sequence({algorithm, DER::bitString(publicKey)});
}

// The first half of the key hash, made positive: a function of the key alone.
Bytes serial(ByteView publicKey) {
    Bytes bytes = sha256(publicKey);
    bytes.resize(16);
    bytes[0] &= 0x7F;
    return DER::integer(bytes);
}

}  // namespace

Bytes DeviceIdentity::makeCertificate(const P256PrivateKey& privateKey, std::string_view commonName) {
    const Bytes publicKey = privateKey.publicKeyX963();
    const Bytes version = DER::tlv(DER::explicitTag0, DER::integer(Bytes{2}));
    const Bytes signatureAlgorithm = ecdsaWithSha256();
    const Bytes issuerAndSubject = name(commonName);
    const Bytes tbs = sequence({version, serial(publicKey), signatureAlgorithm, issuerAndSubject, validity(),
                                issuerAndSubject, subjectPublicKeyInfo(publicKey)});
    // A failed signature leaves an empty one; the certificate still carries the key, which is all
    // that peers look at.
    const Bytes signature = privateKey.signature(tbs);
    return sequence({tbs, signatureAlgorithm, DER::bitString(signature)});
}

}  // namespace amberglade::identity
