/*
 * Wraps OpenSSL's P-256, HKDF-SHA256 and AES-256-GCM calls for the HPKE code. Keys enter as raw
 * bytes through publicKeyFrom and keyPairFrom, or are made by generateKeyPair, and diffieHellman
 * turns a pair of them into a secret. Failures leave as an EnvelopeError whose kind separates bad
 * input from trouble in the library, and the error queue is cleared on the way out. OpenSSL
 * objects sit in owning wrappers, so an exception halfway releases them.
 */
#include "sealing/HpkePrimitives.h"

#include "amberglade/away/EnvelopeError.h"
#include "amberglade/away/HpkeSuite.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <climits>

namespace amberglade::away::hpke::primitives {
namespace {

using identity::openssl::CipherContext;
using identity::openssl::Group;
using identity::openssl::Kdf;
using identity::openssl::KdfContext;
using identity::openssl::KeyContext;
using identity::openssl::NumberContext;
using identity::openssl::ParameterBuilder;
using identity::openssl::Parameters;
using identity::openssl::Point;
using identity::openssl::SecretNumber;

// OpenSSL's name for the curve P-256.
constexpr char groupName[] = "prime256v1";

// The library's error queue would otherwise pin the reason of this failure onto a later, unrelated one.
[[noreturn]] void fail(EnvelopeError::Kind kind) {
    ERR_clear_error();
    throw EnvelopeError(kind);
}

[[noreturn]] void failInLibrary() { fail(EnvelopeError::Kind::cryptoLibrary); }

// The cipher and number calls take their lengths as int; a size above INT_MAX would turn negative
// in the cast.
int intSize(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) failInLibrary();
    return static_cast<int>(size);
}

// Setting up the context depends on the library alone, so a failure there is the library's. A
// failed import depends on the data, so it is reported as the refusal the caller chose.
Key keyFromParameters(const OSSL_PARAM* parameters, int selection, EnvelopeError::Kind refusal) {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0) failInLibrary();
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &made, selection, const_cast<OSSL_PARAM*>(parameters)) <= 0) fail(refusal);
    return Key(made);
}

// Runs one half of HKDF, chosen by mode: extract takes a salt, expand takes an info, and the other
// one is passed empty. The size of the output buffer tells the library how many bytes to derive.
Bytes hkdf(int mode, ByteView key, ByteView salt, ByteView info, std::size_t length) {
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfContext context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!context) failInLibrary();

    char digest[] = "SHA256";
    // Room for mode, digest, key, salt, info and the end marker. The entries hold pointers to the
    // caller's and this function's variables, so these must stay alive until EVP_KDF_derive has
    // run.
    OSSL_PARAM parameters[6];
    std::size_t count = 0;
    parameters[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    parameters[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    parameters[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    // Left out, the salt is all zeros of the hash length, which is what an empty salt means.
    if (!salt.empty()) {
        parameters[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        parameters[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    parameters[count] = OSSL_PARAM_construct_end();

    Bytes output(length);
    if (EVP_KDF_derive(context.get(), output.data(), output.size(), parameters) <= 0) failInLibrary();
    return output;
}

}  // namespace

Key publicKeyFrom(ByteView encoded) {
    // Only the uncompressed form: a compressed or hybrid encoding would let two byte strings name one key.
    if (encoded.size() != publicKeySize || encoded[0] != 0x04) fail(EnvelopeError::Kind::invalidPublicKey);

    ParameterBuilder builder(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the pushed values and copies them only in
    // OSSL_PARAM_BLD_to_param, so they must live until then.
    if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size())) {
        failInLibrary();
    }
    Parameters parameters(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!parameters) failInLibrary();
    Key key = keyFromParameters(parameters.get(), EVP_PKEY_PUBLIC_KEY, EnvelopeError::Kind::invalidPublicKey);

    // Agreement with a point off the curve could leak bits of our scalar, so the point is checked here
    // rather than trusting the import to have done it.
    KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check) failInLibrary();
    // Compared with 1 because the check can also return zero or a negative value, and neither
    // means a valid key.
    if (EVP_PKEY_public_check(check.get()) != 1) fail(EnvelopeError::Kind::invalidPublicKey);
    return key;
}

// Builds a complete key pair from a 32-byte big-endian scalar: it checks the range, computes the
// public point, then imports both together.
KeyPair keyPairFrom(ByteView scalar) {
    if (scalar.size() != privateKeySize) fail(EnvelopeError::Kind::invalidPrivateKey);

    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // The secure variants draw on OpenSSL's secure heap where the process has set one up.
    NumberContext numbers(BN_CTX_secure_new());
    SecretNumber secret(BN_secure_new());
    if (!group || !numbers || !secret || !BN_bin2bn(scalar.data(), intSize(scalar.size()), secret.get())) {
        failInLibrary();
    }
    // A private key lies between 1 and the group order minus 1. Zero would give the point at
    // infinity, and the order or more would act as a second name for a smaller scalar.
    if (BN_is_zero(secret.get()) || BN_cmp(secret.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        fail(EnvelopeError::Kind::invalidPrivateKey);
    }

    // The library does not derive the public point on import, and the KEM needs it anyway.
    KeyPair pair;
    // The uncompressed form is 65 bytes: 04, then X and Y of 32 bytes each.
    pair.publicKey.resize(publicKeySize);
    Point point(EC_POINT_new(group.get()));
    // With no second point given, this multiplies the curve's generator by the secret.
    // EC_POINT_point2oct returns the number of bytes written, and 0 on failure, so the comparison
    // with publicKeySize catches both an error and an unexpected form.
    if (!point || !EC_POINT_mul(group.get(), point.get(), secret.get(), nullptr, nullptr, numbers.get()) ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pair.publicKey.data(),
                           pair.publicKey.size(), numbers.get()) != publicKeySize) {
        failInLibrary();
    }

    ParameterBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pair.publicKey.data(),
                                          pair.publicKey.size())) {
        failInLibrary();
    }
    // A secure number makes the builder put it in secure memory, which is cleared when freed.
    Parameters parameters(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!parameters) failInLibrary();
    pair.key = keyFromParameters(parameters.get(), EVP_PKEY_KEYPAIR, EnvelopeError::Kind::invalidPrivateKey);
    return pair;
}

