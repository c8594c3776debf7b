/*
 * Listens for QUIC connections, turns each into a MessageSession for the handler and advertises
 * the service over Bonjour. The constructor only prepares the listener and keeps a setup failure
 * for begin to report. Start, advertise and cancel run their work on the queue, where the state
 * they share is used. Advertising needs both a service and a port, so it begins with whichever
 * comes last, the listener's Ready event or a call to advertise.
 */
#include "amberglade/transport/MessageListener.h"

#include "discovery/BonjourAdvertiser.h"

#include "amberglade/core/WhileAlive.h"
#include "amberglade/identity/Certificate.h"
#include "amberglade/identity/KeyHash.h"

namespace amberglade::transport {

using identity::Certificate;
using identity::DeviceIdentity;

namespace {

// Trust is decided after the greeting; the handshake only needs a key to hash.
bool hasReadableKey(ByteView leafCertificate) {
    // A certificate that does not parse, or whose key gives no hash, makes this false, and the
    // peer is then turned down during the handshake.
    const auto certificate = Certificate::fromDer(leafCertificate);
    return certificate && identity::KeyHash::of(*certificate).has_value();
}

}  // namespace

std::shared_ptr<MessageListener> MessageListener::make(std::optional<std::uint16_t> port,
                                                       const DeviceIdentity& identity, std::optional<Service> service,
                                                       ServiceClass serviceClass, SerialQueue& queue) {
    return std::shared_ptr<MessageListener>(
        new MessageListener(port, identity, std::move(service), serviceClass, queue));
}

MessageListener::MessageListener(std::optional<std::uint16_t> port, const DeviceIdentity& identity,
                                 std::optional<Service> service, ServiceClass, SerialQueue& queue)
    : queue_(queue), service_(std::move(service)) {
    quic::Listener::Options options;
    options.port = port;
    options.verifyPeer = hasReadableKey;
    try {
        // Both the TLS setup and the listener can throw, and either error is kept, not thrown on:
        // make still returns an object, and its owner learns of the failure through the handler
        // after start.
        options.credentials = quic::TlsCredentials{identity.certificate().pem(), identity.identity().privateKeyPem()};
        listener_ = std::make_unique<quic::Listener>(std::move(options), queue_);
    } catch (const quic::QuicError& error) {
        // Without an identity every handshake would fail; better to fail visibly at once.
        setupFailure_ = TransportError(error);
    }
    // Whatever copy of the key stayed here (all of it when the listener was never made) is wiped;
    // a moved-from string is valid to wipe.
    wipe(options.credentials.privateKeyPem);  // NOLINT(bugprone-use-after-move)
}

// Defined here, where the advertiser's type is complete, as destroying what a unique_ptr owns
// requires.
MessageListener::~MessageListener() = default;

void MessageListener::onQueue(std::function<void()> work) {
    // On the queue the work runs before this returns, so its effects are visible to the caller's
    // next line; from elsewhere it runs later, in the order it was queued.
    if (queue_.isCurrent()) {
        work();
    } else {
        queue_.async(std::move(work));
    }
}

void MessageListener::start(Handler handler) {
    onQueue([self = shared_from_this(), handler = std::move(handler)]() mutable { self->begin(std::move(handler)); });
}

void MessageListener::begin(Handler handler) {
    if (isCancelled_) return;
    handler_ = std::move(handler);
    // After a failed setup listener_ is null, so this return must come before the listener is
    // started.
    if (setupFailure_) {
        handler_(Failed{*setupFailure_});
        return;
    }
    listener_->start(whileAlive(weak_from_this(), &MessageListener::handleListenerEvent));
}

void MessageListener::handleListenerEvent(const quic::Listener::Event& event) {
    if (isCancelled_ || !handler_) return;
    if (const auto* ready = std::get_if<quic::Listener::Ready>(&event)) {
        // The port is stored before Ready is reported, so a handler that calls advertise from
        // inside that event already finds one.
        port_ = ready->port;
        handler_(Ready{ready->port});
        startAdvertising();
    } else if (const auto* failed = std::get_if<quic::Listener::Failed>(&event)) {
        handler_(Failed{TransportError(failed->error)});
    } else if (const auto* incoming = std::get_if<quic::Listener::NewConnection>(&event)) {
        handler_(Session{MessageSession::make(incoming->connection)});
    }
}

void MessageListener::advertise(Service service) {
    onQueue([self = shared_from_this(), service = std::move(service)]() mutable {
        if (self->isCancelled_) return;
        // The new service replaces the old one even when no port is known yet; the Ready event
        // then picks it up.
        self->service_ = std::move(service);
        self->startAdvertising();
    });
}

void MessageListener::startAdvertising() {
    // The port is part of the registration, so nothing is advertised before the listener holds one.
    if (!service_ || !port_) return;
    discovery::BonjourAdvertiser::Registration registration{service_->name, service_->type, service_->txtRecord,
                                                            *port_};
    // A running advertiser is updated in place, so there is one advertiser per listener however
    // often advertise is called.
    if (advertiser_) {
        advertiser_->update(std::move(registration));
        return;
    }
    advertiser_ = std::make_unique<discovery::BonjourAdvertiser>(std::move(registration), queue_,
                                                                 [weak = weak_from_this()](const std::string& name) {
                                                                     auto self = weak.lock();
                                                                     if (self && !self->isCancelled_ && self->handler_)
                                                                         self->handler_(Advertised{name});
                                                                 });
}

void MessageListener::cancel() {
    onQueue([self = shared_from_this()] {
        if (self->isCancelled_) return;
        self->isCancelled_ = true;
        // There is no listener to cancel when setup failed. Dropping the advertiser and the
        // handler means that the owner gets no closing event, and a later start or advertise does
        // nothing.
        if (self->listener_) self->listener_->cancel();
        self->advertiser_.reset();
        self->handler_ = nullptr;
    });
}

}  // namespace amberglade::transport
