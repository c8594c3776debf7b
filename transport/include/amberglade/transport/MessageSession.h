#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/transport/MessageConnection.h"
#include "amberglade/transport/MessageOutlet.h"
#include "amberglade/transport/TransportError.h"
#include "amberglade/transport/quic/Connection.h"
#include "amberglade/transport/quic/Endpoint.h"
#include "amberglade/transport/quic/Options.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace amberglade::transport {

// How urgent a connection's traffic is. Carried with a session's options for parity with the
// Viewer's platform; the Linux network stack is not told about it.
enum class ServiceClass { bestEffort, interactiveVideo, interactiveVoice, signaling, responsiveData };

// "best", "video", "voice", "signaling" or "responsive", exactly in that case; anything else gives none.
std::optional<ServiceClass> serviceClassNamed(std::string_view name);

// One Viewer's QUIC connection, carrying messages on up to five streams with fixed roles: control
// (opened by the Viewer), video, thumbnails and audio (opened by the host once the Viewer's first
// message arrives) and each end's own files stream. Incoming messages of every stream merge into
// one event flow; the end of the control or video stream ends the session.
//
// Sends (but `fileChunk`), the pending counts, the peer's key hash and the loopback port may be used
// from any thread; everything else runs on `queue`, where every event is delivered.
class MessageSession final : public MessageOutlet, public std::enable_shared_from_this<MessageSession> {
public:
    struct SessionError : std::exception {
        enum class Kind {
            hostKeyMismatch,        // the dialed host presented a key hash that is not pinned
            fileStreamUnavailable,  // a file chunk found no file stream and none could be opened
        };
        explicit SessionError(Kind failure) : kind(failure) {}
        const char* what() const noexcept override;
        Kind kind;
    };

    // A session reports what a single stream does. `Waiting` is kept for owners written against
    // waiting connections; our QUIC connections never wait, a path that cannot be reached ends in
    // a failure instead. `Closed` comes exactly once, without an error for an orderly end. `Ready`
    // comes once: on the Viewer when its control stream exists, on the host at the first message.
    using Waiting = MessageConnection::Waiting;
    using Message = MessageConnection::Message;
    using Closed = MessageConnection::Closed;
    using Ready = MessageConnection::Ready;
    using Event = MessageConnection::Event;
    using Handler = std::function<void(const Event&)>;
    using SendCompletion = MessageConnection::SendCompletion;

    // The host a Viewer dialed.
    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };

    static constexpr ServiceClass defaultServiceClass = ServiceClass::interactiveVideo;
    static constexpr std::size_t proxiedDatagramSize = quic::proxiedDatagramSize;
    // What one frame may take on a host session's streams until its owner trusts the peer: enough
    // for a greeting, a pairing request or a file chunk, so an unknown peer cannot make the host
    // hold more than this per stream.
    static constexpr std::size_t untrustedFrameSize = FileChunk::size + 1024;

    // The host's side: a connection the listener accepted, not yet started. Runs on the
    // connection's queue.
    static std::shared_ptr<MessageSession> make(std::shared_ptr<quic::Connection> connection);
    MessageSession(const MessageSession&) = delete;
    MessageSession& operator=(const MessageSession&) = delete;

    // The Viewer's side: dials a host. `identity` is presented as the client certificate; with
    // `hostKeys` given, a host whose key hash is not among them is refused and the session closes
    // with `hostKeyMismatch`. `throughProxy` keeps datagrams within `proxiedDatagramSize`.
    static std::shared_ptr<MessageSession> dial(const quic::Endpoint& endpoint,
                                                const std::optional<identity::DeviceIdentity>& identity,
                                                std::optional<std::set<Bytes>> hostKeys, ServiceClass serviceClass,
                                                bool throughProxy, SerialQueue& queue);
    // The same for a host name or address given as text.
    static std::shared_ptr<MessageSession> dial(std::string host, std::uint16_t port,
                                                const std::optional<identity::DeviceIdentity>& identity,
                                                std::optional<std::set<Bytes>> hostKeys, ServiceClass serviceClass,
                                                bool throughProxy, SerialQueue& queue);

    // Any thread: queues the start.
    void start(Handler handler);
    // Any thread, except `fileChunk`, which must come from `queue`. The completion runs on `queue`
    // once the message went to its stream; a message whose stream does not exist is dropped and
    // its completion runs at once on the caller's thread, with no error, except for a dropped
    // `fileChunk`, which reports `fileStreamUnavailable` so a transfer never counts it as sent.
    void send(const amberglade::Message& message, SendCompletion completion);
    void send(const amberglade::Message& message) override { send(message, {}); }
    // Any thread: queues a close with no error. Whatever was sent before goes out first (bounded
    // wait), so a closing error message reaches the peer.
    void cancel();
    // On `queue`: the peer is trusted, so its frames may take the protocol's full size.
    void setTrusted();

    // Any thread. Sends in flight on the video stream (primary) or thumbnails stream; 0 without it.
    std::int64_t pendingVideoCount(StreamKind kind) const override;
    std::int64_t pendingAudioCount() const override;
    std::int64_t pendingFileChunkCount() const;
    // Any thread. The bytes this end holds for the peer on all its streams: sent and not yet
    // acknowledged. Each stream keeps its own share bounded (`MessageConnection`).
    std::size_t pendingSendBytes() const;
    // Any thread. The peer certificate's key hash. A host session has it from the start: the
    // listener hands over connections whose handshake is done, so admission can already tell a
    // paired device from a stranger.
    std::optional<Bytes> peerKeyHash() const;
    // Any thread. The peer's address as the socket reports it, once known.
    std::optional<quic::Endpoint> peerEndpoint() const;
    // Any thread. The peer's UDP port when it is on the loopback interface (a Viewer from away
    // arrives through the loopback proxy), otherwise none.
    std::optional<std::uint16_t> loopbackPort() const;

    const std::optional<Endpoint>& endpoint() const { return endpoint_; }
    SerialQueue& queue() const { return queue_; }

