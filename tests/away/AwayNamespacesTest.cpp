// A Viewer from away between networks the test makes (network namespaces; root only, else
// skipped): the test host program in the host's network, the test Viewer program in its own, and
// the fake rendezvous service with coturn in the service's network between them. Neither end can
// reach the other directly, so the session goes through the relay; a Viewer that follows the network
// finds a new path when its preferred link goes down, and its session goes on.

#include "AwayTopology.h"
#include "FakeRendezvous.h"
#include "HelperMissing.h"
#include "NatTurnServer.h"
#include "PrintingProcess.h"
#include "TemporaryFolder.h"
#include "TestHostFolder.h"
#include "TestHostProcess.h"
#include "TurnServer.h"

#include "amberglade/core/Base64.h"
#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/Keychain.h"
#include "amberglade/identity/TrustStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using Place = AwayTopology::Place;

constexpr auto pathLimit = 60s;
constexpr const char* viewerName = "Amberglade Test Viewer";

class AwayNamespacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = AwayTopology::unavailability()) HELPER_MISSING() << *reason;
        if (!TurnServer::isInstalled()) HELPER_MISSING() << "turnserver is not installed";
        std::string whyNot;
        if (!FakeRendezvous::isAvailable(whyNot)) HELPER_MISSING() << whyNot;

        topology_ = AwayTopology::make(whyNot);
        ASSERT_TRUE(topology_) << whyNot;
        turn_ = NatTurnServer::start(topology_->namespaceName(Place::service), AwayTopology::serviceAddress, whyNot);
        ASSERT_TRUE(turn_) << whyNot;
        FakeRendezvous::Options options;
        options.address = AwayTopology::serviceAddress;
        options.launcher = topology_->launcher(Place::service);
        service_ = FakeRendezvous::start(whyNot, options);
        ASSERT_TRUE(service_) << whyNot;
        const std::string relay = "turn:" + std::string(AwayTopology::serviceAddress) + ":3478?transport=udp";
        ASSERT_TRUE(service_->answerRelayRequests(
            {{"iceServers",
              {{{"urls", {relay}}, {"username", TurnServer::username}, {"credential", TurnServer::password}}}}}));

        hostKeyHash_ = trustEachOther();
        ASSERT_FALSE(hostKeyHash_.empty());
        host_ = std::make_unique<HostProcess>(hostFolder(), awayOptions(), topology_->launcher(Place::mac));
        ASSERT_NE(host_->port, 0) << host_->output().output();
        ASSERT_TRUE(host_->output().waitForLine("away online")) << host_->output().output();
    }

    std::filesystem::path hostFolder() const { return folder_.path() / "host"; }
    std::filesystem::path viewerFolder() const { return folder_.path() / "viewer"; }

    std::vector<std::string> awayOptions() const {
        const std::string address = AwayTopology::serviceAddress;
        return {"--service", "https://" + address + ":" + std::to_string(service_->port()),
                "--ca",      service_->caFile(),
                "--stun",    address + ":3478"};
    }

    // The host's identity made ahead of it, with the Viewer's key among its paired devices, as a
    // pairing over the LAN would have left them; the host's key hash.
    Bytes trustEachOther() {
        PrintingProcess identity({AMBERGLADE_TEST_VIEWER, viewerFolder().string(), "identity"});
        const auto line = identity.waitForLine("key hash ");
        const auto viewerKeyHash = line ? Base64Url::decode(line->substr(9)) : std::nullopt;
        if (!viewerKeyHash) {
            ADD_FAILURE() << "the Viewer printed no key hash: " << identity.output();
            return {};
        }
        const identity::Keychain keychain(TestHostFolder::keychain(hostFolder()));
        const auto host = identity::IdentityStore::loadOrCreate(TestHostFolder::keychainService,
                                                                TestHostFolder::commonName, keychain);
        identity::TrustStore trust(
            identity::TrustStore::Storage::keychain(std::string(TestHostFolder::keychainService), keychain));
        trust.add({*viewerKeyHash, viewerName, std::nullopt, identity::Date::now()});
        return host.publicKeyHash();
    }

    std::unique_ptr<PrintingProcess> startViewer(bool followsNetwork) {
        std::vector<std::string> command = topology_->launcher(Place::viewer);
        for (const std::string& argument : {std::string(AMBERGLADE_TEST_VIEWER), viewerFolder().string(),
                                            std::string("dial"), Base64Url::encode(hostKeyHash_)}) {
            command.push_back(argument);
        }
        const auto options = awayOptions();
        command.insert(command.end(), options.begin(), options.end());
        if (followsNetwork) command.push_back("--follow-network");
        return std::make_unique<PrintingProcess>(command);
    }

    std::string outputs(PrintingProcess& viewer) {
        return "the Viewer:\n" + viewer.output() + "the host:\n" + host_->output().output() + "the service:\n" +
               service_->log() + "the relay:\n" + turn_->log();
    }

    TemporaryFolder folder_{"amberglade-away-namespaces"};
    std::unique_ptr<AwayTopology> topology_;
    std::unique_ptr<NatTurnServer> turn_;
    std::unique_ptr<FakeRendezvous> service_;
    Bytes hostKeyHash_;
    std::unique_ptr<HostProcess> host_;
};

