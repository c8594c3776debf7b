/*
 * Builds a device's TLS identity from its private key. The constructor stores the key, then
 * makeIdentity creates a certificate for it, parses that back, exports the key as PEM and checks
 * that the two belong together. A failed parse, export or match is thrown as an IdentityError
 * whose kind names the step.
 */
#include "amberglade/identity/DeviceIdentity.h"

#include "keys/NativeObjects.h"
#include "keys/OpenSsl.h"
#include "keys/Sha256.h"

namespace amberglade::identity {
namespace {

using IdentityError = DeviceIdentity::IdentityError;

std::string describe(IdentityError::Kind kind, const std::string& detail) {
    switch (kind) {
    case IdentityError::Kind::key: return "Device key could not be made into a TLS key: " + detail;
    case IdentityError::Kind::certificate: return "Device certificate could not be parsed";
    case IdentityError::Kind::identity: return "Device certificate and key do not form an identity";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind is left out.
    return "Device identity failed";
}

// Clears the PEM text before its memory is released, since it holds the private key unencrypted.
struct WipingDeleter {
    void operator()(std::string* text) const {
        wipe(*text);
        delete text;
    }
};

std::string tlsKeyText(const P256PrivateKey& privateKey) {
    try {
        return privateKey.pkcs8Pem();
    } catch (const std::exception& error) {
        throw IdentityError(IdentityError::Kind::key, error.what());
    }
}

TlsIdentity makeIdentity(const P256PrivateKey& privateKey, std::string_view commonName) {
    auto certificate = Certificate::fromDer(DeviceIdentity::makeCertificate(privateKey, commonName));
    if (!certificate) throw IdentityError(IdentityError::Kind::certificate);
    TlsIdentity identity(*certificate, tlsKeyText(privateKey));
    // The certificate was parsed from encoded bytes, so this confirms that the public key in it
    // survived the round trip and matches the private key.
    if (X509_check_private_key(certificate->native().x509.get(), privateKey.native().key.get()) != 1) {
        ERR_clear_error();
        throw IdentityError(IdentityError::Kind::identity);
    }
    return identity;
}

}  // namespace

// describe reads the members, as reason has been moved from; kind and detail must therefore be
// declared before description.
DeviceIdentity::IdentityError::IdentityError(Kind failure, std::string reason)
    : kind(failure), detail(std::move(reason)), description(describe(kind, detail)) {}

TlsIdentity::TlsIdentity(Certificate certificate, std::string privateKeyPem)
    : certificate_(std::move(certificate)),
      privateKeyPem_(new std::string(std::move(privateKeyPem)), WipingDeleter{}) {}

// makeIdentity uses the stored key, so privateKey_ must be declared before identity_.
DeviceIdentity::DeviceIdentity(P256PrivateKey privateKey, std::string_view commonName)
    : privateKey_(std::move(privateKey)), identity_(makeIdentity(privateKey_, commonName)) {}

// Hashes the 65-byte uncompressed point, the same form KeyHash::of uses for EC keys, so both give
// one value for this device.
Bytes DeviceIdentity::publicKeyHash() const { return sha256(privateKey_.publicKeyX963()); }

}  // namespace amberglade::identity
