/*
 * Relays datagrams between a UDP socket on the IPv4 loopback address and a PathAgent. What the
 * socket hears goes through fromLocal to the agent; what the agent hears hops onto the proxy's
 * queue in fromAgent and leaves by the socket for local_. The server side fixes local_ to the
 * listener's port from the start, while the client side learns it from whoever sends.
 */
#include "amberglade/away/LoopbackProxy.h"

#include "amberglade/core/WhileAlive.h"

namespace amberglade::away {
namespace {

using connectivity::PathAgent;
using connectivity::TransportAddress;
using connectivity::UdpSocket;

const Bytes loopbackIPv4{127, 0, 0, 1};

}  // namespace

LoopbackProxy::LoopbackProxy(Private, Side side, Runtime& runtime)
    : side_(side), queue_("com.brel.amberglade.proxy", runtime), lastActive_(queue_.clock().now().count()) {
    if (side_.kind == Side::Kind::server) local_ = TransportAddress{loopbackIPv4, side_.listenerPort};
}

std::shared_ptr<LoopbackProxy> LoopbackProxy::make(std::shared_ptr<PathAgent> agent, Side side, Runtime& runtime) {
    auto proxy = std::make_shared<LoopbackProxy>(Private{}, side, runtime);
    std::weak_ptr<LoopbackProxy> weak = proxy;
    // The socket's queue starts reading at once, on its own thread: the handler goes in with it.
    proxy->socket_ = UdpSocket::make(UdpSocket::Family::ipv4, 0, true, 0, proxy->queue_,
                                     [weak, agent](const Bytes& datagram, const TransportAddress& sender) {
                                         if (const auto self = weak.lock()) self->fromLocal(datagram, sender, *agent);
                                     });
    proxy->port_ = proxy->socket_->port();
    // The socket's handler owns the agent, so the agent gets only a weak pointer back: a strong
    // one would close a cycle.
    agent->setDatagramHandler(whileAlive(weak, &LoopbackProxy::fromAgent));
    return proxy;
}

LoopbackProxy::~LoopbackProxy() = default;

void LoopbackProxy::fromLocal(const Bytes& datagram, const TransportAddress& sender, PathAgent& agent) {
    if (sender.ip != loopbackIPv4) return;
    if (side_.kind == Side::Kind::client) {
        // The last sender wins, so a local client that comes back on a new port gets the traffic
        // from its first datagram on.
        local_ = sender;
    } else if (sender != local_) {
        return;
    }
    lastActive_.store(queue_.clock().now().count(), std::memory_order_relaxed);
    agent.send(datagram);
}

void LoopbackProxy::fromAgent(const Bytes& datagram) {
    queue_.async([weak = weak_from_this(), datagram] {
        const auto self = weak.lock();
        if (!self) return;
        self->lastActive_.store(self->queue_.clock().now().count(), std::memory_order_relaxed);
        // On the client side local_ is empty until something local has sent; until then the
        // agent's datagrams are dropped, though they count as activity.
        if (self->local_) self->socket_->send(datagram, *self->local_);
    });
}

Duration LoopbackProxy::idleTime() {
    return queue_.clock().now() - Duration(lastActive_.load(std::memory_order_relaxed));
}

void LoopbackProxy::close() {
    // Captures the socket, not the proxy, so the close still runs if the proxy is gone by then.
    queue_.async([socket = socket_] { socket->close(); });
}

}  // namespace amberglade::away
