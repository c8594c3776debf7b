#include "amberglade/identity/P256PrivateKey.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::fromHex;
using testing::hex;

// The P-256 key of RFC 6979, appendix A.2.5.
const std::string rfcScalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string rfcX = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const std::string rfcY = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const std::string curveOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(P256PrivateKey, RawScalarGivesTheKnownPublicKey) {
    const auto key = P256PrivateKey::fromRawRepresentation(fromHex(rfcScalar));
    EXPECT_EQ(hex(key.publicKeyX963()), "04" + rfcX + rfcY);
    EXPECT_EQ(hex(key.rawRepresentation()), rfcScalar);
    EXPECT_EQ(hex(key.x963Representation()), "04" + rfcX + rfcY + rfcScalar);
}

TEST(P256PrivateKey, RefusesBytesThatAreNoKey) {
    using Kind = P256PrivateKey::KeyError::Kind;
    const struct {
        Bytes bytes;
        Kind kind;
    } cases[] = {
        {Bytes{}, Kind::incorrectKeySize},         {Bytes(31, 0x11), Kind::incorrectKeySize},
        {Bytes(33, 0x11), Kind::incorrectKeySize}, {Bytes(32, 0x00), Kind::invalidKey},
        {fromHex(curveOrder), Kind::invalidKey},   {Bytes(32, 0xFF), Kind::invalidKey},
    };
    for (const auto& c : cases) {
        try {
            P256PrivateKey::fromRawRepresentation(c.bytes);
            ADD_FAILURE() << "accepted " << hex(c.bytes);
        } catch (const P256PrivateKey::KeyError& error) {
            EXPECT_EQ(error.kind, c.kind) << hex(c.bytes);
        }
    }
    Bytes largest = fromHex(curveOrder);
    largest.back() -= 1;
    EXPECT_NO_THROW(P256PrivateKey::fromRawRepresentation(largest));
}

TEST(P256PrivateKey, GeneratedKeysHaveTheSmallerY) {
    const std::string halfPrime = "7fffffff800000008000000000000000000000007fffffffffffffffffffffff";
    for (int i = 0; i < 16; ++i) {
        const auto key = P256PrivateKey::generateCompactRepresentable();
        const std::string y = hex(key.publicKeyX963()).substr(2 + 64);
        EXPECT_LE(y, halfPrime);
        // The raw form alone gives the key back.
        EXPECT_EQ(P256PrivateKey::fromRawRepresentation(key.rawRepresentation()).publicKeyX963(), key.publicKeyX963());
    }
}

TEST(P256PrivateKey, Pkcs8PemCarriesTheKeyToOtherCode) {
    const auto key = P256PrivateKey::fromRawRepresentation(fromHex(rfcScalar));
    const std::string pem = key.pkcs8Pem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* parsed = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(parsed, nullptr);
    BIGNUM* scalar = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(parsed, OSSL_PKEY_PARAM_PRIV_KEY, &scalar));
    Bytes raw(32);
    BN_bn2binpad(scalar, raw.data(), 32);
    EXPECT_EQ(hex(raw), rfcScalar);
    BN_clear_free(scalar);
    EVP_PKEY_free(parsed);
}

}  // namespace
}  // namespace amberglade
