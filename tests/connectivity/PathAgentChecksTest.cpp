// Checks, nomination, the peer's checks, rounds and the bounds on what a description can ask for, in
// virtual time against a scripted peer on loopback.
#include "PathAgentHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <thread>

namespace amberglade::connectivity {
namespace {

using namespace testing;
using Path = PathAgent::Path;
using Role = PathAgent::Role;
using Answer = ScriptedPeer::Answer;

// Agent sockets: 0 on en0, 1 on en1. Peer sockets: 0 a host candidate, 1 a relayed one.
constexpr int en0 = 0;
constexpr int en1 = 1;
constexpr int peerHost = 0;
constexpr int peerRelayed = 1;

struct Choice {
    Duration at;
    Path path;
    std::string description;
    friend bool operator==(const Choice&, const Choice&) = default;
};

std::ostream& operator<<(std::ostream& stream, const Choice& choice) {
    return stream << std::chrono::duration_cast<std::chrono::microseconds>(choice.at).count() << " us "
                  << text(choice.path) << " (" << choice.description << ")";
}

class PathAgentChecksTest : public VirtualTimeAgentTest {
protected:
    // A controlling agent on en0 and en1 that records every choice it makes.
    std::shared_ptr<PathAgent> viewer(const std::vector<std::string>& interfaces = {"en0", "en1"}) {
        auto agent = makeAgent(Role::controlling, loopbackOptions(interfaces));
        gather(agent);
        agent->setPathHandler([this](Path path, const std::optional<std::string>& description) {
            choices.push_back({sinceStart(), path, description.value_or("none")});
        });
        return agent;
    }

