// Two path agents as separate programs, each behind a NAT of its own in network namespaces the test
// makes, with coturn in the public network between them as STUN server and relay: they learn their
// public addresses, punch a direct path through both NATs, and settle on the relay when the NATs
// cannot reach each other.

#include "Command.h"
#include "HelperMissing.h"
#include "NatTopology.h"
#include "NatTurnServer.h"
#include "TemporaryFolder.h"
#include "TurnServer.h"
#include "amberglade/connectivity/PathDescription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace amberglade::testing {
namespace {

using connectivity::PathDescription;
using Kind = PathDescription::Candidate::Kind;
using Place = NatTopology::Place;
using ::testing::HasSubstr;

// Well past the peers' own limits, which end them first when something goes wrong.
constexpr std::chrono::seconds peerLimit{120};

struct PeerRun {
    std::optional<int> status;  // none: killed, or ended by a signal
    std::string output;
    std::optional<PathDescription> description;
};

bool hasCandidate(const std::optional<PathDescription>& description, Kind kind, const std::string& ip) {
    const auto matches = [&](const PathDescription::Candidate& candidate) {
        return candidate.kind == kind && candidate.ip == ip;
    };
    return description && std::any_of(description->candidates.begin(), description->candidates.end(), matches);
}

struct NatCase {
    const char* name;
    bool separateNats;
    const char* path;
    const char* controllingRoute;
    const char* controlledRoute;
};

void PrintTo(const NatCase& natCase, std::ostream* stream) { *stream << natCase.name; }

const NatCase natCases[] = {
    {"punchedThroughBothNats", false, "path: direct", "route: uplink, IPv4, to its server-reflexive address",
     "route: uplink, IPv4, to its "},
    {"relayedWhenTheNatsCannotMeet", true, "path: relayed", "route: uplink, IPv4, to its relay address",
     "route: through this side's relay allocation"},
};

class PathAgentNatTest : public ::testing::TestWithParam<NatCase> {
protected:
    void SetUp() override {
        if (const auto reason = NatTopology::unavailability()) HELPER_MISSING() << *reason;
        if (!TurnServer::isInstalled()) HELPER_MISSING() << "turnserver is not installed";
        std::string whyNot;
        topology = NatTopology::make(whyNot);
        ASSERT_TRUE(topology) << whyNot;
        turn = NatTurnServer::start(topology->namespaceName(Place::pub), NatTopology::serverAddress, whyNot);
        ASSERT_TRUE(turn) << whyNot;
    }

    // Starts both peers at once, each on its own LAN, and returns when both have ended.
    void runPeers() {
        const std::string folder = exchange.path().string();
        const std::string server = turn->address().description();
        const auto relay = turn->relayServer();
        const pid_t controllingPid = topology->spawnInside(
            Place::lanA, {AMBERGLADE_PATH_PEER, "controlling", folder, server}, folder + "/controlling.log");
        const pid_t controlledPid = topology->spawnInside(
            Place::lanB, {AMBERGLADE_PATH_PEER, "controlled", folder, server, server, relay.username, relay.password},
            folder + "/controlled.log");
        ASSERT_GT(controllingPid, 0);
        ASSERT_GT(controlledPid, 0);
        controlling = finish(controllingPid, "controlling");
        controlled = finish(controlledPid, "controlled");
    }

    PeerRun finish(pid_t pid, const std::string& role) const {
        PeerRun run;
        run.status = awaitExit(pid, peerLimit);
        run.output = readText((exchange / (role + ".log")).string());
        const auto description = exchange / (role + ".json");
        if (std::filesystem::exists(description)) {
            run.description = PathDescription::fromJSONText(readText(description.string()));
        }
        return run;
    }

    std::unique_ptr<NatTopology> topology;  // first in, last out: the server runs inside it
    std::unique_ptr<NatTurnServer> turn;
    TemporaryFolder exchange{"amberglade-path-peers"};
    PeerRun controlling;
    PeerRun controlled;
};

TEST_P(PathAgentNatTest, findsThePathBetweenTwoNats) {
    const NatCase& natCase = GetParam();
    if (natCase.separateNats) {
        std::string whyNot;
        ASSERT_TRUE(topology->separateNats(whyNot)) << whyNot;
    }

    runPeers();

    ASSERT_EQ(controlling.status, 0) << controlling.output;
    ASSERT_EQ(controlled.status, 0) << controlled.output;
    // Each side learned the address its NAT gives it; only the controlled side holds a relay.
    EXPECT_TRUE(hasCandidate(controlling.description, Kind::serverReflexive, NatTopology::natAPublicAddress))
        << controlling.output;
    EXPECT_TRUE(hasCandidate(controlled.description, Kind::serverReflexive, NatTopology::natBPublicAddress))
        << controlled.output;
    EXPECT_TRUE(hasCandidate(controlled.description, Kind::relayed, NatTopology::serverAddress)) << controlled.output;
    EXPECT_FALSE(hasCandidate(controlling.description, Kind::relayed, NatTopology::serverAddress))
        << controlling.output;
    EXPECT_THAT(controlling.output, HasSubstr(natCase.path));
    EXPECT_THAT(controlled.output, HasSubstr(natCase.path));
    EXPECT_THAT(controlling.output, HasSubstr(natCase.controllingRoute));
    EXPECT_THAT(controlled.output, HasSubstr(natCase.controlledRoute));
    EXPECT_THAT(controlling.output, HasSubstr("echoes: 5/5"));
}

INSTANTIATE_TEST_SUITE_P(Nats, PathAgentNatTest, ::testing::ValuesIn(natCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace amberglade::testing
