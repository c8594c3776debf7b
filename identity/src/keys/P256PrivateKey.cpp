/*
 * Creates, imports, exports and signs with P-256 private keys held as OpenSSL keys. New keys are
 * drawn until one is compact representable, while an import takes any valid scalar and computes
 * its public point. The key can leave as a raw scalar, as X9.63 bytes or as PEM. Unusable input
 * throws KeyError and OpenSSL failures throw runtime_error, except in signature, which returns no
 * bytes.
 */
#include "amberglade/identity/P256PrivateKey.h"

#include "keys/NativeObjects.h"
#include "keys/OpenSsl.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace amberglade::identity {
namespace {

constexpr std::size_t scalarSize = 32;
// One format byte, then X and Y of 32 bytes each.
constexpr std::size_t publicKeySize = 65;

// (p - 1) / 2 for the P-256 field prime: a Y at or below it is the smaller of y and p - y.
constexpr std::array<std::uint8_t, 32> halfFieldPrime = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Failures here mean OpenSSL itself broke (out of memory, a missing provider), not bad input.
[[noreturn]] void failInternally(const char* what) {
    throw std::runtime_error(std::string("P-256 ") + what + " failed: " + openssl::takeError());
}

// Takes ownership of the key; callers must not free it.
std::shared_ptr<const P256PrivateKey::Native> share(EVP_PKEY* key) {
    return std::make_shared<const P256PrivateKey::Native>(P256PrivateKey::Native{openssl::Key(key)});
}

bool isCompactRepresentable(const Bytes& publicKey) {
    // Y starts at offset 33, after the format byte and X. Both numbers are big-endian and 32 bytes
    // long, so comparing bytes compares values.
    const std::uint8_t* y = publicKey.data() + 1 + scalarSize;
    return std::memcmp(y, halfFieldPrime.data(), halfFieldPrime.size()) <= 0;
}

}  // namespace

const char* P256PrivateKey::KeyError::what() const noexcept {
    return kind == Kind::incorrectKeySize ? "P-256 private key has the wrong size"
                                          : "P-256 private key bytes are not a valid key";
}

P256PrivateKey P256PrivateKey::generateCompactRepresentable() {
    // Half of all keys qualify, so a few tries suffice.
    for (;;) {
        EVP_PKEY* generated = EVP_EC_gen("P-256");
        if (!generated) failInternally("key generation");
        // Wrapped before the test, so a rejected key is freed on the next turn of the loop.
        P256PrivateKey key(share(generated));
        if (isCompactRepresentable(key.publicKeyX963())) return key;
    }
}

P256PrivateKey P256PrivateKey::fromRawRepresentation(ByteView scalar) {
    // Shorter input is not padded; the scalar must come with its leading zeros, as
    // rawRepresentation writes it.
    if (scalar.size() != scalarSize) throw KeyError(KeyError::Kind::incorrectKeySize);

    openssl::Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    openssl::NumberContext context(BN_CTX_new());
    openssl::SecretNumber secret(BN_secure_new());
    if (!group || !context || !secret) failInternally("key import");
    if (!BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), secret.get())) failInternally("key import");
    // A private scalar must lie between 1 and the group order minus 1. Zero or the order itself
    // would give the point at infinity, which is no public key.
    if (BN_is_zero(secret.get()) || BN_cmp(secret.get(), EC_GROUP_get0_order(group.get())) >= 0)
        throw KeyError(KeyError::Kind::invalidKey);

    // OpenSSL does not derive the public point on import, so it goes in beside the scalar.
    openssl::Point point(EC_POINT_new(group.get()));
    std::array<unsigned char, publicKeySize> publicKey{};
    // Multiplies the curve's generator by the scalar, which is how the public point follows from
    // the private key.
    if (!point || !EC_POINT_mul(group.get(), point.get(), secret.get(), nullptr, nullptr, context.get()) ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(), publicKey.size(),
                           context.get()) != publicKey.size())
        failInternally("public key derivation");

    openssl::ParameterBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()))
        failInternally("key import");
    // The builder keeps only references to the values pushed into it until this call copies them,
    // so secret and publicKey must live at least this long.
    openssl::Parameters parameters(OSSL_PARAM_BLD_to_param(builder.get()));
    openssl::KeyContext keyContext(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* imported = nullptr;
    if (!parameters || !keyContext || EVP_PKEY_fromdata_init(keyContext.get()) <= 0 ||
        EVP_PKEY_fromdata(keyContext.get(), &imported, EVP_PKEY_KEYPAIR, parameters.get()) <= 0)
        failInternally("key import");
    return P256PrivateKey(share(imported));
}

Bytes P256PrivateKey::rawRepresentation() const {
    // Starting from null makes OpenSSL allocate the number, which is then ours to free, hence the
    // handle below.
    BIGNUM* found = nullptr;
    if (!EVP_PKEY_get_bn_param(native_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &found)) failInternally("key export");
    openssl::SecretNumber secret(found);
    Bytes raw(scalarSize);
    // Pads with zeros on the left, so a scalar of 5 comes out as 31 zero bytes and 05, and
    // fromRawRepresentation accepts it.
    if (BN_bn2binpad(secret.get(), raw.data(), static_cast<int>(raw.size())) != static_cast<int>(scalarSize))
        failInternally("key export");
    return raw;
}

Bytes P256PrivateKey::x963Representation() const {
    Bytes form = publicKeyX963();
    Bytes raw = rawRepresentation();
    // Gives 97 bytes: the 65-byte public point, then the scalar. If the insert moves the buffer,
    // the old one held only the public part. The result is secret, so wiping it is up to the
    // caller.
    form.insert(form.end(), raw.begin(), raw.end());
    wipe(raw);
    return form;
}

Bytes P256PrivateKey::publicKeyX963() const {
    Bytes form(publicKeySize);
    std::size_t length = 0;
    // Checking the length and the 0x04 marker guarantees the uncompressed layout that
    // isCompactRepresentable and the certificate code rely on.
    if (!EVP_PKEY_get_octet_string_param(native_->key.get(), OSSL_PKEY_PARAM_PUB_KEY, form.data(), form.size(),
                                         &length) ||
        length != publicKeySize || form[0] != 0x04)
        failInternally("public key export");
    return form;
}

std::string P256PrivateKey::pkcs8Pem() const {
    openssl::Memory bio(BIO_new(BIO_s_secmem()));
    // No cipher is given, so the PEM is unencrypted. The secure-memory BIO covers only the working
    // buffer; the returned string is ordinary memory that the caller has to wipe.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), native_->key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        failInternally("key export");
    return openssl::contents(bio.get());
}

// Signs the SHA-256 digest of the message with ECDSA and returns the signature in DER. An empty
// result means failure, so callers must check for it.
Bytes P256PrivateKey::signature(ByteView message) const {
    openssl::DigestContext context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, native_->key.get()) <= 0 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) <= 0) {
        ERR_clear_error();
        return {};
    }
    // The first call gave only an upper bound. DER drops leading zeros, so the real signature can
    // be shorter, and the resize below cuts off the unused end.
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) <= 0) {
        ERR_clear_error();
        return {};
    }
    signature.resize(length);
    return signature;
}

}  // namespace amberglade::identity
