#pragma once

#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/connectivity/UdpSocket.h"
#include "amberglade/core/Clock.h"
#include "amberglade/core/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace amberglade::away {

// Joins a QUIC endpoint on this machine to a path agent: a UDP socket on 127.0.0.1 whose datagrams
// from the local endpoint go to the agent, and whose agent's datagrams go back to the endpoint. On
// the host it stands for the Viewer in front of the listener, whose sessions then come from
// 127.0.0.1 and this proxy's port; on the Viewer it stands for the host, and the QUIC client dials it.
//
// Threads: the socket and `local_` live on the proxy's own queue ("com.brel.amberglade.proxy").
// Every public operation is safe from any thread and waits on nothing: `port` and `idleTime` read
// values the queue keeps up to date, `close` posts onto the queue. The agent's handler holds the
// proxy weakly: once its owner lets go, datagrams from the agent go nowhere. The owner holds agent
// and proxy and closes the proxy first.
class LoopbackProxy : public std::enable_shared_from_this<LoopbackProxy> {
public:
    // Who the local endpoint is.
    struct Side {
        enum class Kind { server, client };
        Kind kind = Kind::client;
        std::uint16_t listenerPort = 0;  // only for `server`

        // The host's QUIC listener on 127.0.0.1 and this port: the only sender accepted.
        static Side server(std::uint16_t listenerPort) { return {Kind::server, listenerPort}; }
        // The Viewer's QUIC client, learnt (and followed) from its datagrams.
        static Side client() { return {Kind::client, 0}; }
    };

    // Opens the socket and installs both handlers; the agent should have gathered already, and the
    // agent's handler takes effect before the agent's work queued after this call. Throws the
    // socket's UdpSocket::SocketError, in which case nothing is installed.
    static std::shared_ptr<LoopbackProxy> make(std::shared_ptr<connectivity::PathAgent> agent, Side side,
                                               Runtime& runtime = Runtime::shared());
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    // The socket's port on 127.0.0.1; fixed from creation, any thread.
    std::uint16_t port() const { return port_; }
    // Since the last datagram in either direction (or creation), on the runtime's clock.
    Duration idleTime();
    // Closes the socket, on the queue; again does nothing. Leaves the agent alone.
    void close();

private:
    struct Private {};

public:
    LoopbackProxy(Private, Side side, Runtime& runtime);

private:
    void fromLocal(const Bytes& datagram, const connectivity::TransportAddress& sender, connectivity::PathAgent& agent);
    void fromAgent(const Bytes& datagram);

    const Side side_;
    SerialQueue queue_;
    std::uint16_t port_ = 0;
    std::shared_ptr<connectivity::UdpSocket> socket_;
    // Written on the queue; read on any thread.
    std::atomic<Duration::rep> lastActive_;
    // Only on the queue:
    std::optional<connectivity::TransportAddress> local_;
};

}  // namespace amberglade::away
