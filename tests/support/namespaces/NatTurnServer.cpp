#include "NatTurnServer.h"

#include "ChildProcess.h"
#include "Command.h"
#include "TurnServer.h"
#include "amberglade/connectivity/StunMessage.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace amberglade::testing {
namespace {

using connectivity::StunMessage;
using connectivity::TransportAddress;

// The namespace is the test's alone, so fixed ports cannot clash with anything.
constexpr std::uint16_t listeningPort = 3478;
constexpr std::uint16_t firstRelayPort = 49152;
constexpr std::uint16_t lastRelayPort = 49183;
// Polls of 100 ms each: a healthy server answers within the first few.
constexpr int stunPolls = 100;

// Without reaping it, so that ending it later still finds the process.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Asks for a Binding, from inside the server's network, until it answers or its process ends.
bool awaitStun(const std::string& namespaceName, const TransportAddress& server, pid_t pid) {
    bool answered = false;
    runInNamespace(namespaceName, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const timeval poll{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
        sockaddr_storage destination{};
        const socklen_t length = server.toSocketAddress(destination);
        for (int i = 0; i < stunPolls && !answered; ++i) {
            if (hasEnded(pid)) break;
            const StunMessage request{
                StunMessage::binding, StunMessage::Kind::request, StunMessage::newTransactionID(), {}};
            const Bytes datagram = request.encode(std::nullopt, true).value();
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
            Bytes buffer(2048);
            const auto received = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (received <= 0) continue;
            buffer.resize(static_cast<std::size_t>(received));
            const auto response = StunMessage::parse(buffer);
            answered = response && response->kind == StunMessage::Kind::success;
        }
        ::close(fd);
    });
    return answered;
}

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
        namespaceName,
        {"turnserver", "-n", "--no-cli", "--listening-ip", ip, "--relay-ip", ip, "--listening-port", std::to_string(listeningPort), "--min-port",
         std::to_string(firstRelayPort), "--max-port", std::to_string(lastRelayPort), "--lt-cred-mech", "--user",
         std::string(TurnServer::username) + ":" + TurnServer::password, "--realm", TurnServer::realm, "--no-tls",
         "--no-dtls", "--log-file", "stdout", "--simple-log", "--pidfile", folder + "/turn.pid", "--userdb",
         folder + "/turndb"},
        log);
    if (server->pid_ < 0) {
        whyNot = "turnserver could not be started";
        return nullptr;
    }
    if (!awaitStun(namespaceName, *address, server->pid_)) {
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
