/*
 * Carries typed messages over one QUIC stream. After start, a receive loop feeds each chunk to the
 * framer, hands the decoded messages to the handler in order and asks for more once the send
 * backlog allows it. Sends are encoded, counted as pending and passed to the stream, whose answer
 * reaches the sender's completion. Errors, the peer's end of stream and cancellation all meet in
 * close, which runs on the queue and reports Closed at most once. A connection can begin with a
 * small frame bound that liftFrameBound later raises.
 */
#include "amberglade/transport/MessageConnection.h"

#include "amberglade/core/WhileAlive.h"
#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/MessageError.h"

namespace amberglade::transport {
namespace {

// Large reads let a burst of small messages be framed from one buffer.
constexpr std::size_t largestReceive = 262'144;
constexpr std::size_t protocolFrameSize = WireProtocol::maximumPayloadSize + MessageCodec::headerSize;

// Each one is superseded by the next, so dropping it under back-pressure loses nothing lasting.
bool isReplaceable(const amberglade::Message& message) {
    return std::holds_alternative<Pong>(message) || std::holds_alternative<CursorPosition>(message) ||
           std::holds_alternative<MouseMove>(message);
}

std::optional<TransportError> transportError(const std::optional<quic::QuicError>& error) {
    if (!error) return std::nullopt;
    return TransportError(*error);
}

}  // namespace

std::shared_ptr<MessageConnection> MessageConnection::make(std::shared_ptr<quic::Stream> stream, SerialQueue& queue,
                                                           std::size_t maximumFrameSize) {
    return std::shared_ptr<MessageConnection>(new MessageConnection(std::move(stream), queue, maximumFrameSize));
}

MessageConnection::MessageConnection(std::shared_ptr<quic::Stream> stream, SerialQueue& queue,
                                     std::size_t maximumFrameSize)
    : queue_(queue), stream_(std::move(stream)), framer_(maximumFrameSize), maximumFrameSize_(maximumFrameSize) {}

// Already on the queue, the stream is started before this returns; from elsewhere the work hops
// over, and the captured self keeps the connection alive until it has run.
void MessageConnection::start(Handler handler) {
    if (queue_.isCurrent()) {
        begin(std::move(handler));
        return;
    }
    queue_.async(
        [self = shared_from_this(), handler = std::move(handler)]() mutable { self->begin(std::move(handler)); });
}

void MessageConnection::begin(Handler handler) {
    queue_.assertCurrent();
    // A cancel that ran first wins: the handler is dropped here and hears nothing, not even
    // Closed.
    if (isClosed_) return;
    handler_ = std::move(handler);
    stream_->start(whileAlive(weak_from_this(), &MessageConnection::handleStreamEvent));
}

void MessageConnection::handleStreamEvent(const quic::Stream::Event& event) {
    if (std::holds_alternative<quic::Stream::Ready>(event)) {
        if (isClosed_) return;
        if (handler_) handler_(Ready{});
        receiveNext();
    } else if (const auto* failed = std::get_if<quic::Stream::Failed>(&event)) {
        close(TransportError(failed->error));
    } else {
        close(std::nullopt);
    }
}

void MessageConnection::receiveNext() {
    // A minimum of one byte makes the receive answer with whatever has come, so a small message is
    // not held back until a large buffer fills.
    stream_->receive(1, largestReceive, whileAlive(weak_from_this(), &MessageConnection::handleReceived));
}

void MessageConnection::handleReceived(Bytes data, bool isComplete, const std::optional<quic::QuicError>& error) {
    if (isClosed_) return;
    if (!data.empty()) {
        // Data is framed before the error or end is looked at, because the last bytes can come
        // together with either. A handler called from frame may close the connection, hence the
        // second check.
        frame(data);
        if (isClosed_) return;
    }
    if (error) {
        close(TransportError(*error));
    } else if (isComplete) {
        close(std::nullopt);
    } else {
        receiveWhenBacklogAllows();
    }
}

void MessageConnection::receiveWhenBacklogAllows() {
    if (stream_->backlogBytes() < backlogHighMark) {
        receiveNext();
        return;
    }
    // What the peer sends meanwhile waits in its flow-control window, at its cost, not ours.
    stream_->whenBacklogBelow(backlogHighMark / 2, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->isClosed_) self->receiveNext();
    });
}

