#include "amberglade/identity/PairingProof.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::concat;
using testing::fromHex;
using testing::hex;
using testing::run;
using testing::TemporaryFolder;
using testing::writeFile;

const Bytes secret = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes hostKey = fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const Bytes viewerKey = fromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");

// HMAC-SHA256 as the openssl command computes it, keyed with the secret's bytes.
std::string opensslHmac(ByteView key, ByteView message) {
    TemporaryFolder folder;
    writeFile(folder / "message", message);
    const auto result =
        run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) + " -r " + (folder / "message").string());
    EXPECT_EQ(result.exitCode, 0);
    return result.output.substr(0, 64);
}

TEST(PairingProof, MatchesOpenSslOverLabelHostKeyThenViewerKey) {
    // The labels are written out here: both ends of every release must use exactly these bytes.
    EXPECT_EQ(hex(PairingProof::viewer(secret, hostKey, viewerKey)),
              opensslHmac(secret, concat({bytesOf("Amberglade pairing: viewer"), hostKey, viewerKey})));
    EXPECT_EQ(hex(PairingProof::host(secret, hostKey, viewerKey)),
              opensslHmac(secret, concat({bytesOf("Amberglade pairing: host"), hostKey, viewerKey})));
}

TEST(PairingProof, KeyHashesEnterUnchangedWhateverTheirLength) {
    const Bytes shortKey{0x01, 0x02, 0x03};
    EXPECT_EQ(hex(PairingProof::viewer(secret, shortKey, Bytes{})),
              opensslHmac(secret, concat({bytesOf("Amberglade pairing: viewer"), shortKey})));
}

TEST(PairingProof, ProofsDependOnRoleSecretAndKeyOrder) {
    const Bytes viewerProof = PairingProof::viewer(secret, hostKey, viewerKey);
    EXPECT_EQ(viewerProof.size(), 32u);
    EXPECT_NE(viewerProof, PairingProof::host(secret, hostKey, viewerKey));
    EXPECT_NE(viewerProof, PairingProof::viewer(secret, viewerKey, hostKey));
    EXPECT_NE(PairingProof::host(secret, hostKey, viewerKey), PairingProof::host(secret, viewerKey, hostKey));
    Bytes otherSecret = secret;
    otherSecret[31] ^= 1;
    EXPECT_NE(viewerProof, PairingProof::viewer(otherSecret, hostKey, viewerKey));
}

TEST(PairingProof, IsValidNeedsSameLengthAndSameBytes) {
    const Bytes proof = PairingProof::viewer(secret, hostKey, viewerKey);
    Bytes lastByteDiffers = proof;
    lastByteDiffers[31] ^= 0x01;
    Bytes firstByteDiffers = proof;
    firstByteDiffers[0] ^= 0x80;

    EXPECT_TRUE(PairingProof::isValid(proof, proof));
    EXPECT_FALSE(PairingProof::isValid(lastByteDiffers, proof));
    EXPECT_FALSE(PairingProof::isValid(firstByteDiffers, proof));
    EXPECT_FALSE(PairingProof::isValid(ByteView(proof).first(31), proof));
    EXPECT_FALSE(PairingProof::isValid(proof, ByteView(proof).first(31)));
    EXPECT_TRUE(PairingProof::isValid(Bytes{}, Bytes{}));
}

}  // namespace
}  // namespace amberglade
