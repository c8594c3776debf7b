/*
 * Decides which connections get a session and closes those that linger without greeting or
 * pairing. admit turns a connection away or enters it in pending_ under a random token with two
 * deadlines, and from then on events and deadlines find it by that token. Closing a session does
 * not remove its entry; that happens when its Closed event is handled on the server queue. Only an
 * eviction erases the entry straight away, because the newcomer needs the place.
 */
#include "amberglade/session/HostServer.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/session/PairingGate.h"

#include <algorithm>

namespace amberglade::session {

using transport::MessageSession;

namespace {

ErrorMessage pairingFailed() {
    return ErrorMessage{
        ErrorMessage::Code::pairingFailed,
        "Pairing didn't work. Show a new code on this computer with Pair New Device, and scan it again.", std::nullopt};
}

// Greeted while a code showed, and neither paired nor closed since.
bool awaitsPairing(const ViewerSession& session) {
    // A closed session stays in pending_ until its Closed event is handled. The last check keeps
    // it from being closed a second time in between.
    return session.greeted() && !session.isTrusted() && !session.isOver();
}

}  // namespace

void HostServer::PendingSession::cancelDeadlines() const {
    helloDeadline->cancel();
    pairingDeadline->cancel();
}

void HostServer::admit(std::shared_ptr<MessageSession> connection) {
    std::optional<Bytes> keyHash = connection->peerKeyHash();
    std::optional<boost::asio::ip::address> address;
    if (const auto peer = connection->peerEndpoint()) address = peer->address;
    // A connection without a key hash counts as a stranger. Paired devices skip the limit per
    // address, so strangers behind the same address can't keep them out.
    const bool isPaired = keyHash && gate_->isTrusted(*keyHash);
    // Refused without a word: an answer would only cost more for connections nobody asked for.
    if (!isPaired && strangersFrom(address) >= mostStrangersPerAddress) {
        connection->cancel();
        return;
    }
    // makeRoomForPairedDevice closes somebody's connection, so it is asked last: only when the
    // list is full and the newcomer is paired. With a full list a stranger is always turned away.
    if (pending_.size() >= mostPendingSessions && !(isPaired && makeRoomForPairedDevice())) {
        connection->cancel();
        return;
    }

    const Uuid token = Uuid::random();
    const std::weak_ptr<HostServer> weak = weak_from_this();
    // Events are handled after the code that produced them has returned, whichever queue that was.
    auto onEvent = [weak, token](const ViewerSession::Event& event) {
        const auto self = weak.lock();
        if (!self) return;
        // The server is checked again when the block runs, because it may have gone while the
        // event waited in the queue.
        self->queue_.async(whileAlive(weak, &HostServer::sessionEvent, event, token));
    };
    auto session = ViewerSession::make(connection, identity_, gate_, displays_, std::move(onEvent), services_);
    session->setExcludedWindowIDs(excludedWindowIDs_);
    // Both deadlines count from admission, not from the greeting, and act only if their token is
    // still pending.
    auto helloDue = queue_.asyncAfter(helloDeadline, whileAlive(weak, &HostServer::helloOverdue, token));
    auto pairingDue = queue_.asyncAfter(pairingDeadline, whileAlive(weak, &HostServer::pairingOverdue, token));
    pending_.emplace(token, PendingSession{session, std::move(keyHash), address, admissions_++, std::move(helloDue),
                                           std::move(pairingDue)});
    // Started last, so the entry is in place before the first message can produce an event that
    // looks for it.
    connection->start(whileAlive(std::weak_ptr<ViewerSession>(session), &ViewerSession::handle));
}

// Asked each time rather than remembered: a stranger may pair meanwhile, and a device may be forgotten.
bool HostServer::isStranger(const PendingSession& entry) const {
    return !entry.keyHash || !gate_->isTrusted(*entry.keyHash);
}

// Connections whose address is unknown compare equal to each other, so they share one allowance.
std::size_t HostServer::strangersFrom(const std::optional<boost::asio::ip::address>& address) const {
    return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [&](const auto& item) {
        return item.second.address == address && isStranger(item.second);
    }));
}

bool HostServer::makeRoomForPairedDevice() {
    auto oldest = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (!isStranger(it->second)) continue;
        // The admission number decides who is oldest, as the random tokens say nothing about the
        // order of arrival.
        if (oldest == pending_.end() || it->second.admitted < oldest->second.admitted) oldest = it;
    }
    if (oldest == pending_.end()) return false;
    Log::connection().info("Closing a stranger's connection to make room for a paired device");
    // Forgotten at once, so its place is free now rather than once its connection has closed.
    const PendingSession evicted = std::move(oldest->second);
    pending_.erase(oldest);
    evicted.cancelDeadlines();
    evicted.session->close();
    return true;
}

// Does nothing if the Viewer has greeted meanwhile. Otherwise it only closes, and the Closed event
// clears the entry and its other deadline.
void HostServer::helloOverdue(const Uuid& token) {
    const auto found = pending_.find(token);
    if (found == pending_.end() || found->second.session->greeted()) return;
    Log::connection().info("A Viewer sent no greeting in time; closing its connection");
    found->second.session->close();
}

void HostServer::pairingOverdue(const Uuid& token) {
    const auto found = pending_.find(token);
    if (found == pending_.end() || !awaitsPairing(*found->second.session)) return;
    Log::security().info("A Viewer didn't pair in time; closing its connection");
    found->second.session->close(pairingFailed());
}

// Called whenever the code may have gone: after a greeting, after a close and when the invitation
// is set. The loop may close sessions as it goes, because their Closed events are queued and
// pending_ stays unchanged until it ends.
void HostServer::closeStrandedPairings() {
    if (gate_->hasInvitation()) return;
    for (const auto& [token, entry] : pending_) {
        if (!awaitsPairing(*entry.session)) continue;
        Log::security().info("The pairing code is gone; closing a Viewer that waited to pair");
        entry.session->close(pairingFailed());
    }
}

}  // namespace amberglade::session