    std::vector<Choice> choices;
};

TEST_F(PathAgentChecksTest, NominationTakesAPreferredDirectPairAtOnceAndAnyOtherOnlyAfterRelayAfter) {
    struct Answered {
        Duration at;
        int local;
        int peer;
    };
    struct Case {
        const char* name;
        std::optional<std::string> preferring;
        std::vector<Answered> answers;
        Choice expected;
    };
    const std::vector<Case> cases{
        {"a relayed pair on the preferred interface waits for relayAfter, then beats another interface's direct one",
         "en0",
         {{500ms, en0, peerRelayed}, {1s, en1, peerHost}},
         {2s, Path::relayed, "en0, IPv4, to its relay address"}},
        {"a direct pair on the preferred interface is taken the moment it answers",
         "en0",
         {{500ms, en0, peerRelayed}, {1s, en1, peerHost}, {1500ms, en0, peerHost}},
         {1500ms, Path::direct, "en0, IPv4, to its host address"}},
        {"of two direct pairs without a preference the first answered wins",
         std::nullopt,
         {{300ms, en1, peerHost}, {300ms, en0, peerHost}},
         {300ms, Path::direct, "en1, IPv4, to its host address"}},
        {"of two waiting pairs of one rank the first answered wins",
         std::nullopt,
         {{400ms, en1, peerRelayed}, {700ms, en0, peerRelayed}},
         {2s, Path::relayed, "en1, IPv4, to its relay address"}},
        {"a preference no socket can meet holds nothing back",
         "wlan0",
         {{500ms, en1, peerHost}},
         {500ms, Path::direct, "en1, IPv4, to its host address"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        choices.clear();
        ScriptedPeer peer(peerQueue, {Kind::host, Kind::relayed});
        const auto agent = viewer();
        const auto connecting = connect(agent, peer.description(), 10s, testCase.preferring);
        for (const auto& answer : testCase.answers) {
            advanceTo(answer.at);
            ASSERT_TRUE(peer.answerLatest(answer.peer, localAddress(agent, answer.local)));
            settle();
        }
        advanceTo(3s);
        EXPECT_EQ(choices, std::vector<Choice>{testCase.expected});
        EXPECT_EQ(connecting->value, testCase.expected.path);
        agent->close();
    }
}

TEST_F(PathAgentChecksTest, AChosenRelayedPairGivesWayToABetterPairThatAnswersItsProbes) {
    ScriptedPeer peer(peerQueue, {Kind::host, Kind::relayed});
    const auto agent = viewer();
    connect(agent, peer.description(), 10s, "en0");
    const auto en0Address = localAddress(agent, en0);
    advanceTo(500ms);
    peer.answerLatest(peerRelayed, en0Address);
    settle();
    advanceTo(2500ms);
    // A worse pair answering its last plain check changes nothing.
    peer.answerLatest(peerHost, localAddress(agent, en1));
    settle();
    advanceTo(4s);
    peer.answerLatest(peerHost, en0Address);
    settle();
    advanceTo(10s);

    const std::vector<Choice> expected{{2s, Path::relayed, "en0, IPv4, to its relay address"},
                                       {4s, Path::direct, "en0, IPv4, to its host address"}};
    EXPECT_EQ(choices, expected);
    // The probes: plain checks once a second after the first choice, none once the best pair is chosen.
    std::vector<Duration> probes;
    for (const auto& check : peer.checksOn(peerHost, en0Address)) {
        if (!check.nominates() && check.at - checksStarted > 2s) probes.push_back(check.at - checksStarted);
    }
    EXPECT_EQ(probes, (std::vector<Duration>{3s, 4s}));
}

TEST_F(PathAgentChecksTest, UpgradeProbesStopAMinuteAfterTheChoice) {
    ScriptedPeer peer(peerQueue, {Kind::host, Kind::relayed});
    const auto agent = viewer();
    connect(agent, peer.description(), 10s, "en0");
    const auto en0Address = localAddress(agent, en0);
    advanceTo(500ms);
    peer.answerLatest(peerRelayed, en0Address);
    settle();
    advanceTo(70s);

    ASSERT_EQ(choices.size(), 1u);
    std::vector<Duration> probes;
    for (const auto& check : peer.checksOn(peerHost, en0Address)) {
        if (!check.nominates() && check.at - checksStarted > 2s) probes.push_back(check.at - checksStarted);
    }
    ASSERT_EQ(probes.size(), 59u);
    EXPECT_EQ(probes.front(), 3s);
    EXPECT_EQ(probes.back(), 61s);
    // Nothing else was probed: the other pairs rank worse than the chosen one.
    for (const auto local : {en0, en1}) {
        for (const auto& check : peer.checksOn(peerRelayed, localAddress(agent, local))) {
            EXPECT_TRUE(check.nominates() || check.at - checksStarted <= 2s);
        }
    }
}

TEST_F(PathAgentChecksTest, OnlyATimelyAuthenticAnswerFromThePairsAddressCounts) {
    struct Case {
        const char* name;
        Answer how;
        bool late;
        int strayAnswers;
        bool chosen;
    };
    const std::vector<Case> cases{
        {"a valid answer", Answer::valid, false, 0, true},
        {"an answer after the check's two seconds", Answer::valid, true, 0, false},
        {"an answer signed with another password", Answer::wrongPassword, false, 1, false},
        {"an answer from another address", Answer::fromOtherSocket, false, 1, false},
        {"an error response", Answer::errorResponse, false, 0, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        choices.clear();
        ScriptedPeer peer(peerQueue, {Kind::host, Kind::host});
        const auto agent = viewer({"en0"});
        std::vector<Bytes> delivered;
        agent->setDatagramHandler([&delivered](const Bytes& datagram) { delivered.push_back(datagram); });
        connect(agent, peer.description(), 10s, std::nullopt);
        const auto en0Address = localAddress(agent, en0);
        advanceTo(testCase.late ? 2050ms : 50ms);
        peer.answer(peer.checksOn(peerHost, en0Address).front(), testCase.how);
        settle();
        peer.send(0, bytesOf("from the first"), en0Address);
        peer.send(1, bytesOf("from the second"), en0Address);
        settle();

        EXPECT_EQ(snapshot(agent).strayAnswers, testCase.strayAnswers);
        EXPECT_EQ(snapshot(agent).status.path.has_value(), testCase.chosen);
        const auto expectedData =
            testCase.chosen ? std::vector<Bytes>{bytesOf("from the first")} : std::vector<Bytes>{};
        EXPECT_EQ(delivered, expectedData);
        agent->close();
    }
}

TEST_F(PathAgentChecksTest, ThePeersEarlyChecksAreCountedUnansweredAndLaterOnesAnswered) {
    ScriptedPeer peer(peerQueue, {Kind::host});
    const auto agent = makeAgent(Role::controlled, loopbackOptions({"en0"}));
    gather(agent);
    const auto to = localAddress(agent, 0);
    const auto username = snapshot(agent).ufrag + ":" + ScriptedPeer::ufrag;
    peer.sendCheck(0, to, username, snapshot(agent).password, false);
    settle();
    EXPECT_EQ(snapshot(agent).checksEarly, 1);
    EXPECT_TRUE(peer.responses().empty());

    const auto remembering = start(callerQueue.executor(), agent->setRemote(peer.description()));
    settle();
    ASSERT_TRUE(remembering->value);
    peer.sendCheck(0, to, username, snapshot(agent).password, false);
    settle();

    ASSERT_EQ(peer.responses().size(), 1u);
    const auto& response = peer.responses().front();
    EXPECT_EQ(response.kind, StunMessage::Kind::success);
    EXPECT_EQ(response.xorMappedAddress(), peer.address(0));
    std::vector<std::uint16_t> types;
    for (const auto& attribute : response.attributes) types.push_back(attribute.type);
    EXPECT_EQ(types, (std::vector<std::uint16_t>{StunMessage::xorMappedAddressType, StunMessage::messageIntegrity,
                                                 StunMessage::fingerprint}));
    EXPECT_EQ(snapshot(agent).checksAnswered, 1);
    EXPECT_EQ(snapshot(agent).checksEarly, 1);
    EXPECT_EQ(snapshot(agent).checksForOtherRounds, 0);
    EXPECT_TRUE(
        snapshot(agent).status.report.ends_with("; the other side's checks: 1 answered, 1 early, 0 for other rounds"));
}

TEST_F(PathAgentChecksTest, ThePeersChecksForAnotherRoundGetNoAnswer) {
    struct Case {
        const char* name;
        std::optional<std::string> usernameAfterColon;  // none: the agent's own
        std::optional<std::string> username;            // set: sent as it is
        bool wrongKey;
    };
    const std::vector<Case> cases{
        {"a user name of an earlier round", std::nullopt, std::string("oldUfrag:") + ScriptedPeer::ufrag, false},
        {"the peer's fragment of another round", std::string("otherPeer"), std::nullopt, false},
        {"no user name at all", std::nullopt, std::string(), false},
        {"integrity under another password", std::nullopt, std::nullopt, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedPeer peer(peerQueue, {Kind::host});
        const auto agent = makeAgent(Role::controlled, loopbackOptions({"en0"}));
        gather(agent);
        start(callerQueue.executor(), agent->setRemote(peer.description()));
        settle();
        const auto username = testCase.username.value_or(snapshot(agent).ufrag + ":" +
                                                         testCase.usernameAfterColon.value_or(ScriptedPeer::ufrag));
        const auto key = testCase.wrongKey ? std::string("notTheAgentsPassword0123") : snapshot(agent).password;
        peer.sendCheck(0, localAddress(agent, 0), username, key, true);
        settle();
        EXPECT_TRUE(peer.responses().empty());
        EXPECT_EQ(snapshot(agent).checksForOtherRounds, 1);
        EXPECT_EQ(snapshot(agent).checksAnswered, 0);
        EXPECT_FALSE(snapshot(agent).status.path);
        agent->close();
    }
}

TEST_F(PathAgentChecksTest, TheControlledSideAdoptsANominationBeforeConnectAndConnectReturnsAtOnce) {
    ScriptedPeer peer(peerQueue, {Kind::host});
    const auto agent = makeAgent(Role::controlled, loopbackOptions({"en0"}));
    gather(agent);
    std::vector<Path> paths;
    agent->setPathHandler([&paths](Path path, const std::optional<std::string>&) { paths.push_back(path); });
    std::vector<Bytes> delivered;
    agent->setDatagramHandler([&delivered](const Bytes& datagram) { delivered.push_back(datagram); });
    start(callerQueue.executor(), agent->setRemote(peer.description()));
    settle();
    const auto to = localAddress(agent, 0);
    peer.sendCheck(0, to, snapshot(agent).ufrag + ":" + ScriptedPeer::ufrag, snapshot(agent).password, true);
    settle();
    EXPECT_EQ(paths, std::vector<Path>{Path::direct});
    EXPECT_EQ(snapshot(agent).status.pathDescription, "en0, IPv4, to its host address");

    const auto connecting = start(callerQueue.executor(), agent->connect(peer.description(), 10s, std::nullopt));
    settle();
    EXPECT_EQ(connecting->value, Path::direct);
    runtime.advance(12s);
    EXPECT_TRUE(snapshot(agent).checking.empty());
    EXPECT_TRUE(peer.checks().empty());
    EXPECT_EQ(paths, std::vector<Path>{Path::direct});

    agent->send(bytesOf("to the viewer"));
    peer.send(0, bytesOf("to the host"), to);
    settle();
    ASSERT_EQ(peer.data(0).size(), 1u);
    EXPECT_EQ(peer.data(0).front(), std::pair(bytesOf("to the viewer"), to));
    EXPECT_EQ(delivered, std::vector<Bytes>{bytesOf("to the host")});
}

TEST_F(PathAgentChecksTest, TheControlledSideMovesOnWithTheNominationsButNeverBackToARouteItLeft) {
    ScriptedPeer peer(peerQueue, {Kind::host, Kind::relayed});
    const auto agent = makeAgent(Role::controlled, loopbackOptions({"en0"}));
    gather(agent);
    std::vector<std::optional<std::string>> reported;
    agent->setPathHandler(
        [&reported](Path, const std::optional<std::string>& description) { reported.push_back(description); });
    start(callerQueue.executor(), agent->setRemote(peer.description()));
    settle();
    const auto to = localAddress(agent, 0);
    const auto nominate = [&](int from) {
        peer.sendCheck(from, to, snapshot(agent).ufrag + ":" + ScriptedPeer::ufrag, snapshot(agent).password, true);
        settle();
        return snapshot(agent).status.pathDescription;
    };
    EXPECT_EQ(nominate(peerRelayed), "en0, IPv4, to its relay address");
    EXPECT_EQ(nominate(peerHost), "en0, IPv4, to its host address");
    // The nomination the peer sent on its old pair before it moved, overtaken on the way.
    EXPECT_EQ(nominate(peerRelayed), "en0, IPv4, to its host address");
    // Reported at the moment of the first adoption, in its own words; the moves kept the kind.
    EXPECT_EQ(reported, (std::vector<std::optional<std::string>>{"en0, IPv4, to its relay address"}));

    agent->send(bytesOf("to the viewer"));
    settle();
    EXPECT_EQ(peer.data(peerHost).size(), 1u);
    EXPECT_TRUE(peer.data(peerRelayed).empty());
}

TEST_F(PathAgentChecksTest, SendDropsDatagramsUntilAPairIsChosenThenUsesItsSocket) {
    ScriptedPeer peer(peerQueue, {Kind::host, Kind::host});
    const auto agent = viewer();
    connect(agent, peer.description(), 10s, std::nullopt);
    agent->send(bytesOf("too early"));
    settle();
    advanceTo(200ms);
    peer.answerLatest(1, localAddress(agent, en1));
    settle();
    agent->send(bytesOf("on the route"));
    settle();
    EXPECT_TRUE(peer.data(0).empty());
    EXPECT_EQ(peer.data(1),
              (std::vector<std::pair<Bytes, TransportAddress>>{{bytesOf("on the route"), localAddress(agent, en1)}}));
}

TEST_F(PathAgentChecksTest, AConnectTimeOutOfAnEarlierRoundDoesNothing) {
    ScriptedPeer peer(peerQueue, {Kind::host});
    const auto agent = viewer({"en0"});
    const auto first = connect(agent, peer.description(), 5s, std::nullopt);
    advanceTo(1s);
    const auto restarting = start(callerQueue.executor(), agent->restart(std::nullopt, std::nullopt));
    settle();
    ASSERT_TRUE(restarting->value);
    ASSERT_TRUE(first->ended);
    EXPECT_EQ(first->errorText(), "restarted");

    const auto second = connect(agent, peer.description(), 10s, std::nullopt);
    advanceTo(4500ms);  // the first round's time-out has passed
    EXPECT_FALSE(second->ended);
    advanceTo(10500ms);
    ASSERT_TRUE(second->ended);
    EXPECT_EQ(second->errorText(), "noPath");
}

TEST_F(PathAgentChecksTest, ASecondConnectWhileOneWaitsIsTurnedAway) {
    ScriptedPeer peer(peerQueue, {Kind::host});
    const auto agent = viewer({"en0"});
    const auto first = connect(agent, peer.description(), 10s, std::nullopt);
    const auto second = connect(agent, peer.description(), 10s, std::nullopt);
    ASSERT_TRUE(second->ended);
    EXPECT_EQ(second->errorText(), "noPath");
    EXPECT_FALSE(first->ended);
    advanceTo(300ms);
    peer.answerLatest(0, localAddress(agent, en0));
    settle();
    EXPECT_EQ(first->value, Path::direct);
}

TEST_F(PathAgentChecksTest, TheReportGroupsThePairsAndARestartClearsIt) {
    ScriptedPeer peer(peerQueue, {Kind::host, Kind::relayed, Kind::host});
    const auto agent = viewer();
    connect(agent, peer.description(), 10s, "en0");
    advanceTo(200500us);
    peer.answerLatest(0, localAddress(agent, en1));
    settle();
    advanceTo(400ms);
    peer.answerLatest(1, localAddress(agent, en0));
    settle();
    advanceTo(612499us);
    peer.answerLatest(2, localAddress(agent, en0));
    settle();

    EXPECT_EQ(snapshot(agent).status.report,
              "STUN: none; checks: en0/IPv4\u2192host 1/2 in 612 ms, en1/IPv4\u2192host 1/2 in 201 ms, "
              "en0/IPv4\u2192relayed 1/1 in 400 ms, en1/IPv4\u2192relayed 0/1; stray answers: 0; "
              "the other side's checks: 0 answered, 0 early, 0 for other rounds");
    EXPECT_EQ(snapshot(agent).status.pathDescription, "en0, IPv4, to its host address");
    EXPECT_EQ(snapshot(agent).sockets.size(), 2u);
    EXPECT_EQ(snapshot(agent).sockets[1].label, "en1/IPv4");

    const auto oldUfrag = snapshot(agent).ufrag;
    const auto restarting = start(callerQueue.executor(), agent->restart(std::nullopt, std::nullopt));
    settle();
    ASSERT_TRUE(restarting->value);
    const std::string empty =
        "STUN: none; checks: ; stray answers: 0; the other side's checks: 0 answered, 0 early, 0 for other rounds";
    EXPECT_EQ(snapshot(agent).status.report, empty);
    EXPECT_EQ(snapshot(agent).status.path, Path::direct);
    EXPECT_EQ(snapshot(agent).status.pathDescription, std::nullopt);
    EXPECT_NE(snapshot(agent).ufrag, oldUfrag);
    EXPECT_EQ(restarting->value->ufrag, snapshot(agent).ufrag);

    agent->close();
    agent->close();
    settle();
    EXPECT_TRUE(snapshot(agent).isClosed);
    EXPECT_EQ(snapshot(agent).status.report, empty);
    EXPECT_EQ(snapshot(agent).status.pathDescription, std::nullopt);
    for (const auto& socket : snapshot(agent).sockets) EXPECT_TRUE(socket.isClosed);
    const auto again = start(callerQueue.executor(), agent->restart(std::nullopt, std::nullopt));
    settle();
    EXPECT_EQ(again->errorText(), "noPath");
}

TEST_F(PathAgentChecksTest, ARestartEmptiesTheReportOnBothSides) {
    struct Case {
        Role role;
        std::string expected;
    };
    const std::vector<Case> cases{
        {Role::controlling,
         "STUN: none; checks: ; stray answers: 0; the other side's checks: 0 answered, 0 early, 0 for other rounds"},
        {Role::controlled,
         "STUN: none; relay: none asked for; checks: ; stray answers: 0; the other side's checks: 0 answered, 0 "
         "early, 0 for other rounds"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expected);
        ScriptedPeer peer(peerQueue, {Kind::host});
        const auto agent = makeAgent(testCase.role, loopbackOptions({"en0"}));
        gather(agent);
        const auto to = localAddress(agent, 0);
        peer.sendCheck(0, to, snapshot(agent).ufrag + ":" + ScriptedPeer::ufrag, snapshot(agent).password, false);
        connect(agent, peer.description(), 10s, std::nullopt);
        advanceTo(100ms);
        peer.answerLatest(0, to);
        peer.sendCheck(0, to, snapshot(agent).ufrag + ":" + ScriptedPeer::ufrag, snapshot(agent).password, false);
        peer.sendCheck(0, to, "someone:else", snapshot(agent).password, false);
        settle();
        EXPECT_NE(snapshot(agent).status.report, testCase.expected);

        start(callerQueue.executor(), agent->restart(std::nullopt, std::nullopt));
        settle();
        EXPECT_EQ(snapshot(agent).status.report, testCase.expected);
        agent->close();
    }
}

// A peer whose interfaces carry many addresses lists them all as host candidates before the ones
// that reach it from other networks: those must survive the bounds.
TEST_F(PathAgentChecksTest, TheBoundsKeepEveryCandidateFromOtherNetworksAndPairEachSocketWithEachKind) {
    struct Case {
        const char* name;
        std::vector<std::string> interfaces;
        int serverReflexive;  // candidates listed after the thousand host ones, then one relayed
        std::size_t pairs;
        std::size_t hostAddresses;
    };
    const std::vector<Case> cases{
        {"two sockets", {"en0", "en1"}, 1, (8 + 1 + 1) * 2, 8},
        {"past the bound on pairs", {"en0", "en1", "en2", "en3", "en4"}, 30, 128, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PathDescription remote{"peerUfrag", "peerPassword0123456789ab", {}};
        for (std::uint16_t index = 0; index < 1000; ++index) {
            remote.candidates.push_back(PathDescription::Candidate::make(
                Kind::host, {loopbackIPv4, static_cast<std::uint16_t>(40000 + index)}));
        }
        for (int index = 0; index < testCase.serverReflexive; ++index) {
            remote.candidates.push_back(PathDescription::Candidate::make(
                Kind::serverReflexive, {loopbackIPv4, static_cast<std::uint16_t>(50000 + index)}));
        }
        const TransportAddress relayed{loopbackIPv4, 60000};
        remote.candidates.push_back(PathDescription::Candidate::make(Kind::relayed, relayed));

        const auto agent = makeAgent(Role::controlling, loopbackOptions(testCase.interfaces));
        gather(agent);
        connect(agent, remote, 10s, std::nullopt);
        const auto pairs = snapshot(agent).checking;
        EXPECT_EQ(pairs.size(), testCase.pairs);
        std::set<std::uint16_t> hostPorts;
        for (const auto& pair : pairs) {
            if (pair.address.port < 50000) hostPorts.insert(pair.address.port);
        }
        EXPECT_EQ(hostPorts.size(), testCase.hostAddresses);
        for (int socket = 0; socket < static_cast<int>(testCase.interfaces.size()); ++socket) {
            const auto has = [&](const std::function<bool(const CandidatePair&)>& kind) {
                return std::any_of(pairs.begin(), pairs.end(),
                                   [&](const CandidatePair& pair) { return pair.socket == socket && kind(pair); });
            };
            EXPECT_TRUE(has([](const CandidatePair& pair) { return pair.address.port < 50000; })) << socket;
            EXPECT_TRUE(has([](const CandidatePair& pair) {
                return pair.address.port >= 50000 && pair.address.port < 60000;
            })) << socket;
            EXPECT_TRUE(has([&](const CandidatePair& pair) { return pair.isRelay && pair.address == relayed; }))
                << socket;
        }
        agent->close();
    }
}

TEST_F(PathAgentChecksTest, AddressesNoCheckMayGoToArePairedWithNothing) {
    struct Case {
        const char* name;
        bool loopbackOnly;
        std::vector<std::string> candidates;
        std::vector<std::string> checked;
    };
    const std::vector<Case> cases{
        {"loopback only: nothing but loopback",
         true,
         {"0.0.0.0", "224.0.0.251", "239.1.2.3", "255.255.255.255", "192.0.2.1", "::", "ff02::1", "2001:db8::1",
          "127.0.0.1", "::1"},
         {"127.0.0.1", "::1"}},
        {"otherwise: no loopback, unspecified, multicast or broadcast address",
         false,
         {"127.0.0.1", "127.8.9.10", "::1", "0.0.0.0", "224.0.0.251", "255.255.255.255", "::", "ff02::1"},
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto options = loopbackOptions({});
        options.loopbackOnly = testCase.loopbackOnly;
        options.families = {UdpSocket::Family::ipv4, UdpSocket::Family::ipv6};
        // Host addresses from the documentation ranges; with loopbackOnly off the sockets bind the wildcard.
        options.interfaces = [](UdpSocket::Family family) {
            const Bytes address = family == UdpSocket::Family::ipv4
                                      ? Bytes{192, 0, 2, 10}
                                      : Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
            return std::vector<PathAgent::Interface>{{"en0", 0, false, {address}}};
        };
        const auto agent = makeAgent(Role::controlling, options);
        gather(agent);
        PathDescription remote{"peerUfrag", "peerPassword0123456789ab", {}};
        for (const auto& ip : testCase.candidates) remote.candidates.push_back({Kind::host, ip, 9, 1});
        // The pairs are formed, and the agent closed before the first round of checks is due: even
        // with a fault here nothing leaves for any of these addresses.
        start(callerQueue.executor(), agent->connect(remote, 10s, std::nullopt));
        settle();
        std::vector<std::string> checked;
        for (const auto& pair : snapshot(agent).checking) checked.push_back(pair.address.ipText());
        agent->close();
        EXPECT_EQ(checked, testCase.checked);
    }
}

TEST_F(PathAgentChecksTest, AnIPv6OnlySideChecksTheNat64FormOfAnIPv4Candidate) {
    ScriptedPeer peer(peerQueue, {Kind::host}, UdpSocket::Family::ipv6);
    auto options = loopbackOptions({});
    options.interfaces = nullptr;
    options.families = {UdpSocket::Family::ipv6};
    const auto testThread = std::this_thread::get_id();
    auto translatedOffTheTestThread = std::make_shared<bool>(false);
    options.nat64 = [translated = peer.address(0), testThread,
                     translatedOffTheTestThread](const TransportAddress& address) -> std::optional<TransportAddress> {
        if (address.ip != loopbackIPv4) return std::nullopt;
        *translatedOffTheTestThread = std::this_thread::get_id() != testThread;
        return translated;
    };
    const auto agent = makeAgent(Role::controlling, options);
    gather(agent);
    auto remote = peer.description();
    remote.candidates = {PathDescription::Candidate::make(Kind::host, {loopbackIPv4, 5555})};
    connect(agent, remote, 10s, std::nullopt);

    EXPECT_TRUE(*translatedOffTheTestThread);
    EXPECT_EQ(snapshot(agent).checking, (std::vector<CandidatePair>{{0, peer.address(0), false}}));
    EXPECT_TRUE(snapshot(agent).status.report.starts_with("STUN: none; checks: lo0/IPv6\u2192NAT64 0/1; "));
    advanceTo(100ms);
    ASSERT_TRUE(peer.answerLatest(0, localAddress(agent, 0)));
    settle();
    EXPECT_EQ(snapshot(agent).status.path, Path::direct);
    EXPECT_EQ(snapshot(agent).status.pathDescription, "lo0, IPv6, to its address from its checks or NAT64");
    EXPECT_TRUE(snapshot(agent).status.report.starts_with("STUN: none; checks: lo0/IPv6\u2192NAT64 1/1 in 100 ms; "));
}

}  // namespace
}  // namespace amberglade::connectivity
