#pragma once

#include "PacketPort.h"
#include "StreamCore.h"
#include "TlsContext.h"

#include "amberglade/transport/quic/Connection.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::transport::quic::detail {

// One QUIC connection over ngtcp2 and GnuTLS. Every ngtcp2 and GnuTLS call happens on `queue`;
// the public `Connection` and `Stream` only queue work here. Callbacks from ngtcp2 only record
// what happened; events and completions go out once ngtcp2 has returned.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    static std::shared_ptr<ConnectionCore> make(Role role, SerialQueue& queue, TransportOptions options,
                                                std::shared_ptr<const TlsContext> tls, PeerVerifier verifyPeer);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    SerialQueue& queue() const { return queue_; }

    // Dialing side, before `start`.
    void setDestination(Endpoint remote);
    void setDestination(std::string host, std::uint16_t port);
    // Server side, on the queue: the first Initial packet of a new peer. `retriedFrom`: the
    // destination id of the peer's first Initial, when this one returned a valid Retry token.
    // False when it cannot be served.
    bool accept(std::shared_ptr<PacketPort> port, const ngtcp2_pkt_hd& header, const udp::endpoint& from,
                const std::optional<ngtcp2_cid>& retriedFrom);

    // The owner's operations, on the queue.
    void start(Connection::Handler handler);
    std::shared_ptr<StreamCore> openStream();
    void cancel();
    void cancelAfterDelivery(Duration limit);
    void release();

    // From the socket, on the queue.
    void receivePacket(const udp::endpoint& from, ByteView packet);

    // From streams, on the queue.
    void streamHasData(std::int64_t id);
    void streamConsumed(std::int64_t id, std::size_t length);
    void streamStoppedReading(std::int64_t id, std::size_t unreadLength);

    bool isEstablished() const { return state_ == State::established || state_ == State::lingering; }

    // Any thread.
    std::optional<Endpoint> remoteEndpoint() const;
    std::optional<Bytes> peerCertificate() const;

    // Entry points of the ngtcp2 and GnuTLS callbacks, on the queue inside their calls.
    ngtcp2_conn* nativeConnection() const { return conn_; }
    bool judgePeerCertificate(ByteView leafDer);
    int onHandshakeCompleted();
    int onHandshakeConfirmed();
    int onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int onRemoveConnectionId(const ngtcp2_cid* cid);
    int onStreamOpen(std::int64_t id);
    int onStreamData(std::int64_t id, ByteView data, bool fin);
    int onStreamAcknowledged(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    int onStreamReset(std::int64_t id, std::uint64_t code);
    int onStreamClose(std::int64_t id, std::optional<std::uint64_t> code);

private:
    ConnectionCore(Role role, SerialQueue& queue, TransportOptions options, std::shared_ptr<const TlsContext> tls,
                   PeerVerifier verifyPeer);

    enum class State {
        idle,         // dialing side before it starts
        resolving,    // looking up the host name
        handshaking,  // packets flow, the handshake is not done
        established,
        lingering,  // waiting for the peer to acknowledge before closing
        closing,    // closed here; answering late packets with the close
        finished,
    };

    void connectTo(const udp::endpoint& remote);
    bool createNative(const ngtcp2_cid& destination, const ngtcp2_cid& source, const ngtcp2_pkt_hd* clientHeader,
                      const ngtcp2_cid* retriedFrom = nullptr);
    ngtcp2_settings makeSettings() const;
    ngtcp2_transport_params makeTransportParameters(const ngtcp2_pkt_hd* clientHeader) const;

    void afterRead();
    void scheduleFlush();
    void flush();
    void armTimer();
    void onTimer();
    bool allDelivered() const;

    void failWithLibraryError(int error);
    // Sends the close (no error: cancelled by the owner), reports the end, and lingers to repeat it.
    void closeHere(std::optional<QuicError> error, int libraryErrorCode = 0);
    // Reports the end once: Failed with the error, or Cancelled when the owner asked for the end.
    void finish(std::optional<QuicError> error);
    void dropNative();
    void leavePort();
    QuicError peerCloseError() const;
    QuicError libraryError(int error) const;
    void emit(Connection::Event event);
    ngtcp2_tstamp now() const;
    ngtcp2_path pathTo(const udp::endpoint& remote);

    const Role role_;
    // A handle of its own: the core outlives the owner whose queue it works on while a timer or a
    // close is still in flight.
    mutable SerialQueue queue_;
    const TransportOptions options_;
    const std::shared_ptr<const TlsContext> tls_;
    const PeerVerifier verifyPeer_;

    State state_ = State::idle;
    bool cancelRequested_ = false;
    bool reported_ = false;
    Connection::Handler handler_;
    bool started_ = false;
    bool readyEmitted_ = false;
    std::optional<Connection::Event> finalEvent_;

    std::shared_ptr<PacketPort> port_;
    udp::endpoint local_;
    udp::endpoint remote_;
    std::optional<Endpoint> destination_;
    std::string destinationHost_;
    std::uint16_t destinationPort_ = 0;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref connectionRef_{};
    std::vector<std::string> connectionIds_;

    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
    std::deque<std::int64_t> writeOrder_;
    std::vector<std::shared_ptr<StreamCore>> arrived_;
    std::vector<std::shared_ptr<StreamCore>> heldIncoming_;
    std::vector<std::shared_ptr<StreamCore>> touched_;
    Completions completions_;
    std::size_t streamCreditToGive_ = 0;
    bool handshakeDone_ = false;
    bool alpnRefused_ = false;

    Bytes packetBuffer_;
    bool flushScheduled_ = false;
    std::shared_ptr<WorkItem> timer_;
    ngtcp2_tstamp timerDeadline_ = UINT64_MAX;
    // No stream data leaves before this time; 0 when no burst is waited for.
    ngtcp2_tstamp nextBurstAt_ = 0;
    ngtcp2_tstamp lingerDeadline_ = UINT64_MAX;
    // Weak: its block holds the core, and a runtime that ends before the linger does would otherwise
    // leave the two holding each other.
    std::weak_ptr<WorkItem> lingerTimer_;
    Bytes closePacket_;

    mutable std::mutex sharedMutex_;  // guards the two values below, which other threads read
    std::optional<Endpoint> sharedRemote_;
    std::optional<Bytes> sharedPeerCertificate_;
};

}  // namespace amberglade::transport::quic::detail
