/*
 * Runs one peer session over a QUIC connection, giving each kind of traffic its own stream. The
 * dialing side opens the control stream when the connection is ready; the host takes the stream
 * that brings the first message as control and then opens video, thumbnails and audio. Each side
 * reports Ready once its streams are in place, after which send picks a stream by message type.
 * Events and state changes run on the connection's queue, while streams_ has a mutex so that sends
 * and counters can read it elsewhere. Close gathers the streams, lets the connection finish
 * delivery and reports Closed last.
 */
#include "amberglade/transport/MessageSession.h"

#include "amberglade/identity/Certificate.h"
#include "amberglade/identity/KeyHash.h"

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <system_error>

namespace amberglade::transport {

using identity::Certificate;
using identity::DeviceIdentity;

namespace {

// Over its whole life a session takes at most this many streams from its peer: control, files and
// room to spare; a peer that opens more is misbehaving.
constexpr std::size_t mostPeerStreams = 6;

// Configurations count as well as frames, so a viewer can recognise its video stream before the
// first picture arrives.
bool isPrimaryVideo(const amberglade::Message& message) {
    if (const auto* configuration = std::get_if<StreamConfiguration>(&message)) {
        return configuration->kind == StreamKind::primary;
    }
    if (const auto* frame = std::get_if<VideoFrame>(&message)) return frame->kind == StreamKind::primary;
    return false;
}

}  // namespace

const char* MessageSession::SessionError::what() const noexcept {
    switch (kind) {
    case Kind::hostKeyMismatch: return "The host presented a key that is not pinned";
    case Kind::fileStreamUnavailable: return "No file stream could be opened";
    }
    return "Message session error";
}

// Lets the TLS verify step, built before the session exists, reach the session once it does.
struct MessageSession::Rejection {
    void fire() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex);
            // The handler is copied under the lock and called after it is released, so it never
            // runs with the mutex held. Before dial has set one, firing does nothing.
            action = handler;
        }
        if (action) action();
    }

    std::mutex mutex;  // guards `handler` only
    std::function<void()> handler;
};

std::shared_ptr<MessageSession> MessageSession::make(std::shared_ptr<quic::Connection> connection) {
    return std::shared_ptr<MessageSession>(new MessageSession(std::move(connection), std::nullopt, true));
}

// The queue is taken from the connection argument, which another initializer moves from. Members
// are initialized in the order the class declares them, so queue_ must stay declared ahead of
// connection_.
MessageSession::MessageSession(std::shared_ptr<quic::Connection> connection, std::optional<Endpoint> endpoint,
                               bool isHost)
    : queue_(connection->queue()),
      endpoint_(std::move(endpoint)),
      connection_(std::move(connection)),
      isHost_(isHost),
      closingStreams_(std::make_shared<std::vector<std::shared_ptr<MessageConnection>>>()) {}

std::shared_ptr<MessageSession> MessageSession::dial(const quic::Endpoint& endpoint,
                                                     const std::optional<DeviceIdentity>& identity,
                                                     std::optional<std::set<Bytes>> hostKeys, ServiceClass,
                                                     bool throughProxy, SerialQueue& queue) {
    // The address is also kept as text, because loopbackPort later works from the endpoint that
    // was dialed.
    return dial(endpoint, Endpoint{endpoint.address.to_string(), endpoint.port}, identity, std::move(hostKeys),
                throughProxy, queue);
}

std::shared_ptr<MessageSession> MessageSession::dial(std::string host, std::uint16_t port,
                                                     const std::optional<DeviceIdentity>& identity,
                                                     std::optional<std::set<Bytes>> hostKeys, ServiceClass,
                                                     bool throughProxy, SerialQueue& queue) {
    return dial(std::nullopt, Endpoint{std::move(host), port}, identity, std::move(hostKeys), throughProxy, queue);
}

