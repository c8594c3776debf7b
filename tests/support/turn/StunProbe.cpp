/*
 * Finds out whether a freshly started STUN server is up by sending it Binding requests over UDP.
 * Each round checks the process first, sends one request, then blocks in a receive whose timeout
 * sets the pace of the loop.
 */
#include "StunProbe.h"

#include "amberglade/connectivity/StunMessage.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace amberglade::testing {
namespace {

using connectivity::StunMessage;

// Polls of 100 ms each: a healthy server answers within the first few.
constexpr int stunPolls = 100;

bool hasEnded(pid_t pid) {
    // With WNOHANG a child still running also gives 0 and leaves si_pid at zero, so the zeroed
    // struct and the comparison with pid tell the two apart. WNOWAIT leaves the child to be reaped
    // later.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool isAnswered(int fd) {
    Bytes buffer(2048);
    const auto received = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A timeout arrives here as -1 and simply means no answer in this round.
    if (received <= 0) return false;
    buffer.resize(static_cast<std::size_t>(received));
    const auto response = StunMessage::parse(buffer);
    // An error response or a datagram that does not parse counts as no answer, so polling goes on.
    return response && response->kind == StunMessage::Kind::success;
}

}  // namespace

StunStartup awaitStunAnswer(const connectivity::TransportAddress& server, pid_t pid) {
    const int fd = ::socket(server.isIPv4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return StunStartup::silent;
    // 100,000 microseconds, the longest one receive blocks. With 100 polls that bounds the wait at
    // about ten seconds, without a separate sleep.
    const timeval poll{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
    sockaddr_storage destination{};
    const socklen_t length = server.toSocketAddress(destination);
    StunStartup outcome = StunStartup::silent;
    for (int i = 0; i < stunPolls && outcome == StunStartup::silent; ++i) {
        if (hasEnded(pid)) {
            outcome = StunStartup::ended;
            break;
        }
        // Each round has a new transaction ID. The answer's ID is not compared, so a late reply to
        // an earlier round counts as well.
        const StunMessage request{
            StunMessage::binding, StunMessage::Kind::request, StunMessage::newTransactionID(), {}};
        const Bytes datagram = request.encode(std::nullopt, true).value();
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
        if (isAnswered(fd)) outcome = StunStartup::answered;
    }
    ::close(fd);
    return outcome;
}

}  // namespace amberglade::testing