void MessageConnection::frame(ByteView data) {
    std::vector<amberglade::Message> messages;
    try {
        messages = framer_.append(data);
    } catch (const MessageError& error) {
        close(TransportError(error));
        return;
    }
    // Below the full protocol size, a copy of the framer's unfinished bytes is kept so that
    // liftFrameBound can replay them into a new framer, which starts empty.
    if (maximumFrameSize_ < protocolFrameSize) {
        // What the framer holds is always the tail of what it was given.
        const std::size_t held = framer_.bufferedSize();
        if (held <= data.size()) {
            heldBytes_.assign(data.end() - static_cast<std::ptrdiff_t>(held), data.end());
        } else {
            // The unfinished frame spans several chunks: with 50 bytes held and 30 just given, the
            // last 20 old bytes stay and the 30 new ones follow.
            heldBytes_.erase(heldBytes_.begin(), heldBytes_.end() - static_cast<std::ptrdiff_t>(held - data.size()));
            heldBytes_.insert(heldBytes_.end(), data.begin(), data.end());
        }
    }
    for (auto& message : messages) {
        if (isClosed_) return;
        if (handler_) handler_(Message{std::move(message)});
    }
}

void MessageConnection::liftFrameBound() {
    queue_.assertCurrent();
    if (maximumFrameSize_ >= protocolFrameSize) return;
    Bytes held = std::move(heldBytes_);
    heldBytes_.clear();
    framer_ = MessageFramer(protocolFrameSize);
    // The bound is raised before the replay, so frame no longer keeps a copy. A second call finds
    // the bound already lifted and returns at once.
    maximumFrameSize_ = protocolFrameSize;
    if (!held.empty() && !isClosed_) frame(held);
}

void MessageConnection::send(const amberglade::Message& message, SendCompletion completion) {
    if (isReplaceable(message) && stream_->backlogBytes() >= backlogHighMark) {
        // A dropped message is answered as sent without error, through the queue and not inside
        // this call, and never enters the pending count.
        if (completion) queue_.async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    Bytes frame = MessageCodec::encode(message);
    adjustPending(1);
    stream_->send(std::move(frame), [weak = weak_from_this(),
                                     completion = std::move(completion)](const std::optional<quic::QuicError>& error) {
        if (auto self = weak.lock()) {
            self->sendCompleted(error, completion);
        } else if (completion) {
            // A sender waiting for this answer must get it even when the connection is gone.
            completion(transportError(error));
        }
    });
}

void MessageConnection::sendCompleted(const std::optional<quic::QuicError>& error, const SendCompletion& completion) {
    // The count falls before the completion runs, so a sender that reads it there no longer sees
    // its own message. The completion also comes before any Closed event this failure causes.
    adjustPending(-1);
    const auto failure = transportError(error);
    if (completion) completion(failure);
    if (failure) close(failure);
}

void MessageConnection::cancel() {
    queue_.async([self = shared_from_this()] { self->close(std::nullopt); });
}

void MessageConnection::cancelLeavingToConnection() {
    queue_.async([self = shared_from_this()] { self->close(std::nullopt, false); });
}

void MessageConnection::close(std::optional<TransportError> error, bool cancelStream) {
    queue_.assertCurrent();
    if (isClosed_) return;
    // The flag is set and the handler moved out before anything is reported, so a handler that
    // calls back into the connection cannot cause a second Closed.
    isClosed_ = true;
    heldBytes_ = Bytes();
    if (cancelStream) stream_->cancel();
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(Closed{std::move(error)});
}

std::int64_t MessageConnection::pendingSendCount() const {
    // The count has its own mutex, so it can be read off the queue while completions change it.
    std::lock_guard lock(pendingMutex_);
    return pending_;
}

void MessageConnection::adjustPending(std::int64_t delta) {
    std::lock_guard lock(pendingMutex_);
    pending_ += delta;
}

}  // namespace amberglade::transport