std::shared_ptr<MessageSession> MessageSession::dial(std::optional<quic::Endpoint> address, Endpoint endpoint,
                                                     const std::optional<DeviceIdentity>& identity,
                                                     std::optional<std::set<Bytes>> hostKeys, bool throughProxy,
                                                     SerialQueue& queue) {
    auto rejection = std::make_shared<Rejection>();
    quic::Connection::DialOptions options;
    // No set and an empty set differ: without a set no key check is installed, while an empty set
    // matches no hash and so refuses every host.
    if (hostKeys) {
        options.verifyPeer = [rejection, pinned = std::move(*hostKeys)](ByteView leaf) {
            const ByteView chain[] = {leaf};
            const auto hash = identity::KeyHash::ofLeaf(chain);
            if (hash && pinned.count(*hash) > 0) return true;
            // Returning false only fails the handshake; firing tells the session why, so its owner
            // sees a key mismatch and not a general TLS error.
            rejection->fire();
            return false;
        };
    }
    options.transport.maxUdpPayloadSize = throughProxy ? std::optional<std::size_t>(proxiedDatagramSize) : std::nullopt;
    if (identity) {
        options.credentials = quic::TlsCredentials{identity->certificate().pem(), identity->identity().privateKeyPem()};
    }
    // The options are taken by value, so the first try leaves the originals whole for a second
    // one. An error from that second try goes to the caller.
    auto dialWith = [&](quic::Connection::DialOptions chosen) {
        return address ? quic::Connection::dial(*address, std::move(chosen), queue)
                       : quic::Connection::dial(endpoint.host, endpoint.port, std::move(chosen), queue);
    };
    std::shared_ptr<quic::Connection> connection;
    try {
        connection = dialWith(options);
    } catch (const quic::QuicError&) {
        // An identity the TLS stack cannot use: dial without a client certificate.
        options.credentials.reset();
        connection = dialWith(options);
    }
    // The tries worked on copies, so the key text is still in these options and is wiped here.
    if (options.credentials) wipe(options.credentials->privateKeyPem);

    std::shared_ptr<MessageSession> session(new MessageSession(std::move(connection), std::move(endpoint), false));
    std::lock_guard lock(rejection->mutex);
    // The session owns the connection, whose verify step holds this rejection, so a strong
    // reference back to the session would form a cycle.
    rejection->handler = [weak = session->weak_from_this()] {
        auto rejected = weak.lock();
        if (!rejected) return;
        // The flag is set before the close is queued. If the connection's own failure event closes
        // the session first, close still sees the flag and reports the mismatch.
        rejected->hostKeyRejected_ = true;
        rejected->queue_.async(
            [rejected] { rejected->close(TransportError(SessionError(SessionError::Kind::hostKeyMismatch))); });
    };
    return session;
}

void MessageSession::start(Handler handler) {
    queue_.async(
        [self = shared_from_this(), handler = std::move(handler)]() mutable { self->begin(std::move(handler)); });
}

void MessageSession::begin(Handler handler) {
    queue_.assertCurrent();
    if (isClosed_) return;
    handler_ = std::move(handler);
    // The callback shares closingStreams_ itself, not through the session, so streams still being
    // delivered stay alive when the session goes away. The session handles an ending event first,
    // because its close adds streams to the list that is then cleared.
    connection_->start([weak = weak_from_this(), closing = closingStreams_](quic::Connection::Event event) {
        const bool ended = std::holds_alternative<quic::Connection::Failed>(event) ||
                           std::holds_alternative<quic::Connection::Cancelled>(event);
        if (auto self = weak.lock()) self->handleConnectionEvent(event);
        if (ended) closing->clear();
    });
}

void MessageSession::handleConnectionEvent(const quic::Connection::Event& event) {
    if (std::holds_alternative<quic::Connection::Ready>(event)) {
        // The host does nothing on this event; it becomes ready with the first message that
        // reaches it.
        if (!isHost_ && !isReady_) openControlStream();
    } else if (const auto* failed = std::get_if<quic::Connection::Failed>(&event)) {
        close(TransportError(failed->error));
    } else if (std::holds_alternative<quic::Connection::Cancelled>(event)) {
        close(std::nullopt);
    } else if (const auto* incoming = std::get_if<quic::Connection::IncomingStream>(&event)) {
        acceptStream(incoming->stream);
    }
}

void MessageSession::openControlStream() {
    auto stream = connection_->openStream();
    if (!stream) {
        close(TransportError(
            std::system_error(EPROTO, std::generic_category(), "The control stream could not be opened")));
        return;
    }
    auto control = open(std::move(stream));
    {
        std::lock_guard lock(streamsMutex_);
        streams_.control = control;
    }
    // The slot and the flag are set before Ready goes out, so a handler can send on the control
    // stream from inside that event.
    isReady_ = true;
    emit(Ready{});
}

void MessageSession::acceptStream(std::shared_ptr<quic::Stream> stream) {
    // Streams are not removed from incoming_ when they end, only when the session closes, so the
    // limit counts all that were accepted: the seventh is cancelled even if the first six are
    // finished.
    if (isClosed_ || incoming_.size() >= mostPeerStreams) {
        stream->cancel();
        return;
    }
    incoming_.push_back(open(std::move(stream)));
}

std::shared_ptr<MessageConnection> MessageSession::open(std::shared_ptr<quic::Stream> stream) {
    // Until setTrusted is called, a host's streams take only small frames, so an unknown peer
    // cannot make it buffer a full-size message. A dialing side uses the full size from the start.
    const std::size_t frameSize =
        isHost_ && !isTrusted_ ? untrustedFrameSize : WireProtocol::maximumPayloadSize + MessageCodec::headerSize;
    auto connection = MessageConnection::make(std::move(stream), queue_, frameSize);
    // The stream owns this handler, so both references are weak: a strong one to the stream would
    // keep it alive through itself.
    connection->start([weakSession = weak_from_this(), weakStream = std::weak_ptr<MessageConnection>(connection)](
                          const MessageConnection::Event& event) {
        auto session = weakSession.lock();
        auto liveStream = weakStream.lock();
        if (session && liveStream) session->handleStreamEvent(event, liveStream);
    });
    return connection;
}

