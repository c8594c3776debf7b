#pragma once

#include <exception>

namespace amberglade::away {

// Why a sealed offer or answer could not be made or opened. Carries no key material and no
// plaintext, so it may be logged.
struct EnvelopeError : std::exception {
    enum class Kind {
        malformed,             // too short to hold an encapsulated key and any ciphertext
        invalidPublicKey,      // not 65 bytes of 0x04, X, Y, or not a point on P-256
        invalidPrivateKey,     // not a 32-byte scalar in 1 ... n - 1
        authenticationFailed,  // wrong sender, recipient or label, or changed bytes
        cryptoLibrary,         // the crypto library failed on valid input
    };

    explicit EnvelopeError(Kind failure) : kind(failure) {}
    const char* what() const noexcept override;

    friend bool operator==(const EnvelopeError& a, const EnvelopeError& b) { return a.kind == b.kind; }

    Kind kind;
};

}  // namespace amberglade::away