KeyPair generateKeyPair() {
    KeyPair pair;
    pair.key = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pair.key) failInLibrary();
    pair.publicKey.resize(publicKeySize);
    std::size_t length = 0;
    // The encoding is sent as the encapsulated key, and publicKeyFrom on the other side takes only
    // the uncompressed form, so its length and first byte are checked before it is used.
    if (!EVP_PKEY_get_octet_string_param(pair.key.get(), OSSL_PKEY_PARAM_PUB_KEY, pair.publicKey.data(),
                                         pair.publicKey.size(), &length) ||
        length != publicKeySize || pair.publicKey[0] != 0x04) {
        failInLibrary();
    }
    return pair;
}

Bytes diffieHellman(EVP_PKEY* privateKey, EVP_PKEY* peerPublicKey) {
    KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0) failInLibrary();
    // The final 1 asks the library to validate the peer's key as well, so a refusal is blamed on
    // that key and not on the library.
    if (EVP_PKEY_derive_set_peer_ex(context.get(), peerPublicKey, 1) <= 0) fail(EnvelopeError::Kind::invalidPublicKey);
    Bytes secret(32);
    // Goes in as the buffer's capacity and comes back as the bytes written. The secret is the X
    // coordinate of the shared point, so a full 32 bytes are expected.
    std::size_t length = secret.size();
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) <= 0 || length != secret.size()) {
        wipe(secret);
        failInLibrary();
    }
    return secret;
}

Bytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial) {
    // 32 is the output size of SHA-256, which an extract step always yields.
    return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, 32);
}

Bytes hkdfExpand(ByteView pseudorandomKey, ByteView info, std::size_t length) {
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudorandomKey, {}, info, length);
}

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext) {
    // OpenSSL gets bare pointers and reads as many bytes as the cipher needs, so a short key or
    // nonce would be read past its end.
    if (key.size() != keySize || nonce.size() != nonceSize) failInLibrary();
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1) {
        failInLibrary();
    }
    int length = 0;
    // A null output buffer marks the bytes as associated data: authenticated but not encrypted.
    // They must go in before the plaintext.
    if (!associatedData.empty() && EVP_EncryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                                                     intSize(associatedData.size())) != 1) {
        failInLibrary();
    }
    // GCM keeps the length of the text, so the buffer is the ciphertext plus the tag: 100 bytes of
    // text need 116. An empty plaintext is valid and gives the tag alone.
    Bytes sealed(plaintext.size() + tagSize);
    std::size_t written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(), intSize(plaintext.size())) != 1)
            failInLibrary();
        written = static_cast<std::size_t>(length);
    }
    // Adds no ciphertext in GCM but completes the tag, which can be fetched only after this call.
    if (EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &length) != 1) failInLibrary();
    written += static_cast<std::size_t>(length);
    if (written != plaintext.size() || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG,
                                                           static_cast<int>(tagSize), sealed.data() + written) != 1) {
        failInLibrary();
    }
    return sealed;
}

Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView associatedData, ByteView sealed) {
    if (key.size() != keySize || nonce.size() != nonceSize) failInLibrary();
    // Too short to hold a tag, so it cannot be authentic. The check also keeps the subtraction
    // below from wrapping around.
    if (sealed.size() < tagSize) fail(EnvelopeError::Kind::authenticationFailed);
    // Undoes the layout of aesGcmSeal: of 116 bytes, the first 100 are ciphertext and the last 16
    // the tag.
    const ByteView ciphertext = sealed.first(sealed.size() - tagSize);
    const ByteView tag = sealed.last(tagSize);

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1) {
        failInLibrary();
    }
    int length = 0;
    if (!associatedData.empty() && EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                                                     intSize(associatedData.size())) != 1) {
        failInLibrary();
    }
    Bytes plaintext(ciphertext.size());
    std::size_t written = 0;
    if (!ciphertext.empty()) {
        if (EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                              intSize(ciphertext.size())) != 1) {
            wipe(plaintext);
            failInLibrary();
        }
        written = static_cast<std::size_t>(length);
    }
    // The expected tag must be set before the final call, which does the comparison. The control
    // call takes a non-const pointer, hence the cast.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        wipe(plaintext);
        failInLibrary();
    }
    // Nothing decrypted may leave before the tag has been checked.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &length) != 1) {
        wipe(plaintext);
        fail(EnvelopeError::Kind::authenticationFailed);
    }
    return plaintext;
}

}  // namespace amberglade::away::hpke::primitives