void MessageSession::handleStreamEvent(const MessageConnection::Event& event,
                                       const std::shared_ptr<MessageConnection>& stream) {
    if (const auto* arrived = std::get_if<MessageConnection::Message>(&event)) {
        if (isClosed_) return;
        // Adopting comes before the message is passed on, so the owner sees Ready first and then
        // the message that caused it.
        if (isHost_ && !isReady_) adoptControl(stream);
        if (!isHost_ && isPrimaryVideo(arrived->message)) {
            // The Viewer learns its video stream from the first primary video outside the control stream.
            std::lock_guard lock(streamsMutex_);
            if (!streams_.video && streams_.control != stream) streams_.video = stream;
        }
        emit(Message{arrived->message});
    } else if (const auto* closed = std::get_if<MessageConnection::Closed>(&event)) {
        // Losing control or video ends the session; thumbnails, audio and files can close without
        // ending it. The answer is worked out under the lock and used after it, since close takes
        // the same lock.
        bool endsSession = false;
        {
            std::lock_guard lock(streamsMutex_);
            endsSession = stream == streams_.control || stream == streams_.video;
        }
        if (endsSession) close(closed->error);
    }
}

void MessageSession::adoptControl(const std::shared_ptr<MessageConnection>& stream) {
    {
        std::lock_guard lock(streamsMutex_);
        streams_.control = stream;
    }
    for (auto slot : {&Streams::video, &Streams::thumbnails, &Streams::audio}) {
        auto opened = connection_->openStream();
        // A stream that cannot be opened leaves its slot empty, and the session goes on without
        // it: messages meant for that slot are dropped by send.
        if (!opened) continue;
        // The stream is opened before the lock is taken, because what it reports goes to
        // handleStreamEvent, which locks the same mutex.
        auto connection = open(std::move(opened));
        std::lock_guard lock(streamsMutex_);
        streams_.*slot = std::move(connection);
    }
    isReady_ = true;
    emit(Ready{});
}

void MessageSession::send(const amberglade::Message& message, SendCompletion completion) {
    if (std::holds_alternative<FileChunk>(message)) {
        // File chunks must be sent from the queue, since the first one may have to open a stream.
        queue_.assertCurrent();
        sendFileChunk(message, completion);
        return;
    }
    auto stream = streamFor(message);
    if (!stream) {
        // A message with no stream to go to, before Ready or after close for example, is dropped
        // and its completion is called at once without an error.
        if (completion) completion(std::nullopt);
        return;
    }
    stream->send(message, std::move(completion));
}

std::shared_ptr<MessageConnection> MessageSession::streamFor(const amberglade::Message& message) const {
    std::lock_guard lock(streamsMutex_);
    if (std::holds_alternative<AudioConfiguration>(message) || std::holds_alternative<AudioFrame>(message)) {
        return streams_.audio;
    }
    std::optional<StreamKind> videoKind;
    if (const auto* configuration = std::get_if<StreamConfiguration>(&message)) videoKind = configuration->kind;
    if (const auto* frame = std::get_if<VideoFrame>(&message)) videoKind = frame->kind;
    // Only the thumbnail kind goes to the thumbnail stream; any other kind shares the video
    // stream.
    if (videoKind) return *videoKind == StreamKind::thumbnail ? streams_.thumbnails : streams_.video;
    return streams_.control;
}

void MessageSession::sendFileChunk(const amberglade::Message& message, const SendCompletion& completion) {
    std::shared_ptr<MessageConnection> files;
    bool hasControl = false;
    {
        std::lock_guard lock(streamsMutex_);
        files = streams_.files;
        hasControl = streams_.control != nullptr;
    }
    // The file stream is opened by the first chunk and reused after that. Requiring a control
    // stream keeps files from opening one before the session is ready. Unlike other messages, a
    // chunk without a stream is answered with an error.
    if (!files && !isClosed_ && hasControl) {
        if (auto stream = connection_->openStream()) {
            files = open(std::move(stream));
            std::lock_guard lock(streamsMutex_);
            streams_.files = files;
        }
    }
    if (!files) {
        if (completion) completion(TransportError(SessionError(SessionError::Kind::fileStreamUnavailable)));
        return;
    }
    files->send(message, completion);
}

void MessageSession::cancel() {
    queue_.async([self = shared_from_this()] { self->close(std::nullopt); });
}

