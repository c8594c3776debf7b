/*
 * Tests how a host shares out its few connection places between paired devices and strangers, and
 * when it closes strangers that don't pair. The fixture trusts device 0 and starts the server; the
 * tests then dial in as higher-numbered devices, which begin as strangers. Time-based checks move
 * the shared fake clock by hand, while the others wait for closings, events or log lines. Some
 * closings carry a pairingFailed error and others come without a message, and the tests tell the
 * two apart.
 */
#include "HostServerFixture.h"

#include "amberglade/identity/PairingProof.h"
#include "amberglade/session/PairingGate.h"

namespace amberglade::testing {

using namespace amberglade::identity;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

// Two loopback addresses, so the host sees peers from two different places.
const std::string here = "127.0.0.1";
const std::string elsewhere = "::1";

class Admission : public HostServerTest {
protected:
    void SetUp() override {
        HostServerTest::SetUp();
        trust(0);
        startServer();
    }

    // The proof binds the code's secret to both the host's key and one device's key, so a proof
    // made for one device is wrong when another sends it.
    Bytes proofFor(const PairingInvitation& invitation, int device) const {
        return PairingProof::viewer(invitation.secret, hostIdentity().publicKeyHash(),
                                    viewerIdentity(device).publicKeyHash());
    }

    // An unpaired device that is admitted and says nothing that counts.
    Viewer silentStranger(int device, const std::string& host = here) {
        // The wait is on the log, for the line that brings the count to this stranger's number.
        Viewer viewer = dial(device, host);
        viewer.send(Ping{1, 1});
        EXPECT_TRUE(waitLog("Viewer connected", ++admitted));
        return viewer;
    }

    // An unpaired device that greeted while a code shows, and then never pairs.
    Viewer greetedStranger(int device, const std::string& host = here) {
        Viewer viewer = dial(device, host);
        viewer.send(Hello{1, "Stranger " + std::to_string(device)});
        EXPECT_TRUE(viewer.waitFor<HelloAck>());
        // Counted here too, so that a later silentStranger() waits for its own log line and not
        // for this one's.
        ++admitted;
        return viewer;
    }

    // Strangers admitted through the two helpers so far; a bare dial() or connectTrusted() doesn't
    // change it.
    std::size_t admitted = 0;
};

TEST_F(Admission, AGreetedStrangerThatDoesNotPairWithinAMinuteIsClosed) {
    // The code has to show before the stranger greets, since it stands for a device that could
    // pair but doesn't.
    showInvitation();
    // The minute starts between these two times; only the test moves the host's time after them.
    const Duration dialed = clock.now();
    const Viewer stranger = greetedStranger(1);
    flowing.hold();
    const Duration greeted = clock.now();
    // It keeps its connection busy all along, so only the host's deadline can end it.
    for (std::uint32_t round = 0; clock.now() + 5s < dialed + HostServer::pairingDeadline; ++round) {
        advance(5s);
        stranger.send(Ping{round, 1});
    }
    // Counted from the earliest possible start, so the host can't be due yet, whenever its minute
    // really began.
    advanceTo(dialed + HostServer::pairingDeadline - 1ms);
    EXPECT_EQ(logCount("A Viewer didn't pair in time; closing its connection"), 0u);

    // Counted from the latest possible start, so the deadline has passed for certain.
    advanceTo(greeted + HostServer::pairingDeadline);
    flowing.release();
    const auto error = stranger.closingError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::pairingFailed);
    EXPECT_EQ(logCount("A Viewer didn't pair in time; closing its connection"), 1u);
}

enum class CodeGoes { hiddenByTheMac, usedByAnotherDevice, withdrawnAfterWrongProofs };

