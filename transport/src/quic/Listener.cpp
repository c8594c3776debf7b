/*
 * Wraps the server side in a handle whose calls become tasks on the serial queue. The constructor
 * builds the TLS context and the demux, and `start` and `cancel` post to that demux. Each task
 * holds the demux by shared pointer, so it stays valid after the listener is gone.
 */
#include "amberglade/transport/quic/Listener.h"

#include "NativeCallbacks.h"
#include "ServerDemux.h"

namespace amberglade::transport::quic {

Listener::Listener(Options options, SerialQueue& queue) : queue_(queue) {
    // Every connection of a listener keeps the proxied payload limit: peers from away reach it
    // through a loopback proxy.
    options.transport.maxUdpPayloadSize = proxiedDatagramSize;
    auto tls = std::make_shared<const detail::TlsContext>(detail::Role::server, options.credentials,
                                                          options.transport.applicationProtocol,
                                                          &detail::verifyPeerCertificate);
    // Must follow the making of the TLS context, which reads the key from these credentials.
    wipe(options.credentials.privateKeyPem);
    demux_ = detail::ServerDemux::make(queue, std::move(options.transport), options.handshakes, std::move(tls),
                                       std::move(options.verifyPeer));
    // Port 0 lets the system choose; the `Ready` event then reports the port really bound.
    port_ = options.port.value_or(0);
}

Listener::~Listener() { cancel(); }

void Listener::start(Handler handler) {
    queue_.async([demux = demux_, port = port_, handler = std::move(handler)]() mutable {
        demux->start(port, std::move(handler));
    });
}

void Listener::cancel() {
    queue_.async([demux = demux_] { demux->stopAccepting(); });
}

}  // namespace amberglade::transport::quic
