/*
 * Checks how a PairingGate turns a viewer's proof into a trusted device. A test shows the gate an
 * invitation, computes the proof from its secret and both keys, and sends it through claim, store
 * and settle; the results are read from the gate, its two callbacks and the trust store it shares
 * with the test. The fixture keeps that store in memory, while the last two tests use a keychain
 * in a temporary directory, to make saving fail and to read the devices back as after a restart.
 */
#include "amberglade/session/PairingGate.h"

#include "amberglade/identity/PairingProof.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace amberglade {

using namespace amberglade::identity;
using namespace amberglade::session;

namespace {

// The two keys differ, so mixing up host and viewer would change a proof and show up in the tests.
const Bytes hostKey(32, 0x11);
const Bytes viewerKey(32, 0x22);

// The secret is one byte repeated, so passing another byte gives a code with different proofs. The
// random id plays no part in them.
PairingInvitation invitation(std::uint8_t secretByte = 0x5A) {
    return PairingInvitation(Uuid::random(), "Studio Mac", hostKey, Bytes(32, secretByte));
}

// A proof is bound to the viewer's key: another device needs its own, even for the same code.
Bytes viewerProof(const PairingInvitation& shown, const Bytes& viewer = viewerKey) {
    return PairingProof::viewer(shown.secret, hostKey, viewer);
}

// The whole road of a proof, which the server walks in three steps around a blocking thread.
std::optional<Bytes> verify(PairingGate& gate, const Bytes& viewer, const std::string& name, const Bytes& proof) {
    const auto claim = gate.claim(viewer, name, proof);
    if (!claim) return std::nullopt;
    // The outcome of saving goes into settle, which answers with the host's proof, or with nothing
    // if the device could not be saved.
    return gate.settle(*claim, gate.store(*claim));
}

struct Gate : ::testing::Test {
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(TrustStore::Storage::memory());
    PairingGate gate{trust, hostKey};
    std::vector<TrustStore::Peer> paired;
    int withdrawals = 0;