class PairingCodeGone : public Admission, public ::testing::WithParamInterface<CodeGoes> {
protected:
    void makeCodeGo(const PairingInvitation& invitation) {
        switch (GetParam()) {
        case CodeGoes::hiddenByTheMac: server->setInvitation(std::nullopt); return;
        case CodeGoes::usedByAnotherDevice: {
            // Device 1 is the waiting stranger, so another device has to use up the code.
            const Viewer other = dial(2);
            other.send(Hello{1, "New iPad"});
            ASSERT_TRUE(other.waitFor<HelloAck>());
            other.send(PairRequest{proofFor(invitation, 2)});
            const auto result = other.waitFor<PairResult>();
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->accepted);
            ASSERT_TRUE(serverEvents->waitFor<HostServer::ViewerConnected>());
            return;
        }
        case CodeGoes::withdrawnAfterWrongProofs:
            // One guesser at a time: strangers from one address share two places.
            for (int guess = 0; guess < PairingGate::mostWrongProofs; ++guess) {
                const Viewer guesser = dial(2);
                guesser.send(Hello{1, "Guesser"});
                ASSERT_TRUE(guesser.waitFor<HelloAck>());
                // The secret is right but the proof is for device 3, so it fails when device 2
                // sends it.
                guesser.send(PairRequest{proofFor(invitation, 3)});
                // The waiting stranger holds one of the address's two places, so the next guesser
                // fits in only once this one is gone.
                ASSERT_TRUE(guesser.waitClosed());
                settle();
            }
            ASSERT_TRUE(serverEvents->waitFor<HostServer::PairingWithdrawn>());
            return;
        }
    }
};

TEST_P(PairingCodeGone, ClosesTheStrangersThatWaitedToPair) {
    const auto invitation = showInvitation();
    const Viewer stranger = greetedStranger(1);
    makeCodeGo(invitation);

    const auto error = stranger.closingError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::pairingFailed);
}

INSTANTIATE_TEST_SUITE_P(Cases, PairingCodeGone,
                         ::testing::Values(CodeGoes::hiddenByTheMac, CodeGoes::usedByAnotherDevice,
                                           CodeGoes::withdrawnAfterWrongProofs),
                         [](const ::testing::TestParamInfo<CodeGoes>& test) -> std::string {
                             switch (test.param) {
                             case CodeGoes::hiddenByTheMac: return "HiddenByTheMac";
                             case CodeGoes::usedByAnotherDevice: return "UsedByAnotherDevice";
                             case CodeGoes::withdrawnAfterWrongProofs: return "WithdrawnAfterWrongProofs";
                             }
                             // Reached by no listed case; it gives the lambda a return value on
                             // the path after the switch.
                             return "Unknown";
                         });

TEST_F(Admission, APairedDeviceGetsInWhileFourGreetedStrangersHoldEveryPlace) {
    showInvitation();
    std::vector<Viewer> strangers;
    // The addresses alternate because each may hold just two strangers; two from each fill the
    // four places.
    strangers.push_back(greetedStranger(1, here));
    strangers.push_back(greetedStranger(2, elsewhere));
    strangers.push_back(greetedStranger(3, here));
    strangers.push_back(greetedStranger(4, elsewhere));

    const Viewer paired = connectTrusted(0);
    ASSERT_TRUE(paired.roundTrip(1));
    // The oldest stranger made room, without a word; the others wait on.
    EXPECT_TRUE(strangers.front().waitClosed());
    // No ErrorMessage follows, unlike when a code goes or the minute runs out.
    EXPECT_EQ(strangers.front().messages().size(), 1u);  // its HelloAck
    settle();
    for (std::size_t i = 1; i < strangers.size(); ++i) EXPECT_FALSE(strangers[i].isClosed()) << i;
    // The greeted strangers raise no such event; the one counted is the paired device's.
    EXPECT_EQ(serverEvents->all<HostServer::ViewerConnected>().size(), 1u);
}

TEST_F(Admission, StrangersFromOneAddressHoldAtMostTwoPlaces) {
    const Viewer first = silentStranger(1, here);
    const Viewer second = silentStranger(2, here);

    // Only two places are taken, so it is the limit per address that turns this one away.
    const Viewer third = dial(3, here);
    ASSERT_TRUE(third.waitClosed());
    EXPECT_TRUE(third.messages().empty());

    // Another address still finds a place, and so does a paired device from the crowded one.
    const Viewer fromElsewhere = silentStranger(3, elsewhere);
    const Viewer paired = connectTrusted(0);
    ASSERT_TRUE(paired.roundTrip(1));
    settle();
    // Three strangers and the paired device make four, so nobody had to make room.
    EXPECT_FALSE(first.isClosed());
    EXPECT_FALSE(second.isClosed());
    EXPECT_FALSE(fromElsewhere.isClosed());
}

}  // namespace
}  // namespace amberglade::testing
