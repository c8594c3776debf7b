// Every datagram in and out: STUN to the checks and transactions, the rest to the owner when its
// sender proved itself. Runs once per datagram, so it stays at one STUN test and one set lookup.
#include "agent/Round.h"

namespace amberglade::connectivity {

void PathAgent::receive(const Bytes& datagram, const TransportAddress& sender, int socket) {
    const Round& round = *round_;
    if (round.relay && round.relaySocket == socket && sender == round.relay->server().address) {
        round.relay->handle(datagram);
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
            case StunMessage::Kind::indication: return;
            case StunMessage::Kind::success:
            case StunMessage::Kind::error: {
                auto& pending = round_->pending;
                const auto entry = pending.find(message->transactionID);
                if (entry == pending.end()) return;
                const auto responseHandler = std::move(entry->second);
                pending.erase(entry);
                responseHandler(*message, datagram, route.peer);
                return;
            }
            }
        }
        // Looked like STUN but is not: it goes on as data, like any other datagram.
    }
    Round& round = *round_;
    if (!round.trusted.contains(route.peer)) return;
    if (round.route == route) round.lastHeard = clock().now();
    if (datagramHandler_) datagramHandler_(datagram);
}

void PathAgent::sendOnRoute(const Bytes& datagram, const Route& route) {
    const Round& round = *round_;
    if (route.kind == PathKind::relayed) {
        if (round.relay) round.relay->send(datagram, route.peer);
        return;
    }
    if (route.socket >= 0 && static_cast<std::size_t>(route.socket) < round.locals.size()) {
        round.locals[static_cast<std::size_t>(route.socket)].socket->send(datagram, route.peer);
    }
}

}  // namespace amberglade::connectivity
