/*
 * Carries one QUIC connection from setup through its handshake and streams to its end. A client
 * comes in through start and connectTo, a server connection through accept, and both build the
 * ngtcp2 and TLS state in createNative. Incoming packets go through receivePacket, then afterRead,
 * which acts on what the callbacks recorded and schedules a flush. Every ending runs through
 * finish, dropNative and leavePort. Where streams exist or a close must be sent, finish comes
 * first, because it needs the streams and port that the other two let go. state_ decides which
 * operations still have an effect.
 */
#include "ConnectionCore.h"

#include "ClientPort.h"
#include "NativeCallbacks.h"
#include "Random.h"
#include "UdpSocket.h"
#include "amberglade/core/WhileAlive.h"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>

namespace amberglade::transport::quic::detail {
namespace {

// Length of the source ids picked here. QUIC's short packet headers do not carry the length of the
// id, so the receiver has to know it beforehand.
constexpr std::size_t connectionIdLength = 16;
// 100 Mbit/s over a 50 ms round trip keeps 625 KB in flight; a stream's window leaves room above
// that, and the connection's lets the video stream run at full rate beside the others.
constexpr std::uint64_t streamWindow = 1024 * 1024;
// Four full stream windows: four streams can each have 1 MiB unread before the connection's limit
// stops them all.
constexpr std::uint64_t connectionWindow = 4 * 1024 * 1024;
// Passed to ngtcp2, which then reports NGTCP2_ERR_HANDSHAKE_TIMEOUT; failWithLibraryError ends
// such a connection without sending a close.
constexpr ngtcp2_duration handshakeTimeout = 10 * NGTCP2_SECONDS;
// The TLS alerts this side raises itself.
constexpr std::uint8_t alertInternalError = 80;
constexpr std::uint8_t alertNoApplicationProtocol = 120;

// `length` must not exceed NGTCP2_MAX_CIDLEN, the size of the array inside ngtcp2_cid.
ngtcp2_cid randomConnectionId(std::size_t length) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    fillRandom(cid.data, length);
    return cid;
}

// Ids are arbitrary bytes and may contain zeros, so the length is passed along instead of relying
// on a terminator.
std::string keyOf(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

Endpoint endpointOf(const udp::endpoint& endpoint) { return Endpoint{endpoint.address(), endpoint.port()}; }

}  // namespace

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr because shared_from_this is used throughout.
std::shared_ptr<ConnectionCore> ConnectionCore::make(Role role, SerialQueue& queue, TransportOptions options,
                                                     std::shared_ptr<const TlsContext> tls, PeerVerifier verifyPeer) {
    return std::shared_ptr<ConnectionCore>(
        new ConnectionCore(role, queue, std::move(options), std::move(tls), std::move(verifyPeer)));
}

ConnectionCore::ConnectionCore(Role role, SerialQueue& queue, TransportOptions options,
                               std::shared_ptr<const TlsContext> tls, PeerVerifier verifyPeer)
    : role_(role),
      queue_(SerialQueue::sharing(queue)),
      options_(std::move(options)),
      tls_(std::move(tls)),
      verifyPeer_(std::move(verifyPeer)) {}

ConnectionCore::~ConnectionCore() { dropNative(); }

// Keeps two copies: destination_ for start to dial, and sharedRemote_ under the mutex for
// remoteEndpoint to read from other threads.
void ConnectionCore::setDestination(Endpoint remote) {
    destination_ = remote;
    std::lock_guard lock(sharedMutex_);
    sharedRemote_ = remote;
}

// With a host name there is no address yet, so remoteEndpoint stays empty until connectTo has a
// resolved one.
void ConnectionCore::setDestination(std::string host, std::uint16_t port) {
    destinationHost_ = std::move(host);
    destinationPort_ = port;
}

std::optional<Endpoint> ConnectionCore::remoteEndpoint() const {
    std::lock_guard lock(sharedMutex_);
    return sharedRemote_;
}

std::optional<Bytes> ConnectionCore::peerCertificate() const {
    std::lock_guard lock(sharedMutex_);
    return sharedPeerCertificate_;
}

// ngtcp2 counts in nanoseconds. Its timestamps must come from the same clock as the queue's
// timers, since armTimer turns ngtcp2 deadlines into delays on that queue.
ngtcp2_tstamp ConnectionCore::now() const { return static_cast<ngtcp2_tstamp>(queue_.clock().now().count()); }

// The path borrows the addresses of local_ and `remote` without copying them, so `remote` must
// outlive the returned value. ngtcp2's address fields are not const, hence the cast.
ngtcp2_path ConnectionCore::pathTo(const udp::endpoint& remote) {
    ngtcp2_path path{};
    path.local.addr = local_.data();
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(remote.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return path;
}

ngtcp2_settings ConnectionCore::makeSettings() const {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.handshake_timeout = handshakeTimeout;
    // A configured size is taken as fixed: path MTU discovery is turned off as well, or ngtcp2
    // would probe for larger packets.
    if (options_.maxUdpPayloadSize) {
        settings.max_tx_udp_payload_size = *options_.maxUdpPayloadSize;
        settings.no_pmtud = 1;
    }
    return settings;
}

// `clientHeader` is given on the server side and null on the client side.
ngtcp2_transport_params ConnectionCore::makeTransportParameters(const ngtcp2_pkt_hd* clientHeader) const {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = options_.maxBidirectionalStreams;
    // The peer may open no unidirectional streams; only bidirectional ones are handled here.
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = streamWindow;
    params.initial_max_stream_data_bidi_remote = streamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = connectionWindow;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.idleTimeout.count());
    if (options_.maxUdpPayloadSize) params.max_udp_payload_size = *options_.maxUdpPayloadSize;
    // The client compares this with the destination id it first sent, so a server has to echo it.
    // After a Retry, createNative replaces it with the id from before the Retry.
    if (clientHeader) params.original_dcid = clientHeader->dcid;
    return params;
}

// On false, conn_ may already exist (the TLS session is created second), so the caller has to run
// dropNative.
bool ConnectionCore::createNative(const ngtcp2_cid& destination, const ngtcp2_cid& source,
                                  const ngtcp2_pkt_hd* clientHeader, const ngtcp2_cid* retriedFrom) {
    const ngtcp2_path path = pathTo(remote_);
    const ngtcp2_callbacks callbacks = nativeCallbacks(role_);
    ngtcp2_settings settings = makeSettings();
    ngtcp2_transport_params params = makeTransportParameters(clientHeader);
    if (clientHeader && retriedFrom) {
        // The peer proved its address: the stack need not hold back what it sends before the
        // handshake, and the peer checks these ids against the Retry it followed.
        settings.token = clientHeader->token;
        // Example: the client first sent to id A, the Retry told it to use B, and this packet
        // arrived for B. Then original_dcid is A and retry_scid is B; with other values the client
        // would abandon the handshake.
        params.original_dcid = *retriedFrom;
        params.retry_scid = clientHeader->dcid;
        params.retry_scid_present = 1;
    }
    const int rv = role_ == Role::client
                       ? ngtcp2_conn_client_new(&conn_, &destination, &source, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                                &settings, &params, nullptr, this)
                       : ngtcp2_conn_server_new(&conn_, &destination, &source, &path, clientHeader->version, &callbacks,
                                                &settings, &params, nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return false;
    }
    // The TLS callbacks find their way back to conn_ through this reference. It is filled in
    // before the session that receives its address, and it is a member so that it lives as long as
    // the session.
    connectionRef_.get_conn = connectionOfReference;
    connectionRef_.user_data = this;
    session_ = tls_->newSession(&connectionRef_);
    if (!session_) return false;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
}

// Registers with the port only after createNative has succeeded, so the failure path has no ids to
// take back.
bool ConnectionCore::accept(std::shared_ptr<PacketPort> port, const ngtcp2_pkt_hd& header, const udp::endpoint& from,
                            const std::optional<ngtcp2_cid>& retriedFrom) {
    port_ = std::move(port);
    local_ = port_->localEndpoint();
    remote_ = from;
    {
        std::lock_guard lock(sharedMutex_);
        sharedRemote_ = endpointOf(from);
    }
    const ngtcp2_cid source = randomConnectionId(connectionIdLength);
    // The ids swap roles: what the client calls its source is the destination of packets sent from
    // here.
    if (!createNative(header.scid, source, &header, retriedFrom ? &*retriedFrom : nullptr)) {
        dropNative();
        port_.reset();
        return false;
    }
    state_ = State::handshaking;
    auto self = shared_from_this();
    // Until the client has seen the id chosen here, it keeps addressing packets to the one it made
    // up, so packets for both must reach this connection.
    for (const ngtcp2_cid* cid : {&header.dcid, &source}) {
        connectionIds_.push_back(keyOf(cid->data, cid->datalen));
        port_->addConnectionId(ByteView(cid->data, cid->datalen), self);
    }
    return true;
}

// Sets the handler and, for a client, begins dialing. A server connection is already running by
// now, so what happened before is caught up on here.
void ConnectionCore::start(Connection::Handler handler) {
    started_ = true;
    // The connection may have ended before the owner started it; the stored event is handed over
    // at once so the end is not lost.
    if (finalEvent_) {
        if (handler) handler(*finalEvent_);
        return;
    }
    handler_ = std::move(handler);
    if (role_ == Role::server) {
        if (isEstablished() && !readyEmitted_) {
            readyEmitted_ = true;
            emit(Connection::Ready{});
            // Taken after Ready has been emitted: if the handler cancels during Ready, dropNative
            // has emptied the list and no stream is announced. Moving it out also protects the
            // loop from a handler that cancels midway.
            auto held = std::move(heldIncoming_);
            for (auto& stream : held) emit(Connection::IncomingStream{std::make_shared<Stream>(stream)});
        }
        return;
    }
    // A client dials once; a further call replaces the handler and does nothing else.
    if (state_ != State::idle) return;
    if (destination_) {
        connectTo(udp::endpoint(destination_->address, destination_->port));
        return;
    }
    state_ = State::resolving;
    // The completion handler holds the resolver and the core, so both survive until the lookup
    // ends.
    auto resolver = std::make_shared<udp::resolver>(queue_.executor());
    resolver->async_resolve(
        destinationHost_, std::to_string(destinationPort_),
        [self = shared_from_this(), resolver](const boost::system::error_code& error,
                                              const udp::resolver::results_type& results) {
            // cancel during the lookup moves the state to finished, and a late result must not
            // open a socket then.
            if (self->state_ != State::resolving) return;
            if (error || results.empty()) {
                self->state_ = State::finished;
                self->finish(QuicError(QuicError::Kind::resolve, "Could not resolve " + self->destinationHost_ + ": " +
                                                                     (error ? error.message() : "no address")));
                return;
            }
            // The first address is the one dialed; the others are not tried if it fails.
            self->connectTo(results.begin()->endpoint());
        });
}

// Opens the socket, creates the native connection and sends the first packet.
void ConnectionCore::connectTo(const udp::endpoint& remote) {
    state_ = State::handshaking;
    auto socket = UdpSocket::make(queue_);
    if (const auto error = socket->bindFor(remote)) {
        state_ = State::finished;
        finish(QuicError(QuicError::Kind::socket, "Could not open a UDP socket: " + error.message()));
        return;
    }
    port_ = std::make_shared<ClientPort>(socket);
    local_ = socket->localEndpoint();
    remote_ = remote;
    {
        std::lock_guard lock(sharedMutex_);
        sharedRemote_ = endpointOf(remote);
    }
    // A client has to invent the first destination id; the server's reply supplies the one used
    // from then on.
    const ngtcp2_cid destination = randomConnectionId(18);
    const ngtcp2_cid source = randomConnectionId(connectionIdLength);
    if (!createNative(destination, source, nullptr)) {
        dropNative();
        leavePort();
        finish(QuicError(QuicError::Kind::protocol, "Could not set up the QUIC connection"));
        return;
    }
    // The socket's callbacks hold the core weakly, so waiting for packets does not keep a released
    // connection alive.
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    socket->startReceiving(
        whileAlive(weak, &ConnectionCore::receivePacket), [weak](const boost::system::error_code& error) {
            auto self = weak.lock();
            // After a local close conn_ is gone while the port may still be answering late
            // packets; a socket error then has nothing left to report.
            if (!self || !self->conn_) return;
            self->finish(QuicError(QuicError::Kind::socket, "The UDP socket failed: " + error.message()));
            self->dropNative();
            self->leavePort();
        });
    // Nothing has been received yet to trigger a write, so the first handshake packet is pushed
    // out here.
    flush();
}

// Returns null before the handshake is done, once the owner has asked for the end, and when ngtcp2
// refuses, for instance because the peer's stream limit is reached.
std::shared_ptr<StreamCore> ConnectionCore::openStream() {
    if (state_ != State::established || !conn_ || cancelRequested_) return nullptr;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return nullptr;
    auto stream = StreamCore::make(id, weak_from_this(), queue_, endpointOf(remote_), options_.streamBacklogLimit);
    streams_[id] = stream;
    return stream;
}

// Ends the connection without waiting for unsent data. Repeated calls do nothing once closing has
// begun.
void ConnectionCore::cancel() {
    auto self = shared_from_this();
    if (state_ == State::closing || state_ == State::finished) return;
    // Set before finish runs, which reports Cancelled instead of an error when it sees this flag.
    cancelRequested_ = true;
    // No packet has been sent in these states, so there is no peer to tell and no native state to
    // drop.
    if (state_ == State::idle || state_ == State::resolving) {
        state_ = State::finished;
        finish(std::nullopt);
        return;
    }
    closeHere(std::nullopt);
}

// Ends each stream's writing and keeps the connection up until flush finds everything delivered,
// or until `limit` passes. Before the handshake is done it is a plain cancel.
void ConnectionCore::cancelAfterDelivery(Duration limit) {
    if (cancelRequested_ || state_ == State::closing || state_ == State::finished) return;
    if (state_ != State::established) {
        cancel();
        return;
    }
    cancelRequested_ = true;
    state_ = State::lingering;
    for (auto& [id, stream] : streams_) {
        stream->finishWriting();
        streamHasData(id);
    }
    lingerTimer_ = queue_.asyncAfter(limit, [self = shared_from_this()] {
        if (self->state_ == State::lingering) self->closeHere(std::nullopt);
    });
    // Needed even without streams: allDelivered is true for an empty map, and the check that then
    // closes the connection sits in flush.
    scheduleFlush();
}

// An owner that chose cancelAfterDelivery may let go right away; the lingering goes on, because
// the flag is already set.
void ConnectionCore::release() {
    if (!cancelRequested_) cancel();
}

void ConnectionCore::receivePacket(const udp::endpoint& from, ByteView packet) {
    // The native connection no longer exists in this state, so the packet is not read, just
    // answered with the saved close.
    if (state_ == State::closing) {
        if (!closePacket_.empty() && port_) port_->send(from, closePacket_);
        return;
    }
    if (!conn_) return;
    auto self = shared_from_this();
    const ngtcp2_path path = pathTo(from);
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now());
    // The peer has closed. Its error is read out of conn_ before dropNative deletes it, and no
    // close is sent back.
    if (rv == NGTCP2_ERR_DRAINING) {
        finish(peerCloseError());
        dropNative();
        leavePort();
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        finish(QuicError(QuicError::Kind::protocol, "The connection was dropped"));
        dropNative();
        leavePort();
        return;
    }
    if (rv != 0) {
        failWithLibraryError(rv);
        return;
    }
    afterRead();
}

