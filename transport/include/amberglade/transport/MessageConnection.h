#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/protocol/MessageFramer.h"
#include "amberglade/transport/TransportError.h"
#include "amberglade/transport/quic/Endpoint.h"
#include "amberglade/transport/quic/Stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace amberglade::transport {

// Protocol messages over one QUIC stream: each message leaves as one frame, received bytes are cut
// into messages, and the sends still in flight are counted so senders can see back-pressure.
// Only `MessageSession` makes these. Everything but the send counts runs on `queue`, the session's.
//
// A peer that stops taking what it is sent cannot make this end hold more for it: while the
// stream's backlog (bytes sent and not yet acknowledged) is at `backlogHighMark` or above, the
// connection reads nothing further from the peer, whose own flow control then holds it back, and
// drops replaceable messages (pongs, pointer positions) instead of queueing them. Reading resumes
// once the backlog is below half the mark. A send the stream refuses at its hard bound
// (quic::QuicError backlogFull) closes the connection with that error.
class MessageConnection : public std::enable_shared_from_this<MessageConnection> {
public:
    static constexpr std::size_t backlogHighMark = 1024 * 1024;

    // Kept for owners written against waiting streams; our QUIC streams never wait.
    struct Waiting {
        TransportError error;
    };
    struct Message {
        amberglade::Message message;
    };
    // Exactly once; no error for an orderly end.
    struct Closed {
        std::optional<TransportError> error;
    };
    struct Ready {};
    using Event = std::variant<Waiting, Message, Closed, Ready>;
    using Handler = std::function<void(const Event&)>;
    using SendCompletion = std::function<void(const std::optional<TransportError>& error)>;

    // Wraps a stream not yet started. `maximumFrameSize` bounds what one frame, and so the framer's
    // buffer, may hold.
    static std::shared_ptr<MessageConnection> make(std::shared_ptr<quic::Stream> stream, SerialQueue& queue,
                                                   std::size_t maximumFrameSize = WireProtocol::maximumPayloadSize +
                                                                                  MessageCodec::headerSize);
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    // Any thread. Installs the handler and starts the stream; on `queue` itself this happens at once.
    void start(Handler handler);
    // Any thread. Sends reach the stream in the order of the calls; the completion runs on `queue`,
    // without an error also for a replaceable message dropped at the backlog's high mark.
    void send(const amberglade::Message& message, SendCompletion completion = {});
    // Any thread. Queues a close with no error, also when called on `queue`.
    void cancel();
    // Any thread. Queues a close that leaves the stream to its connection, which the caller ends
    // after delivering what was already sent; a plain cancel would drop sends not yet in packets.
    void cancelLeavingToConnection();

    // On `queue`. Raises the frame bound to the protocol's own; a frame already begun is kept.
    void liftFrameBound();

    // Any thread.
    std::int64_t pendingSendCount() const;
    // Any thread. The stream's backlog in bytes, the figure the high mark applies to.
    std::size_t pendingSendBytes() const { return stream_->backlogBytes(); }
    quic::Endpoint remoteEndpoint() const { return stream_->remoteEndpoint(); }
    SerialQueue& queue() const { return queue_; }

private:
    MessageConnection(std::shared_ptr<quic::Stream> stream, SerialQueue& queue, std::size_t maximumFrameSize);

    void begin(Handler handler);
    void handleStreamEvent(const quic::Stream::Event& event);
    void receiveNext();
    void receiveWhenBacklogAllows();
    void handleReceived(Bytes data, bool isComplete, const std::optional<quic::QuicError>& error);
    void frame(ByteView data);
    void sendCompleted(const std::optional<quic::QuicError>& error, const SendCompletion& completion);
    void close(std::optional<TransportError> error, bool cancelStream = true);
    void adjustPending(std::int64_t delta);

    SerialQueue& queue_;
    const std::shared_ptr<quic::Stream> stream_;

    mutable std::mutex pendingMutex_;  // guards `pending_` only
    std::int64_t pending_ = 0;

    MessageFramer framer_;
    std::size_t maximumFrameSize_;
    // While the bound is below the protocol's, the bytes the framer holds, so a raised bound can
    // take them over.
    Bytes heldBytes_;
    Handler handler_;
    bool isClosed_ = false;
};

}  // namespace amberglade::transport
