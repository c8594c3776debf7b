/*
 * Gives owners a handle on a connection core and moves their calls onto its queue. Dialing builds
 * the TLS context and the core and sets the destination; start then passes the event handler on.
 * Start, cancel and release are queued, while openStream must already be on the queue because it
 * returns its result directly.
 */
#include "amberglade/transport/quic/Connection.h"

#include "ConnectionCore.h"
#include "NativeCallbacks.h"

namespace amberglade::transport::quic {
namespace {

std::shared_ptr<detail::ConnectionCore> dialingCore(Connection::DialOptions& options, SerialQueue& queue) {
    // The context is built first because it reads the credentials that are wiped next and the
    // application protocol inside the transport options that are then moved away.
    auto tls = std::make_shared<const detail::TlsContext>(detail::Role::client, options.credentials,
                                                          options.transport.applicationProtocol,
                                                          &detail::verifyPeerCertificate);
    if (options.credentials) wipe(options.credentials->privateKeyPem);
    return detail::ConnectionCore::make(detail::Role::client, queue, std::move(options.transport), std::move(tls),
                                        std::move(options.verifyPeer));
}

}  // namespace

std::shared_ptr<Connection> Connection::dial(const Endpoint& remote, DialOptions options, SerialQueue& queue) {
    auto core = dialingCore(options, queue);
    core->setDestination(remote);
    return std::make_shared<Connection>(std::move(core));
}

std::shared_ptr<Connection> Connection::dial(std::string host, std::uint16_t port, DialOptions options,
                                             SerialQueue& queue) {
    auto core = dialingCore(options, queue);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    // A literal address is passed on as an endpoint; any other text goes to the core as a host
    // name.
    if (!error) {
        core->setDestination(Endpoint{address, port});
    } else {
        core->setDestination(std::move(host), port);
    }
    return std::make_shared<Connection>(std::move(core));
}

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() {
    // The queued work holds its own reference, so the core outlives this handle until release has
    // run on the queue.
    core_->queue().async([core = core_] { core->release(); });
}

void Connection::start(Handler handler) {
    core_->queue().async([core = core_, handler = std::move(handler)]() mutable { core->start(std::move(handler)); });
}

std::shared_ptr<Stream> Connection::openStream() {
    core_->queue().assertCurrent();
    auto stream = core_->openStream();
    // When the core gives no stream the caller gets null and must check for it.
    return stream ? std::make_shared<Stream>(std::move(stream)) : nullptr;
}

void Connection::cancel() {
    core_->queue().async([core = core_] { core->cancel(); });
}

void Connection::cancelAfterDelivery(Duration limit) {
    core_->queue().async([core = core_, limit] { core->cancelAfterDelivery(limit); });
}

std::optional<Endpoint> Connection::remoteEndpoint() const { return core_->remoteEndpoint(); }

std::optional<Bytes> Connection::peerCertificate() const { return core_->peerCertificate(); }

SerialQueue& Connection::queue() const { return core_->queue(); }

}  // namespace amberglade::transport::quic
