#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/Certificate.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace amberglade::identity {

// A certificate with its private key in the forms a TLS stack loads. Copies share the key text,
// which is wiped when the last copy goes.
class TlsIdentity {
public:
    TlsIdentity(Certificate certificate, std::string privateKeyPem);

    const Certificate& certificate() const { return certificate_; }
    // PEM-coded PKCS#8. Secret: never log it.
    const std::string& privateKeyPem() const { return *privateKeyPem_; }

private:
    Certificate certificate_;
    std::shared_ptr<const std::string> privateKeyPem_;
};

// A device's long-lived identity: its P-256 key, the self-signed certificate built from that key,
// and both joined as the TLS identity the device presents. Never changes once made, so any thread
// may read it; copies share the certificate and key objects.
class DeviceIdentity {
public:
    struct IdentityError : std::exception {
        enum class Kind {
            key,          // the key could not be made into TLS key material; `detail` says why
            certificate,  // the built certificate does not parse
            identity,     // certificate and key do not belong together
        };
        IdentityError(Kind kind, std::string detail = {});
        const char* what() const noexcept override { return description.c_str(); }

        Kind kind;
        std::string detail;
        std::string description;
    };

    DeviceIdentity(P256PrivateKey privateKey, std::string_view commonName);

    const P256PrivateKey& privateKey() const { return privateKey_; }
    const Certificate& certificate() const { return identity_.certificate(); }
    const TlsIdentity& identity() const { return identity_; }

    // SHA-256 of the 65-byte uncompressed public key: the name peers know this device by.
    Bytes publicKeyHash() const;

    // The DER certificate: version 3, a serial taken from the key hash, the common name as issuer
    // and subject, a fixed validity from 2026 to 2049, no extensions, signed with ECDSA SHA-256.
    // Only the signature differs between two builds from the same key and name.
    static Bytes makeCertificate(const P256PrivateKey& privateKey, std::string_view commonName);

private:
    P256PrivateKey privateKey_;
    TlsIdentity identity_;
};

}  // namespace amberglade::identity
