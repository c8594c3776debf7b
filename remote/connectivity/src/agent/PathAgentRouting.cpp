// Every datagram in and out: STUN to the checks and transactions, the rest to the owner when its
// sender proved itself. Runs once per datagram, so it stays at one STUN test and one set lookup.
#include "amberglade/connectivity/PathAgent.h"

namespace amberglade::connectivity {

void PathAgent::receive(const Bytes& datagram, const TransportAddress& sender, int socket) {
    if (relay_ && relaySocket_ == socket && sender == relay_->server().address) {
        relay_->handle(datagram);
        return;
    }
    handle(datagram, Route::direct(socket, sender));
}

void PathAgent::handle(const Bytes& datagram, const Route& route) {
    if (StunMessage::looksLikeStun(datagram)) {
        if (const auto message = StunMessage::parse(datagram)) {
            switch (message->kind) {
                case StunMessage::Kind::request:
                    if (message->method == StunMessage::binding) answerCheck(*message, datagram, route);
                    return;
                case StunMessage::Kind::indication:
                    return;
                case StunMessage::Kind::success:
                case StunMessage::Kind::error: {
                    const auto entry = pending_.find(message->transactionID);
                    if (entry == pending_.end()) return;
                    const auto responseHandler = std::move(entry->second);
                    pending_.erase(entry);
                    responseHandler(*message, datagram, route.peer);
                    return;
                }
            }
        }
        // Looked like STUN but is not: it goes on as data, like any other datagram.
    }
    if (!trusted_.contains(route.peer)) return;
    if (route_ == route) lastHeard_ = clock().now();
    if (datagramHandler_) datagramHandler_(datagram);
}

void PathAgent::sendOnRoute(const Bytes& datagram, const Route& route) {
    if (route.kind == PathKind::relayed) {
        if (relay_) relay_->send(datagram, route.peer);
        return;
    }
    if (route.socket >= 0 && static_cast<std::size_t>(route.socket) < locals_.size()) {
        locals_[static_cast<std::size_t>(route.socket)].socket->send(datagram, route.peer);
    }
}

}  // namespace amberglade::connectivity