private:
    struct Streams {
        std::shared_ptr<MessageConnection> control;
        std::shared_ptr<MessageConnection> video;
        std::shared_ptr<MessageConnection> thumbnails;
        std::shared_ptr<MessageConnection> audio;
        std::shared_ptr<MessageConnection> files;
    };
    struct Rejection;

    MessageSession(std::shared_ptr<quic::Connection> connection, std::optional<Endpoint> endpoint, bool isHost);
    static std::shared_ptr<MessageSession> dial(std::optional<quic::Endpoint> address, Endpoint endpoint,
                                                const std::optional<identity::DeviceIdentity>& identity,
                                                std::optional<std::set<Bytes>> hostKeys, bool throughProxy,
                                                SerialQueue& queue);

    void begin(Handler handler);
    void handleConnectionEvent(const quic::Connection::Event& event);
    void openControlStream();
    void acceptStream(std::shared_ptr<quic::Stream> stream);
    std::shared_ptr<MessageConnection> open(std::shared_ptr<quic::Stream> stream);
    void handleStreamEvent(const MessageConnection::Event& event, const std::shared_ptr<MessageConnection>& stream);
    void adoptControl(const std::shared_ptr<MessageConnection>& stream);
    void sendFileChunk(const amberglade::Message& message, const SendCompletion& completion);
    std::shared_ptr<MessageConnection> streamFor(const amberglade::Message& message) const;
    std::int64_t pendingCount(std::shared_ptr<MessageConnection> Streams::*slot) const;
    void close(std::optional<TransportError> error);
    void emit(const Event& event);

    SerialQueue& queue_;
    const std::optional<Endpoint> endpoint_;
    const std::shared_ptr<quic::Connection> connection_;
    const bool isHost_;

    mutable std::mutex streamsMutex_;  // guards `streams_` only
    Streams streams_;

    Handler handler_;
    bool isReady_ = false;
    bool isClosed_ = false;
    bool isTrusted_ = false;
    std::vector<std::shared_ptr<MessageConnection>> incoming_;
    // Set by the verify step when a pinned host key did not match, so whichever close runs first
    // reports the mismatch rather than the handshake failure it causes.
    std::atomic<bool> hostKeyRejected_{false};
    // Streams closed with the session stay referenced until the connection ends, so what was sent
    // on them is delivered rather than dropped with the last reference.
    std::shared_ptr<std::vector<std::shared_ptr<MessageConnection>>> closingStreams_;
};

}  // namespace amberglade::transport
