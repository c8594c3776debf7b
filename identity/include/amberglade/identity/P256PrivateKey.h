#pragma once

#include "amberglade/core/Bytes.h"

#include <exception>
#include <memory>
#include <string>

namespace amberglade::identity {

// A P-256 private key, used for ECDSA signatures and, through its raw forms, for key agreement.
// Copies share one key object.
class P256PrivateKey {
public:
    struct KeyError : std::exception {
        enum class Kind {
            incorrectKeySize,  // the raw form is not 32 bytes
            invalidKey,        // the bytes are no valid P-256 key (a scalar of 0 or at least the order)
        };
        explicit KeyError(Kind failure) : kind(failure) {}
        const char* what() const noexcept override;
        Kind kind;
    };

    // A new random key whose public point is fixed by its X coordinate alone (its Y is the smaller
    // of y and p - y), so it can be given in compact form.
    static P256PrivateKey generateCompactRepresentable();
    // From the 32-byte big-endian private scalar.
    static P256PrivateKey fromRawRepresentation(ByteView scalar);

    // The 32-byte private scalar. Secret: wipe it after use.
    Bytes rawRepresentation() const;
    // 0x04, X, Y and the private scalar: 97 bytes. Secret: wipe it after use.
    Bytes x963Representation() const;
    // The public key as 0x04, X, Y (65 bytes, big-endian coordinates).
    Bytes publicKeyX963() const;
    // The key as PEM-coded PKCS#8, for TLS stacks. Secret: wipe it after use.
    std::string pkcs8Pem() const;

    // ECDSA over SHA-256 of the message, DER-coded; empty if signing fails.
    Bytes signature(ByteView message) const;

    // The key as the crypto library holds it; only the library's own sources see inside, so no
    // caller depends on which crypto library that is.
    struct Native;
    const Native& native() const { return *native_; }

private:
    explicit P256PrivateKey(std::shared_ptr<const Native> native) : native_(std::move(native)) {}

    std::shared_ptr<const Native> native_;
};

}  // namespace amberglade::identity