TEST_F(AwayNamespacesTest, TheSessionGoesThroughTheRelayWhenNoDirectPathExists) {
    const auto viewer = startViewer(false);
    ASSERT_TRUE(viewer->waitForLine("greeted by ", pathLimit)) << outputs(*viewer);
    EXPECT_TRUE(viewer->waitForLine("path relayed", 0s)) << outputs(*viewer);
    EXPECT_TRUE(viewer->waitForLine("pong 2")) << outputs(*viewer);

    const auto connected = host_->output().waitForLine("viewer connected: " + std::string(viewerName) + " through ");
    ASSERT_TRUE(connected) << outputs(*viewer);
    EXPECT_TRUE(connected->ends_with(", relayed")) << *connected;
    EXPECT_TRUE(host_->output().waitForLine("away path ")->find(" relayed: ") != std::string::npos);
}

TEST_F(AwayNamespacesTest, WhenADirectPathOpensLaterTheHostReportsTheViewersMoveToIt) {
    const auto viewer = startViewer(false);
    ASSERT_TRUE(viewer->waitForLine("greeted by ", pathLimit)) << outputs(*viewer);
    ASSERT_TRUE(viewer->waitForLine("path relayed", 0s)) << outputs(*viewer);
    const auto first = host_->output().waitForLine("away path ");
    ASSERT_TRUE(first && first->find(" relayed: ") != std::string::npos) << outputs(*viewer);

    std::string whyNot;
    ASSERT_TRUE(topology_->openDirectPath(whyNot)) << whyNot;
    // The Viewer's probes of the better pairs go on for a minute after its first choice.
    EXPECT_TRUE(viewer->waitForLine("path direct", pathLimit)) << outputs(*viewer);
    const auto moved = host_->output().waitForLine("away log: The Viewer moved from a relayed path to ", 15s);
    ASSERT_TRUE(moved) << outputs(*viewer);
    EXPECT_EQ(host_->output().linesContaining("away log: The Viewer moved from ").size(), 1u) << outputs(*viewer);
    // What the host shows of the link follows: its latest path report says direct.
    const auto reports = host_->output().linesContaining("away path ");
    ASSERT_EQ(reports.size(), 2u) << outputs(*viewer);
    EXPECT_NE(reports.back().find(" direct: "), std::string::npos) << reports.back();

    // The session carries on over the new path.
    const std::size_t afterMove = viewer->lines().size();
    EXPECT_TRUE(viewer->waitForLine("pong ", 15s, afterMove)) << outputs(*viewer);
    EXPECT_EQ(viewer->linesContaining("greeted by ").size(), 1u);
}

TEST_F(AwayNamespacesTest, AViewerThatChangesNetworksKeepsItsSession) {
    const auto viewer = startViewer(true);
    ASSERT_TRUE(viewer->waitForLine("greeted by ", pathLimit)) << outputs(*viewer);
    ASSERT_TRUE(viewer->waitForLine("pong 2")) << outputs(*viewer);

    std::string whyNot;
    ASSERT_TRUE(topology_->takeDown(AwayTopology::preferredUplink, whyNot)) << whyNot;
    EXPECT_TRUE(viewer->waitForLine("the network changed to " + std::string(AwayTopology::otherUplink)))
        << outputs(*viewer);
    const auto found = viewer->waitForLine("link: Search 1 found ", pathLimit);
    ASSERT_TRUE(found) << outputs(*viewer);
    EXPECT_TRUE(host_->output().waitForLine("After the Viewer changed networks, it chose ")) << outputs(*viewer);

    // Pings sent after the new path was found are answered on the same session.
    const auto lines = viewer->lines();
    const std::size_t afterSearch =
        static_cast<std::size_t>(std::find(lines.begin(), lines.end(), *found) - lines.begin()) + 1;
    EXPECT_TRUE(viewer->waitForLine("pong ", 15s, afterSearch)) << outputs(*viewer);
    EXPECT_EQ(viewer->linesContaining("greeted by ").size(), 1u);
    EXPECT_TRUE(viewer->linesContaining("session closed").empty()) << outputs(*viewer);
    EXPECT_EQ(host_->output().linesContaining("viewer connected: ").size(), 1u) << outputs(*viewer);
}

}  // namespace
}  // namespace amberglade::testing
