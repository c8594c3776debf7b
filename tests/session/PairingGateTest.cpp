#include "amberglade/session/PairingGate.h"

#include "amberglade/transport/PairingProof.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace amberglade {
namespace {

const Bytes hostKey(32, 0x11);
const Bytes viewerKey(32, 0x22);

PairingInvitation invitation(std::uint8_t secretByte = 0x5A) {
    return PairingInvitation(Uuid::random(), "Studio Mac", hostKey, Bytes(32, secretByte));
}

Bytes viewerProof(const PairingInvitation& shown, const Bytes& viewer = viewerKey) {
    return PairingProof::viewer(shown.secret, hostKey, viewer);
}

struct Gate : ::testing::Test {
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(TrustStore::Storage::memory());
    PairingGate gate{trust, hostKey};
    std::vector<TrustStore::Peer> paired;
    int withdrawals = 0;

    void SetUp() override {
        gate.onPaired = [this](const TrustStore::Peer& peer) { paired.push_back(peer); };
        gate.onCodeWithdrawn = [this] { ++withdrawals; };
    }
};

TEST_F(Gate, CorrectProofPairsOnceAndAnswersWithTheHostProof) {
    const auto shown = invitation();
    gate.setInvitation(shown);

    const auto answer = gate.verify(viewerKey, "iPad", viewerProof(shown));

    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, PairingProof::host(shown.secret, hostKey, viewerKey));
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].keyHash, viewerKey);
    EXPECT_EQ(paired[0].name, "iPad");
    EXPECT_FALSE(paired[0].hostID);
    EXPECT_EQ(trust->all(), paired);
    EXPECT_TRUE(gate.isTrusted(viewerKey));
    EXPECT_FALSE(gate.hasInvitation());

    // The code is used up: the same proof from another device gets nothing.
    const Bytes otherKey(32, 0x33);
    EXPECT_FALSE(gate.verify(otherKey, "Phone", viewerProof(shown, otherKey)));
    EXPECT_EQ(paired.size(), 1u);
}

TEST_F(Gate, PairingAgainReplacesTheDevicesOldEntry) {
    for (std::uint8_t secret : {0x01, 0x02}) {
        const auto shown = invitation(secret);
        gate.setInvitation(shown);
        ASSERT_TRUE(gate.verify(viewerKey, "iPad", viewerProof(shown)));
    }
    EXPECT_EQ(trust->all().size(), 1u);
}

TEST_F(Gate, ThirdWrongProofWithdrawsTheCodeOnce) {
    const auto shown = invitation();
    gate.setInvitation(shown);
    const Bytes wrong(32, 0);

    EXPECT_FALSE(gate.verify(viewerKey, "iPad", wrong));
    EXPECT_FALSE(gate.verify(viewerKey, "iPad", wrong));
    EXPECT_TRUE(gate.hasInvitation());
    EXPECT_EQ(withdrawals, 0);

    EXPECT_FALSE(gate.verify(viewerKey, "iPad", wrong));
    EXPECT_FALSE(gate.hasInvitation());
    EXPECT_EQ(withdrawals, 1);

    // Withdrawn means withdrawn: even the right proof gets nothing now, and nothing more is counted.
    EXPECT_FALSE(gate.verify(viewerKey, "iPad", viewerProof(shown)));
    EXPECT_EQ(withdrawals, 1);
    EXPECT_EQ(gate.failures(), 3);
    EXPECT_TRUE(trust->all().empty());

    gate.setInvitation(invitation(0x77));
    EXPECT_EQ(gate.failures(), 0);
}

TEST_F(Gate, ClearingTheCodeKeepsTheCountAndRefusesWithoutCounting) {
    gate.setInvitation(invitation());
    EXPECT_FALSE(gate.verify(viewerKey, "iPad", Bytes(32, 0)));
    gate.setInvitation(std::nullopt);
    EXPECT_EQ(gate.failures(), 1);
    EXPECT_FALSE(gate.verify(viewerKey, "iPad", Bytes(32, 0)));
    EXPECT_EQ(gate.failures(), 1);
}

TEST_F(Gate, ProofOfTheWrongLengthIsWrong) {
    const auto shown = invitation();
    gate.setInvitation(shown);
    Bytes truncated = viewerProof(shown);
    truncated.pop_back();
    EXPECT_FALSE(gate.verify(viewerKey, "iPad", truncated));
    EXPECT_EQ(gate.failures(), 1);
}

TEST_F(Gate, KnownDeviceIsTrustedWithOrWithoutACode) {
    trust->add(TrustStore::Peer{viewerKey, "iPad", std::nullopt, Date::now()});
    EXPECT_TRUE(gate.isTrusted(viewerKey));
    gate.setInvitation(invitation());
    EXPECT_TRUE(gate.isTrusted(viewerKey));
    EXPECT_FALSE(gate.isTrusted(Bytes(32, 0x44)));
}

TEST(PairingGateStore, AFailedSaveNeitherPairsNorCountsAndKeepsTheCode) {
    const auto root = std::filesystem::temp_directory_path() / ("gate-" + Uuid::random().string());
    Keychain failingKeychain(root, [](Keychain::Step step) {
        return step == Keychain::Step::writeTemporary ? EIO : 0;
    });
    auto trust = std::make_shared<TrustStore>(TrustStore::Storage::keychain("test.trust", failingKeychain));
    PairingGate gate(trust, hostKey);
    int pairings = 0;
    gate.onPaired = [&](const TrustStore::Peer&) { ++pairings; };
    const auto shown = invitation();
    gate.setInvitation(shown);

    EXPECT_FALSE(gate.verify(viewerKey, "iPad", viewerProof(shown)));
    EXPECT_EQ(pairings, 0);
    EXPECT_TRUE(gate.hasInvitation());
    EXPECT_EQ(gate.failures(), 0);
    EXPECT_FALSE(gate.isTrusted(viewerKey));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace amberglade
