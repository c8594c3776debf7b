/*
 * Listens for Viewers, keeps one current session beside those still pending, and reports what
 * happens through the event handler. An arriving connection goes to admit, waits in pending_ under
 * a token, becomes current in promote once greeted, and leaves through endCurrent. The end of a
 * session can leave a lock, a curtain lift or an unmute to run later, and a new connection may
 * cancel or replace them. This state belongs to queue_: outside calls are posted there with
 * onQueue, and sessions post their events there too, while stop expects to be on it already.
 */
#include "amberglade/session/HostServer.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/Overloaded.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/session/PairingGate.h"

#include <string>

namespace amberglade::session {

using desktop::LockError;
using identity::DeviceIdentity;
using identity::TrustStore;
using transport::MessageListener;
using transport::MessageSession;
using transport::TransportError;

namespace {

std::string listenFailure(const std::string& description) { return "Couldn't listen for connections: " + description; }

}  // namespace

// The server has to be owned by a shared_ptr from the start, because onQueue calls
// shared_from_this, which throws on an object without such an owner.
std::shared_ptr<HostServer> HostServer::make(HelloAck identity, DeviceIdentity tlsIdentity,
                                             std::shared_ptr<TrustStore> trust, Handler onEvent, Runtime& runtime,
                                             SessionServices services) {
    return std::shared_ptr<HostServer>(new HostServer(std::move(identity), std::move(tlsIdentity), std::move(trust),
                                                      std::move(onEvent), runtime, std::move(services)));
}

// Members are initialised in the order of their declaration, so tlsIdentity_ must stay declared
// before gate_, which takes its key hash. By then the parameter of nearly the same name has been
// moved from.
HostServer::HostServer(HelloAck identity, DeviceIdentity tlsIdentity, std::shared_ptr<TrustStore> trust,
                       Handler onEvent, Runtime& runtime, SessionServices services)
    : queue_("com.brel.amberglade.host.server", runtime),
      identity_(std::move(identity)),
      tlsIdentity_(std::move(tlsIdentity)),
      onEvent_(std::move(onEvent)),
      services_(std::move(services)),
      gate_(std::make_shared<PairingGate>(std::move(trust), tlsIdentity_.publicKeyHash())) {
    // The gate runs only on the server queue, so its hooks may report straight away.
    gate_->onPaired = [onEvent = onEvent_](const TrustStore::Peer& peer) { onEvent(Paired{peer}); };
    // The hook holds a copy of the handler rather than the server. The server owns the gate, so a
    // strong reference back would keep both alive for good.
    gate_->onCodeWithdrawn = [onEvent = onEvent_] { onEvent(PairingWithdrawn{}); };
}

HostServer::~HostServer() = default;

// Returns before the body has run, even when called on the queue itself. The strong reference
// keeps the server alive until then, so the body may use it without a check.
void HostServer::onQueue(std::function<void(HostServer&)> body) {
    queue_.async([self = shared_from_this(), body = std::move(body)] { body(*self); });
}

// Calls the handler directly, within the current block, so callers settle their own state first:
// endCurrent, for one, clears session_ before it reports the disconnect. Without a handler the
// event is dropped.
void HostServer::emit(const Event& event) const {
    if (onEvent_) onEvent_(event);
}

// ---- Listening --------------------------------------------------------------------------------

void HostServer::start(std::vector<DisplayInfo> displays) {
    onQueue([displays = std::move(displays)](HostServer& server) {
        // Stored before listening, because service() puts the number of displays into the
        // advertisement.
        server.displays_ = displays;
        server.listen(WireProtocol::defaultPort);
    });
}

// Built anew on each call, so the display count is the current one. setDisplays calls it again
// when that number changes.
MessageListener::Service HostServer::service() const {
    return MessageListener::Service{
        std::nullopt,
        std::string(WireProtocol::serviceType),
        {
            {std::string(WireProtocol::ServiceKey::hostID), identity_.hostID.string()},
            {std::string(WireProtocol::ServiceKey::protocolVersion), std::to_string(WireProtocol::version)},
            {std::string(WireProtocol::ServiceKey::displayCount), std::to_string(displays_.size())},
        },
    };
}

// An empty port means that no particular one is wanted; the Ready event tells which it became. A
// failure thrown here is reported and not retried, while a later one arrives in listenerEvent.
void HostServer::listen(std::optional<std::uint16_t> port) {
    std::shared_ptr<MessageListener> listener;
    try {
        listener = MessageListener::make(port, tlsIdentity_, service(), MessageSession::defaultServiceClass, queue_);
    } catch (const std::exception& error) {
        emit(Failed{listenFailure(error.what())});
        return;
    }
    listener_ = listener;
    // The requested port travels with the handler, so a failure can be told apart as that of the
    // first try or of the fallback. listener_ is already set, because the handler cancels through
    // it.
    listener->start(whileAlive(weak_from_this(), &HostServer::listenerEvent, port));
}

void HostServer::listenerEvent(std::optional<std::uint16_t> requestedPort, const MessageListener::Event& event) {
    std::visit(Overloaded{
                   [&](const MessageListener::Ready& ready) {
                       Log::connection().info("Listening on port {}", ready.port);
                       emit(Listening{ready.port});
                   },
                   [&](const MessageListener::Waiting& waiting) {
                       Log::discovery().error("Listener waiting: {}", waiting.error.description());
                       if (isLocalNetworkDenied(waiting.error)) emit(LocalNetworkDenied{});
                   },
                   [&](const MessageListener::Failed& failed) {
                       if (isLocalNetworkDenied(failed.error)) emit(LocalNetworkDenied{});
                       if (listener_) listener_->cancel();
                       listener_.reset();
                       // The first try asks for the default port. If that fails, listen runs once
                       // more without a port, and a failure of that second listener lands here
                       // with requestedPort empty and is final, so the retry can't loop.
                       if (!requestedPort) {
                           emit(Failed{listenFailure(failed.error.description())});
                           return;
                       }
                       Log::connection().error("Port {} unavailable: {}", *requestedPort, failed.error.description());
                       listen(std::nullopt);
                   },
                   [&](const MessageListener::Advertised& advertised) {
                       Log::discovery().info("Advertising as {}", advertised.name);
                       emit(Advertised{advertised.name});
                   },
                   [&](const MessageListener::Session& arrived) { admit(arrived.session); },
               },
               event);
}

// Linux has no per-application local-network policy, so no listener error means the system denied it.
bool HostServer::isLocalNetworkDenied(const TransportError&) { return false; }

// Clears everything at once instead of waiting for the sessions to report their end. Their Closed
// events are handled in later blocks, where the token no longer matches, so stopping emits no
// ViewerDisconnected and schedules no lock.
void HostServer::stop() {
    queue_.assertCurrent();
    if (pendingLock_) pendingLock_->work->cancel();
    pendingLock_.reset();
    for (auto* slot : {&pendingCurtainLift_, &pendingUnmute_}) {
        if (*slot) (*slot)->cancel();
        slot->reset();
    }
    if (session_) session_->close();
    session_.reset();
    sessionToken_.reset();
    for (auto& [token, entry] : pending_) {
        entry.cancelDeadlines();
        entry.session->close();
    }
    pending_.clear();
    if (listener_) listener_->cancel();
    listener_.reset();
}

// ---- Sessions ---------------------------------------------------------------------------------

void HostServer::sessionEvent(const ViewerSession::Event& event, const Uuid& token) {
    // Events are matched by token, since a session that has been replaced can still have some
    // queued. Those must not be reported as if they came from the current Viewer.
    const bool isCurrent = sessionToken_ && *sessionToken_ == token;
    std::visit(Overloaded{
                   [&](const ViewerSession::Greeted& greeted) {
                       promote(token, greeted.deviceName);
                       // The code may have been used for this very device.
                       closeStrandedPairings();
                   },
                   [&](const ViewerSession::Streaming& streaming) {
                       if (isCurrent) emit(Streaming{streaming.status});
                   },
                   [&](const ViewerSession::Clipboard& clipboard) {
                       if (isCurrent) emit(Clipboard{clipboard.content});
                   },
                   [&](const ViewerSession::Privacy& privacy) {
                       if (!isCurrent) return;
                       // The Viewer's own choice overrides a lift still waiting from the takeover
                       // or from an earlier session. Left in place, that lift would later turn off
                       // a curtain the Viewer had just asked for.
                       if (pendingCurtainLift_) pendingCurtainLift_->cancel();
                       pendingCurtainLift_.reset();
                       emit(Privacy{privacy.enabled});
                   },
                   [&](const ViewerSession::MuteMac& mute) {
                       if (!isCurrent) return;
                       // Same rule as for the curtain: a waiting unmute would otherwise undo the
                       // choice made here.
                       if (pendingUnmute_) pendingUnmute_->cancel();
                       pendingUnmute_.reset();
                       emit(MuteMac{mute.enabled});
                   },
                   [&](const ViewerSession::FilesReceived& received) {
                       if (isCurrent) emit(FilesReceived{received.files});
                   },
                   [&](const ViewerSession::Closed& closed) {
                       if (isCurrent) {
                           endCurrent(closed.lockAfter, closed.curtainFor, closed.muteFor);
                           return;
                       }
                       // A session that never became current, or was replaced, leaves no trace.
                       if (const auto found = pending_.find(token); found != pending_.end()) {
                           found->second.cancelDeadlines();
                           pending_.erase(found);
                       }
                       // Its wrong proof may have been the one that withdrew the code.
                       closeStrandedPairings();
                   },
                   [&](const ViewerSession::Paused&) {
                       if (isCurrent) emit(Paused{});
                   },
               },
               event);
}

// Makes a pending session the current one. An unknown token is ignored, as its entry may have been
// evicted or cleared meanwhile. The session is copied out first because erasing destroys the
// entry, and the deadlines go with it so they can't close a session in use.
void HostServer::promote(const Uuid& token, const std::string& deviceName) {
    const auto found = pending_.find(token);
    if (found == pending_.end()) return;
    const std::shared_ptr<ViewerSession> next = found->second.session;
    found->second.cancelDeadlines();
    pending_.erase(found);

    // The device may have been removed while its greeting was on its way here.
    const auto& keyHash = next->peerKeyHash();
    if (!keyHash || !gate_->isTrusted(*keyHash)) {
        Log::security().info("Refused a device that was removed while it connected");
        next->close(ErrorMessage{
            ErrorMessage::Code::notPaired,
            "This device was removed from this computer's trusted devices. Pair it again to connect.", std::nullopt});
        return;
    }

    if (pendingLock_) {
        // Any device that connects stops the lock, but only the one that asked for it takes the
        // wish along.
        pendingLock_->work->cancel();
        // A device that comes back before its lock fired keeps its wish to be locked when done.
        if (pendingLock_->keyHash == keyHash) next->setLocksWhenDone(true);
        pendingLock_.reset();
    }
    if (session_) {
        // The same device can reconnect while its old session still counts as current, for
        // instance before the old connection is noticed as gone. Its wish to be locked moves over
        // here, since the old session's end will no longer schedule anything.
        if (session_->locksWhenDone() && session_->peerKeyHash() == keyHash) next->setLocksWhenDone(true);
        session_->close(
            ErrorMessage{ErrorMessage::Code::replaced, "Another device connected to this computer.", std::nullopt});
    }
    // From here on the old session's token no longer matches. Its Closed event therefore can't end
    // the new session or report a disconnect.
    session_ = next;
    sessionToken_ = token;
    emit(ViewerConnected{deviceName, next->connection()->loopbackPort()});
    // A curtain or mute left by the session before stays on for the grace period, so a takeover
    // doesn't show the screen briefly. If the new Viewer asks for it again in that time,
    // sessionEvent cancels the change; otherwise it is lifted.
    schedule(Slot::curtainLift, takeoverGrace);
    schedule(Slot::unmute, takeoverGrace);
}

// Must be called only while session_ is set, which the token check in sessionEvent ensures. A
// missing duration schedules nothing, whereas zero means as soon as the current block is over.
void HostServer::endCurrent(std::optional<Duration> lockAfter, std::optional<Duration> curtainFor,
                            std::optional<Duration> muteFor) {
    // Taken before the session is let go, because the lock has to remember which device asked for
    // it.
    const std::optional<Bytes> keyHash = session_->peerKeyHash();
    session_.reset();
    sessionToken_.reset();
    emit(ViewerDisconnected{});
    if (lockAfter) scheduleLock(keyHash, *lockAfter);
    if (curtainFor) schedule(Slot::curtainLift, *curtainFor);
    if (muteFor) schedule(Slot::unmute, *muteFor);
}

// ---- Delayed actions --------------------------------------------------------------------------

std::shared_ptr<WorkItem> HostServer::runAfter(Duration delay, std::function<void()> block) {
    // Actions due at once still run after the current block, in the order they were scheduled.
    if (delay <= Duration::zero()) {
        // With all three delays at zero, endCurrent gets the lock, the curtain lift and the unmute
        // in that order, each in its own block. The item can be cancelled like a timed one until
        // it runs.
        auto item = std::make_shared<WorkItem>(std::move(block));
        queue_.async(item);
        return item;
    }
    return queue_.asyncAfter(delay, std::move(block));
}

// Each slot holds at most one waiting action, and a newer one replaces it. After a takeover
// followed by a quick disconnect, only the delay given last counts.
void HostServer::schedule(Slot slot, Duration after) {
    auto& item = slot == Slot::curtainLift ? pendingCurtainLift_ : pendingUnmute_;
    if (item) item->cancel();
    // The server keeps this item, so the block refers back weakly; a strong reference would tie
    // the two together until it ran.
    item = runAfter(after, [weak = weak_from_this(), slot] {
        const auto self = weak.lock();
        if (!self) return;
        if (slot == Slot::curtainLift) {
            self->pendingCurtainLift_.reset();
            self->emit(Privacy{false});
        } else {
            self->pendingUnmute_.reset();
            self->emit(MuteMac{false});
        }
    });
}

void HostServer::scheduleLock(std::optional<Bytes> keyHash, Duration after) {
    if (pendingLock_) pendingLock_->work->cancel();
    // runAfter never runs the block before it returns, even with no delay. lockMac therefore can't
    // clear pendingLock_ before the next line has filled it.
    auto work = runAfter(after, whileAlive(weak_from_this(), &HostServer::lockMac));
    pendingLock_ = PendingLock{std::move(keyHash), std::move(work)};
}

// Clears the entry first, as the lock can no longer be called off and a device connecting now must
// not find it. The blocking thread gets only the screen lock, not the server, whose state belongs
// to the queue.
void HostServer::lockMac() {
    pendingLock_.reset();
    if (!services_.mayPostEvents()) {
        Log::security().error("Couldn't lock this computer: Amberglade Host can't post input events through XTest");
        return;
    }
    Log::security().info("Locking this computer, as the Viewer asked when it was done");
    // Locking waits for logind, which may take seconds: on a blocking thread, never on a queue's.
    queue_.runtime().runBlocking([lock = services_.screenLock] {
        // A failed lock is logged and goes no further, as nobody waits for the result.
        try {
            lock->lock();
        } catch (const std::exception& error) {
            Log::security().error("Couldn't lock this computer: {}", error.what());
        }
    });
}

}  // namespace amberglade::session