    // Both callbacks only record, so a test can tell how often each one ran as well as whether it
    // did.
    void SetUp() override {
        gate.onPaired = [this](const TrustStore::Peer& peer) { paired.push_back(peer); };
        gate.onCodeWithdrawn = [this] { ++withdrawals; };
    }
};

TEST_F(Gate, CorrectProofPairsOnceAndAnswersWithTheHostProof) {
    const auto shown = invitation();
    gate.setInvitation(shown);

    const auto answer = verify(gate, viewerKey, "iPad", viewerProof(shown));

    ASSERT_TRUE(answer);
    // The host answers with its own proof, made from the same secret and keys, and not with an
    // echo of the viewer's.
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
    // This proof is computed correctly for the other key, so only the used-up code can be the
    // reason for the refusal.
    EXPECT_FALSE(verify(gate, otherKey, "Phone", viewerProof(shown, otherKey)));
    EXPECT_EQ(paired.size(), 1u);
}

TEST_F(Gate, PairingAgainReplacesTheDevicesOldEntry) {
    // Each round needs a fresh code, because the first pairing uses its code up. The key stays the
    // same, and entries are told apart by key, so one remains.
    for (std::uint8_t secret : {0x01, 0x02}) {
        const auto shown = invitation(secret);
        gate.setInvitation(shown);
        ASSERT_TRUE(verify(gate, viewerKey, "iPad", viewerProof(shown)));
    }
    EXPECT_EQ(trust->all().size(), 1u);
}

TEST_F(Gate, ThirdWrongProofWithdrawsTheCodeOnce) {
    const auto shown = invitation();
    gate.setInvitation(shown);
    const Bytes wrong(32, 0);

    EXPECT_FALSE(verify(gate, viewerKey, "iPad", wrong));
    EXPECT_FALSE(verify(gate, viewerKey, "iPad", wrong));
    // Two wrong proofs leave the code in place; the third one below takes it away.
    EXPECT_TRUE(gate.hasInvitation());
    EXPECT_EQ(withdrawals, 0);

    EXPECT_FALSE(verify(gate, viewerKey, "iPad", wrong));
    EXPECT_FALSE(gate.hasInvitation());
    EXPECT_EQ(withdrawals, 1);

    // Withdrawn means withdrawn: even the right proof gets nothing now, and nothing more is counted.
    EXPECT_FALSE(verify(gate, viewerKey, "iPad", viewerProof(shown)));
    EXPECT_EQ(withdrawals, 1);
    // Still three: the proof sent after the withdrawal met no code and was not counted.
    EXPECT_EQ(gate.failures(), 3);
    EXPECT_TRUE(trust->all().empty());

    // A new code starts with a full set of tries.
    gate.setInvitation(invitation(0x77));
    EXPECT_EQ(gate.failures(), 0);
}

TEST_F(Gate, ClearingTheCodeKeepsTheCountAndRefusesWithoutCounting) {
    gate.setInvitation(invitation());
    EXPECT_FALSE(verify(gate, viewerKey, "iPad", Bytes(32, 0)));
    // Taking the code away is not the same as showing a new one: the count stays at 1 instead of
    // going back to 0.
    gate.setInvitation(std::nullopt);
    EXPECT_EQ(gate.failures(), 1);
    EXPECT_FALSE(verify(gate, viewerKey, "iPad", Bytes(32, 0)));
    EXPECT_EQ(gate.failures(), 1);
}

TEST_F(Gate, ProofOfTheWrongLengthIsWrong) {
    const auto shown = invitation();
    gate.setInvitation(shown);
    Bytes truncated = viewerProof(shown);
    // All the bytes left are right, so a comparison that stopped at the shorter length would
    // accept this proof.
    truncated.pop_back();
    EXPECT_FALSE(verify(gate, viewerKey, "iPad", truncated));
    EXPECT_EQ(gate.failures(), 1);
}

TEST_F(Gate, KnownDeviceIsTrustedWithOrWithoutACode) {
    // Added to the shared store directly, without any proof, so the gate must be looking the key
    // up there.
    trust->add(TrustStore::Peer{viewerKey, "iPad", std::nullopt, Date::now()});
    EXPECT_TRUE(gate.isTrusted(viewerKey));
    gate.setInvitation(invitation());
    EXPECT_TRUE(gate.isTrusted(viewerKey));
    // An open code lets a device try to pair; it does not make an unknown key trusted.
    EXPECT_FALSE(gate.isTrusted(Bytes(32, 0x44)));
}

TEST(PairingGateStore, AFailedSaveNeitherPairsNorCountsAndKeepsTheCode) {
    // The random part keeps runs at the same time out of each other's directories.
    const auto root = std::filesystem::temp_directory_path() / ("gate-" + Uuid::random().string());
    // The keychain asks this function at its steps; an error number makes that step fail and 0
    // lets it go on. Only writing the temporary file fails here.
    Keychain failingKeychain(root,
                             [](Keychain::Step step) { return step == Keychain::Step::writeTemporary ? EIO : 0; });
    auto trust = std::make_shared<TrustStore>(TrustStore::Storage::keychain("test.trust", failingKeychain));
    PairingGate gate(trust, hostKey);
    int pairings = 0;
    gate.onPaired = [&](const TrustStore::Peer&) { ++pairings; };
    const auto shown = invitation();
    gate.setInvitation(shown);

    // The proof is right and only the saving fails. The viewer can therefore try again with the
    // same code, and the failure does not use up one of its three tries.
    EXPECT_FALSE(verify(gate, viewerKey, "iPad", viewerProof(shown)));
    EXPECT_EQ(pairings, 0);
    EXPECT_TRUE(gate.hasInvitation());
    EXPECT_EQ(gate.failures(), 0);
    EXPECT_FALSE(gate.isTrusted(viewerKey));
    std::filesystem::remove_all(root);
}

// Device names come from the Viewer with no length of their own. Each is kept cut to whole
// characters, so long names neither lock the devices paired before out after a restart nor split a
// character. Control characters, which the stored list writes six bytes each, grew three 66 KB
// names past what the keychain reads back.
TEST(PairingGateStore, LongDeviceNamesAreCutToWholeCharactersAndSurviveARestart) {
    const std::string a254(254, 'a');
    const std::string acute = "e\xCC\x81";  // e and a combining accent: one character, three bytes
    const std::string family =              // man, woman, girl joined: one character, eighteen bytes
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // The names are kept to 255 bytes. The single "a" in front lets two-byte letters fill that
    // exactly: 1 + 127 * 2 = 255. The "e" after 254 letters would fit, but its accent would not,
    // so both go and 254 remain; the family needs 250 + 18 = 268 and goes as a whole. A byte that
    // is not UTF-8 becomes the replacement character, which takes three.
    std::string twoByteLetters = "a";
    for (int i = 0; i < 40'000; ++i) twoByteLetters += "\xC3\xA9";
    std::string twoByteKept = "a";
    for (int i = 0; i < 127; ++i) twoByteKept += "\xC3\xA9";
    const struct {
        const char* label;
        std::string name;
        std::string stored;
    } cases[] = {
        {"control characters", std::string(66'000, '\x01'), std::string(255, '\x01')},
        {"more control characters", std::string(66'000, '\x02'), std::string(255, '\x02')},
        {"yet more control characters", std::string(66'000, '\x03'), std::string(255, '\x03')},
        {"two-byte letters", twoByteLetters, twoByteKept},
        {"accent across the limit", a254 + acute + std::string(66'000, 'b'), a254},
        {"joined emoji across the limit", std::string(250, 'a') + family + "b", std::string(250, 'a')},
        {"short name", "Anna's iPad " + family, "Anna's iPad " + family},
        {"not UTF-8", "iPad \xFF", "iPad \xEF\xBF\xBD"},
    };

    const auto root = std::filesystem::temp_directory_path() / ("gate-" + Uuid::random().string());
    // Every call opens the same directory anew, so a second store sees only what the first one
    // wrote there.
    const auto storage = [&] { return TrustStore::Storage::keychain("test.trust", Keychain(root)); };
    auto trust = std::make_shared<TrustStore>(storage());
    PairingGate gate(trust, hostKey);
    std::uint8_t device = 0x40;
    for (const auto& c : cases) {
        // Each case gets its own key, 0x41, 0x42 and so on. With a shared key every pairing would
        // replace the entry before it.
        const Bytes deviceKey(32, ++device);
        const auto shown = invitation(device);
        gate.setInvitation(shown);
        ASSERT_TRUE(verify(gate, deviceKey, c.name, viewerProof(shown, deviceKey))) << c.label;
    }

    const auto reloaded = TrustStore(storage()).all();
    // Also guards the loop below, which uses one index for both lists and relies on the devices
    // coming back in the order they were paired.
    ASSERT_EQ(reloaded.size(), std::size(cases));
    for (std::size_t i = 0; i < reloaded.size(); ++i) {
        EXPECT_EQ(reloaded[i].name, cases[i].stored) << cases[i].label;
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace amberglade