// Runs after ngtcp2 has returned, when it may be called again and handlers may close the
// connection. Each recorded list is moved out before it is walked, since those calls can add to it
// or clear it.
void ConnectionCore::afterRead() {
    // Lets the peer open that many further streams; without it the peer would run into the initial
    // limit for good.
    if (streamCreditToGive_ > 0) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, streamCreditToGive_);
        streamCreditToGive_ = 0;
    }
    auto done = std::move(completions_);
    completions_.clear();
    for (auto& completion : done) completion();

    if (handshakeDone_ && state_ == State::handshaking) {
        state_ = State::established;
        // A server connection has no handler until its owner calls start, so the port is told and
        // Ready is left to start. A client has been started already and gets Ready here.
        if (role_ == Role::server) {
            port_->established(shared_from_this());
        } else {
            readyEmitted_ = true;
            emit(Connection::Ready{});
        }
        // The handler or the port may have ended the connection during the call; the same check
        // follows each announced stream.
        if (!conn_) return;
    }
    auto arrived = std::move(arrived_);
    arrived_.clear();
    for (auto& stream : arrived) {
        // The owner has asked for the end and expects no new streams, so those still arriving
        // during the linger are refused.
        if (cancelRequested_) {
            stream->cancel();
        } else if (readyEmitted_ && handler_) {
            emit(Connection::IncomingStream{std::make_shared<Stream>(stream)});
        } else {
            heldIncoming_.push_back(stream);
        }
        if (!conn_) return;
    }
    // Data goes out after the streams were announced, so an owner hears of a stream before its
    // first bytes.
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& stream : touched) stream->deliver();
    scheduleFlush();
}

