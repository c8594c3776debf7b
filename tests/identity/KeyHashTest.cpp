/*
 * Checks that the hash taken from a certificate equals the SHA-256 of the key's uncompressed
 * point, whoever made the certificate. Two tests use certificates of DeviceIdentity, including
 * chains with broken or extra entries. The other two have the openssl tool make certificates that
 * DeviceIdentity does not produce, with a compressed point and with a key of another type.
 */
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/KeyHash.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::hex;
using testing::readFile;
using testing::run;
using testing::TemporaryFolder;

TEST(KeyHash, OfTheDevicesOwnCertificateIsItsPublicKeyHash) {
    const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Amberglade Host");
    EXPECT_EQ(KeyHash::of(identity.certificate()), identity.publicKeyHash());
}

TEST(KeyHash, OfLeafTakesTheFirstCertificateOnly) {
    const DeviceIdentity leaf(P256PrivateKey::generateCompactRepresentable(), "leaf");
    const DeviceIdentity other(P256PrivateKey::generateCompactRepresentable(), "other");
    // Well-formed DER, a SEQUENCE holding the INTEGER 0, but no certificate. The refusal therefore
    // has to come from parsing it as one.
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x00};

    const ByteView both[] = {leaf.certificate().der(), other.certificate().der()};
    EXPECT_EQ(KeyHash::ofLeaf(both), leaf.publicKeyHash());
    EXPECT_FALSE(KeyHash::ofLeaf({}));
    // A usable certificate in second place must not stand in for an unreadable leaf, or the hash
    // would name a different device than the one at the head of the chain.
    const ByteView garbageFirst[] = {garbage, leaf.certificate().der()};
    EXPECT_FALSE(KeyHash::ofLeaf(garbageFirst));
    // A certificate with bytes after it is not one certificate.
    Bytes trailing = leaf.certificate().der();
    trailing.push_back(0);
    const ByteView trailingFirst[] = {trailing};
    EXPECT_FALSE(KeyHash::ofLeaf(trailingFirst));
}

TEST(KeyHash, CompressedPointHashesAsUncompressed) {
    TemporaryFolder folder;
    const std::string dir = folder.path().string();
    const auto made =
        run("cd " + dir +
            " && openssl ecparam -name prime256v1 -genkey -noout -out key.pem"
            " && openssl ec -in key.pem -conv_form compressed -out compressed.pem 2>/dev/null"
            " && openssl req -x509 -new -key compressed.pem -subj /CN=c -days 1 -outform DER -out c.der"
            " && openssl ec -in key.pem -pubout -outform DER 2>/dev/null | tail -c 65 | openssl dgst -sha256 -r");
    ASSERT_EQ(made.exitCode, 0);
    const auto certificate = Certificate::fromDer(readFile(folder / "c.der"));
    ASSERT_TRUE(certificate);
    // The certificate really carries the 33-byte form: BIT STRING of 34 bytes, then 0x02 or 0x03.
    const std::string der = hex(certificate->der());
    EXPECT_NE(der.find("0322000"), std::string::npos);

    const auto hash = KeyHash::of(*certificate);
    ASSERT_TRUE(hash);
    // Hashing the 33 bytes as they stand in the certificate would give another digest, so the
    // point has to be expanded first. This keeps the hash of a key the same in either encoding.
    EXPECT_EQ(hex(*hash), made.output.substr(0, 64));
}

TEST(KeyHash, NothingForAKeyWithoutAnExternalForm) {
    TemporaryFolder folder;
    const auto made = run("cd " + folder.path().string() +
                          " && openssl req -x509 -newkey ed25519 -nodes -keyout key.pem -subj /CN=e -days 1"
                          " -outform DER -out e.der 2>/dev/null");
    ASSERT_EQ(made.exitCode, 0);
    const auto certificate = Certificate::fromDer(readFile(folder / "e.der"));
    // The certificate itself must parse, so that the missing hash below can be put down to its
    // Ed25519 key alone.
    ASSERT_TRUE(certificate);
    EXPECT_FALSE(KeyHash::of(*certificate));
}

}  // namespace
}  // namespace amberglade