void MessageSession::setTrusted() {
    queue_.assertCurrent();
    if (isTrusted_) return;
    isTrusted_ = true;
    // An adopted control stream is in both lists, but its second lift returns at once. The loop
    // runs over a copy because lifting a bound can deliver messages, and a handler may then close
    // the session and empty incoming_.
    std::vector<std::shared_ptr<MessageConnection>> streams = incoming_;
    {
        std::lock_guard lock(streamsMutex_);
        for (auto slot : {&Streams::control, &Streams::video, &Streams::thumbnails, &Streams::audio, &Streams::files}) {
            if (streams_.*slot) streams.push_back(streams_.*slot);
        }
    }
    for (const auto& stream : streams) stream->liftFrameBound();
}

std::int64_t MessageSession::pendingCount(std::shared_ptr<MessageConnection> Streams::*slot) const {
    // The stream's own counter lock is taken inside this one; nothing takes them the other way round.
    std::lock_guard lock(streamsMutex_);
    const auto& stream = streams_.*slot;
    // An empty slot counts as nothing pending, so callers need not know whether the stream was
    // opened.
    return stream ? stream->pendingSendCount() : 0;
}

std::int64_t MessageSession::pendingVideoCount(StreamKind kind) const {
    return pendingCount(kind == StreamKind::thumbnail ? &Streams::thumbnails : &Streams::video);
}

std::int64_t MessageSession::pendingAudioCount() const { return pendingCount(&Streams::audio); }

std::int64_t MessageSession::pendingFileChunkCount() const { return pendingCount(&Streams::files); }

std::size_t MessageSession::pendingSendBytes() const {
    std::lock_guard lock(streamsMutex_);
    std::size_t total = 0;
    for (auto slot : {&Streams::control, &Streams::video, &Streams::thumbnails, &Streams::audio, &Streams::files}) {
        if (const auto& stream = streams_.*slot) total += stream->pendingSendBytes();
    }
    return total;
}

std::optional<Bytes> MessageSession::peerKeyHash() const {
    const auto der = connection_->peerCertificate();
    // No hash is returned while no peer certificate is stored, or when it cannot be parsed or its
    // key cannot be hashed.
    if (!der) return std::nullopt;
    const auto certificate = Certificate::fromDer(*der);
    if (!certificate) return std::nullopt;
    return identity::KeyHash::of(*certificate);
}

std::optional<quic::Endpoint> MessageSession::peerEndpoint() const { return connection_->remoteEndpoint(); }

std::optional<std::uint16_t> MessageSession::loopbackPort() const {
    std::optional<quic::Endpoint> peer;
    if (endpoint_) {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(endpoint_->host, error);
        if (!error) peer = quic::Endpoint{address, endpoint_->port};
    } else {
        peer = connection_->remoteEndpoint();
    }
    if (peer && peer->isLoopback()) return peer->port;
    return std::nullopt;
}

void MessageSession::close(std::optional<TransportError> error) {
    queue_.assertCurrent();
    if (isClosed_) return;
    isClosed_ = true;
    // A refused key explains whatever error the connection itself reported, so it takes that
    // error's place.
    if (hostKeyRejected_) error = TransportError(SessionError(SessionError::Kind::hostKeyMismatch));

    std::vector<std::shared_ptr<MessageConnection>> streams;
    {
        std::lock_guard lock(streamsMutex_);
        for (auto slot : {&Streams::control, &Streams::video, &Streams::thumbnails, &Streams::audio, &Streams::files}) {
            if (streams_.*slot) streams.push_back(std::move(streams_.*slot));
        }
        streams_ = Streams{};
    }
    streams.insert(streams.end(), incoming_.begin(), incoming_.end());
    incoming_.clear();
    for (const auto& stream : streams) {
        // The streams end here without being cancelled one by one, which leaves their sent data to
        // the connection. They are kept in closingStreams_ until it reports its end. A stream
        // found in both lists closes once, as its second close returns early.
        stream->cancelLeavingToConnection();
        closingStreams_->push_back(stream);
    }
    // The connection finishes every stream after what was already sent, so a closing error
    // message is delivered, waiting a bounded time for the peer's acknowledgement.
    connection_->cancelAfterDelivery();

    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(Closed{std::move(error)});
}

void MessageSession::emit(const Event& event) {
    // Close takes the handler away, so nothing is reported after Closed.
    if (handler_) handler_(event);
}

std::optional<ServiceClass> serviceClassNamed(std::string_view name) {
    // Names must match exactly, including case; anything else gives no class, and the caller
    // chooses what to do.
    if (name == "best") return ServiceClass::bestEffort;
    if (name == "video") return ServiceClass::interactiveVideo;
    if (name == "voice") return ServiceClass::interactiveVoice;
    if (name == "signaling") return ServiceClass::signaling;
    if (name == "responsive") return ServiceClass::responsiveData;
    return std::nullopt;
}

}  // namespace amberglade::transport