void ConnectionCore::streamHasData(std::int64_t id) {
    if (!conn_) return;
    // A stream appears at most once in the order, so calling this repeatedly does not earn it
    // extra turns.
    if (std::find(writeOrder_.begin(), writeOrder_.end(), id) == writeOrder_.end()) writeOrder_.push_back(id);
    scheduleFlush();
}

// Received bytes count against both the stream's window and the connection's. Reading 1000 bytes
// therefore raises both limits by 1000, and the flush carries the news to the peer.
void ConnectionCore::streamConsumed(std::int64_t id, std::size_t length) {
    if (!conn_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
    scheduleFlush();
}

void ConnectionCore::streamStoppedReading(std::int64_t id, std::size_t unreadLength) {
    if (!conn_) return;
    ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    // The discarded bytes counted against the connection's window; give that room back.
    if (unreadLength > 0) ngtcp2_conn_extend_max_offset(conn_, unreadLength);
    scheduleFlush();
}

bool ConnectionCore::allDelivered() const {
    return std::none_of(streams_.begin(), streams_.end(),
                        [](const auto& entry) { return entry.second->hasUndelivered(); });
}

// Reads the TLS alert from conn_, so it has to run before dropNative. Timeouts are sorted out
// first, since they say more than an alert would.
QuicError ConnectionCore::libraryError(int error) const {
    switch (error) {
    case NGTCP2_ERR_IDLE_CLOSE:
        return QuicError(QuicError::Kind::idleTimeout, "Nothing was heard from the peer within the idle timeout");
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        return QuicError(QuicError::Kind::handshakeTimeout, "The handshake did not finish in time");
    default: break;
    }
    const std::uint8_t alert = conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0;
    if (alpnRefused_) {
        return QuicError(QuicError::Kind::tls, "The peer did not agree on " + tls_->applicationProtocol(),
                         alertNoApplicationProtocol);
    }
    // An alert of 0 means none was recorded. A crypto error without one is reported as 80, so
    // closeHere still has an alert to send.
    if (error == NGTCP2_ERR_CRYPTO || alert != 0) {
        return QuicError(QuicError::Kind::tls, "The TLS handshake failed", alert != 0 ? alert : alertInternalError);
    }
    return QuicError(QuicError::Kind::protocol, ngtcp2_strerror(error),
                     ngtcp2_err_infer_quic_transport_error_code(error));
}

// Must run while conn_ exists, right after ngtcp2 reported that the peer closed.
QuicError ConnectionCore::peerCloseError() const {
    ngtcp2_connection_close_error close;
    ngtcp2_conn_get_connection_close_error(conn_, &close);
    std::string reason;
    if (close.reason && close.reasonlen > 0)
        reason.assign(reinterpret_cast<const char*>(close.reason), close.reasonlen);
    switch (close.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        return QuicError(QuicError::Kind::closedByPeer, reason.empty() ? "The peer closed the connection" : reason,
                         close.error_code);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
        // QUIC carries TLS alerts as 0x100 plus the alert. Code 0x178 masks to 0x100, and its low
        // byte 0x78 is alert 120, no application protocol.
        if ((close.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
            return QuicError(QuicError::Kind::tls, "The peer refused the TLS handshake", close.error_code & 0xff);
        }
        if (close.error_code == NGTCP2_NO_ERROR) {
            return QuicError(QuicError::Kind::closedByPeer, "The peer closed the connection");
        }
        return QuicError(QuicError::Kind::protocol, reason.empty() ? "The peer reported a QUIC error" : reason,
                         close.error_code);
    default: return QuicError(QuicError::Kind::protocol, "The peer ended the connection", close.error_code);
    }
}

void ConnectionCore::failWithLibraryError(int error) {
    const QuicError failure = libraryError(error);
    if (error == NGTCP2_ERR_IDLE_CLOSE || error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Both end silently: the peer is gone or never answered.
        finish(failure);
        dropNative();
        leavePort();
        return;
    }
    closeHere(failure, error);
}

void ConnectionCore::closeHere(std::optional<QuicError> error, int libraryErrorCode) {
    // The handler called by finish may drop the owner's last reference; this one keeps the object
    // alive to the end.
    auto self = shared_from_this();
    ngtcp2_duration pto = 0;
    const bool canSend =
        conn_ && port_ && (state_ == State::handshaking || state_ == State::established || state_ == State::lingering);
    if (canSend) {
        ngtcp2_connection_close_error close;
        ngtcp2_connection_close_error_default(&close);
        // No error means the owner ended it: an application close with code 0, which a peer
        // running this code reports as closedByPeer.
        if (!error) {
            ngtcp2_connection_close_error_set_application_error(&close, 0, nullptr, 0);
        } else if (error->kind == QuicError::Kind::tls) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, static_cast<std::uint8_t>(error->code),
                                                                        nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&close, libraryErrorCode, nullptr, 0);
        }
        Bytes packet(
            std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), NGTCP2_MAX_UDP_PAYLOAD_SIZE));
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        const auto written = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                                packet.size(), &close, now());
        // If no close could be written, closePacket_ stays empty and the port is left at once
        // below.
        if (written > 0) {
            packet.resize(static_cast<std::size_t>(written));
            port_->send(remote_, packet);
            closePacket_ = std::move(packet);
        }
        // Read now, because dropNative deletes conn_ before the waiting time is computed.
        pto = ngtcp2_conn_get_pto(conn_);
    }
    finish(std::move(error));
    dropNative();
    if (closePacket_.empty() || !port_) {
        leavePort();
        return;
    }
    // The close may be lost: answer the peer's late packets with it for a while.
    state_ = State::closing;
    // Three probe timeouts leave room for the peer to resend and be answered: with a pto of 100 ms
    // the port is kept for 300 ms. The strong reference keeps the core alive that long.
    queue_.asyncAfter(Duration(3 * pto), [self] { self->leavePort(); });
}

