/*
 * Computes the SHA-256 hash that identifies a certificate's public key. The key is brought into
 * one fixed byte form first, by uncompressedPoint for EC keys and externalForm for others, so the
 * hash does not depend on how the certificate encodes it. An empty result means that the
 * certificate or its key could not be read.
 */
#include "amberglade/identity/KeyHash.h"

#include "keys/NativeObjects.h"
#include "keys/OpenSsl.h"
#include "keys/Sha256.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

namespace amberglade::identity {
namespace {

// Any EC point, compressed or not, comes out in the uncompressed form the hash is defined on.
std::optional<Bytes> uncompressedPoint(EVP_PKEY* key) {
    char groupName[64];
    std::size_t length = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, groupName, sizeof groupName, &length) ||
        !EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length))
        return std::nullopt;
    Bytes encoded(length);
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length))
        return std::nullopt;

    // A curve name OpenSSL does not know gives a null group, then a null point, and ends in an
    // empty result.
    openssl::Group group(EC_GROUP_new_by_curve_name(OBJ_txt2nid(groupName)));
    openssl::Point point(group ? EC_POINT_new(group.get()) : nullptr);
    if (!point || !EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr))
        return std::nullopt;
    Bytes uncompressed(
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    // A size of zero is how the measuring call reports failure. For P-256 the result is 65 bytes,
    // even if the certificate holds the 33-byte compressed form.
    if (uncompressed.empty() ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(),
                           uncompressed.size(), nullptr) != uncompressed.size())
        return std::nullopt;
    return uncompressed;
}

// Other key types come out in their usual external form (PKCS#1 for RSA).
std::optional<Bytes> externalForm(EVP_PKEY* key) {
    const int length = i2d_PublicKey(key, nullptr);
    if (length <= 0) return std::nullopt;
    Bytes form(static_cast<std::size_t>(length));
    // i2d_PublicKey advances the pointer it is given, so it gets a copy and not the buffer's own.
    unsigned char* cursor = form.data();
    if (i2d_PublicKey(key, &cursor) != length) return std::nullopt;
    return form;
}

}  // namespace

std::optional<Bytes> KeyHash::of(const Certificate& certificate) {
    // This pointer is borrowed from the certificate and must not be freed.
    EVP_PKEY* key = X509_get0_pubkey(certificate.native().x509.get());
    std::optional<Bytes> exported;
    if (key) exported = EVP_PKEY_is_a(key, "EC") ? uncompressedPoint(key) : externalForm(key);
    // Runs on success and failure alike, so errors queued by the helpers do not appear in a later
    // report.
    ERR_clear_error();
    if (!exported) return std::nullopt;
    return sha256(*exported);
}

std::optional<Bytes> KeyHash::ofLeaf(std::span<const ByteView> chain) {
    // The leaf is the first entry of the chain; the rest are not looked at.
    if (chain.empty()) return std::nullopt;
    const auto leaf = Certificate::fromDer(chain.front());
    if (!leaf) return std::nullopt;
    return of(*leaf);
}

}  // namespace amberglade::identity
