#include "NatTurnServer.h"

#include "ChildProcess.h"
#include "Command.h"
#include "StunProbe.h"
#include "TurnServer.h"

namespace amberglade::testing {
namespace {

using connectivity::TransportAddress;

// The namespace is the test's alone, so fixed ports cannot clash with anything.
constexpr std::uint16_t listeningPort = 3478;
constexpr std::uint16_t firstRelayPort = 49152;
constexpr std::uint16_t lastRelayPort = 49183;

}  // namespace

std::unique_ptr<NatTurnServer> NatTurnServer::start(const std::string& namespaceName, const std::string& ip,
                                                    std::string& whyNot) {
    if (!TurnServer::isInstalled()) {
        whyNot = "turnserver is not installed";
        return nullptr;
    }
    const auto address = TransportAddress::fromText(ip, listeningPort);
    if (!address) {
        whyNot = ip + " is not an address";
        return nullptr;
    }
    std::unique_ptr<NatTurnServer> server(new NatTurnServer(*address));
    const std::string folder = server->folder_.path().string();
    const std::string log = folder + "/turn.log";
    server->pid_ = spawnInNamespace(
        namespaceName, TurnServer::commandLine(ip, listeningPort, firstRelayPort, lastRelayPort, folder), log);
    if (server->pid_ < 0) {
        whyNot = "turnserver could not be started";
        return nullptr;
    }
    // Asked from inside the server's network, the only place that reaches it.
    StunStartup startup = StunStartup::silent;
    runInNamespace(namespaceName, [&] { startup = awaitStunAnswer(*address, server->pid_); });
    if (startup != StunStartup::answered) {
        whyNot = "turnserver never answered; its log:\n" + readText(log);
        return nullptr;
    }
    return server;
}

NatTurnServer::NatTurnServer(TransportAddress address) : address_(std::move(address)) {}

NatTurnServer::~NatTurnServer() {
    if (pid_ > 0) endProcess(pid_);
}

std::string NatTurnServer::log() const { return readText((folder_.path() / "turn.log").string()); }

connectivity::RelayServer NatTurnServer::relayServer() const {
    return {address_, TurnServer::username, TurnServer::password};
}

}  // namespace amberglade::testing