void ConnectionCore::finish(std::optional<QuicError> error) {
    // Several paths can reach this for the same connection; the first one decides the event.
    if (finalEvent_) return;
    const std::optional<QuicError> reported = cancelRequested_ ? std::nullopt : std::move(error);
    finalEvent_ =
        reported ? Connection::Event(Connection::Failed{*reported}) : Connection::Event(Connection::Cancelled{});
    // Works on a copy, so a stream's reaction may change streams_ without breaking the loop.
    auto streams = streams_;
    for (auto& [id, stream] : streams) stream->connectionEnded(reported);
    for (auto& stream : heldIncoming_) stream->connectionEnded(reported);
    for (auto& stream : arrived_) stream->connectionEnded(reported);
    // Moved out so that nothing is emitted after the final event, and so that whatever the handler
    // holds is released once it has run.
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (port_) port_->finished(*this);
    if (handler) handler(*finalEvent_);
}

// Can be called again at any point, the destructor included: what was already freed is null or
// empty. It reports nothing, so finish must come first if streams are waiting for an answer.
void ConnectionCore::dropNative() {
    if (timer_) timer_->cancel();
    timer_.reset();
    timerDeadline_ = UINT64_MAX;
    // The weak pointer is empty if the linger timer has already gone.
    if (auto linger = lingerTimer_.lock()) linger->cancel();
    lingerTimer_.reset();
    streams_.clear();
    writeOrder_.clear();
    arrived_.clear();
    heldIncoming_.clear();
    touched_.clear();
    completions_.clear();
    // conn_ was given session_ as its TLS handle, so it is deleted before the session.
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (session_) gnutls_deinit(session_);
    session_ = nullptr;
}

void ConnectionCore::leavePort() {
    state_ = State::finished;
    // Taking the port out first makes a second call return early, and the local copy keeps it
    // alive until ended returns.
    auto port = std::move(port_);
    port_.reset();
    if (!port) return;
    for (const auto& id : connectionIds_) {
        port->removeConnectionId(ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    }
    connectionIds_.clear();
    port->ended(*this);
}

void ConnectionCore::emit(Connection::Event event) {
    if (!handler_) return;
    // Calls a copy: the handler may cancel the connection, and finish would then move handler_
    // away while it is still running.
    auto handler = handler_;
    handler(std::move(event));
}

}  // namespace amberglade::transport::quic::detail
