/*
 * Keeps one stream's send and receive state between its owner and the connection. A sent message
 * waits in the unsent queue, moves to the in-flight queue once wholly written, and gives its
 * backlog back when acknowledged or dropped. Received chunks pile up until a pending receive can
 * be met, which is checked when a receive is made and whenever deliver runs. Methods given a
 * completions list add callbacks to it for the caller to run later, while the owner's operations
 * call back directly. The first end event is kept and answers a later start.
 */
#include "StreamCore.h"

#include "ConnectionCore.h"

#include <algorithm>
#include <string>

namespace amberglade::transport::quic::detail {
namespace {

QuicError cancelledError() { return QuicError(QuicError::Kind::cancelled, "The stream was cancelled"); }

}  // namespace

std::shared_ptr<StreamCore> StreamCore::make(std::int64_t id, std::weak_ptr<ConnectionCore> connection,
                                             SerialQueue& queue, Endpoint remote, std::size_t backlogLimit) {
    return std::shared_ptr<StreamCore>(
        new StreamCore(id, std::move(connection), queue, std::move(remote), backlogLimit));
}

StreamCore::StreamCore(std::int64_t id, std::weak_ptr<ConnectionCore> connection, SerialQueue& queue, Endpoint remote,
                       std::size_t backlogLimit)
    : id_(id),
      connection_(std::move(connection)),
      queue_(queue),
      remote_(std::move(remote)),
      backlogLimit_(backlogLimit) {}

void StreamCore::start(Stream::Handler handler) {
    // A stream that ended before it was started reports that end at once; the handler is not kept
    // and never sees Ready.
    if (end_) {
        if (handler) handler(*end_);
        return;
    }
    handler_ = std::move(handler);
    if (handler_) handler_(Stream::Ready{});
}

void StreamCore::send(Bytes message, Stream::SendCompletion completion) {
    // The most specific reason wins: a failed connection, then a write error, then plain
    // cancellation.
    std::optional<QuicError> refusal;
    if (end_ && std::holds_alternative<Stream::Failed>(*end_)) {
        refusal = std::get<Stream::Failed>(*end_).error;
    } else if (writeError_) {
        refusal = writeError_;
    } else if (finRequested_ || closedByStack_) {
        refusal = cancelledError();
    }
    // The caller reserved these bytes before queuing, so a message that goes no further must
    // return them here. An empty message on a healthy stream completes without error and never
    // enters the queue.
    if (refusal || message.empty()) {
        releaseBacklog(message.size());
        if (completion) completion(refusal);
        return;
    }
    unsent_.push_back(Outgoing{std::move(message), 0, std::move(completion)});
    if (auto connection = connection_.lock()) connection->streamHasData(id_);
}

void StreamCore::receive(std::size_t minimumLength, std::size_t maximumLength, Stream::ReceiveCompletion completion) {
    if (pendingReceive_) {
        if (completion) {
            completion({}, false, QuicError(QuicError::Kind::protocol, "Another receive is still outstanding"));
        }
        return;
    }
    // A minimum of zero becomes one, so a receive on an open stream waits for data instead of
    // completing empty; a maximum of at least one ensures that it can take something.
    pendingReceive_ = PendingReceive{std::max<std::size_t>(minimumLength, 1), std::max<std::size_t>(maximumLength, 1),
                                     std::move(completion)};
    deliver();
}

void StreamCore::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    Completions done;
    // A message already partly in packets is finished, so the peer never sees half of one.
    if (!unsent_.empty() && unsent_.front().written > 0) {
        // Moved out first because failUnsent completes and clears whatever is queued. With 40 of
        // 100 bytes written, this message returns to the queue alone, still counted in the
        // backlog, and its last 60 bytes go out before the end of the stream.
        auto partial = std::move(unsent_.front());
        unsent_.pop_front();
        failUnsent(cancelledError(), done);
        unsent_.push_back(std::move(partial));
    } else {
        failUnsent(cancelledError(), done);
    }
    // This also makes hasDataToWrite true when the queue is empty, so the end of the stream still
    // gets written.
    finRequested_ = true;
    const std::size_t unread = discardReceived();
    // Taken out before any callback runs, so the pending receive can be completed only once.
    auto receive = std::move(pendingReceive_);
    pendingReceive_.reset();
    if (auto connection = connection_.lock()) {
        connection->streamStoppedReading(id_, unread);
        connection->streamHasData(id_);
    }
    for (auto& completion : done) completion();
    if (receive && receive->completion) receive->completion({}, false, cancelledError());
    endWith(Stream::Cancelled{});
}

void StreamCore::release() {
    if (!cancelled_ && !end_) cancel();
}

bool StreamCore::reserveBacklog(std::size_t length) {
    std::size_t held = backlog_.load(std::memory_order_acquire);
    do {
        // Written as a subtraction so the sum cannot overflow; the first test keeps the
        // subtraction from wrapping. With a limit of 100 and 80 held, 20 more are accepted and 21
        // refused. A failed exchange reloads the held count, and the limit is checked again.
        if (length > backlogLimit_ || held > backlogLimit_ - length) return false;
    } while (!backlog_.compare_exchange_weak(held, held + length, std::memory_order_acq_rel));
    return true;
}

QuicError StreamCore::backlogFullError() const {
    return QuicError(QuicError::Kind::backlogFull, "The peer does not take what the stream sends; its backlog is at " +
                                                       std::to_string(backlogLimit_) + " bytes");
}

void StreamCore::whenBacklogBelow(std::size_t bytes, std::function<void()> action) {
    // There is one watch at a time: a new one replaces an earlier one, whose action then never
    // runs.
    backlogWatch_ = BacklogWatch{bytes, std::move(action)};
    // Releasing nothing still checks the watch, so it fires right away if the backlog is already
    // low enough.
    releaseBacklog(0);
}

void StreamCore::releaseBacklog(std::size_t length) {
    // The atomic subtraction returns the count before it, so the length is taken off again to get
    // what is held now.
    const std::size_t held = backlog_.fetch_sub(length, std::memory_order_acq_rel) - length;
    if (!backlogWatch_ || held >= backlogWatch_->below) return;
    // Queued, because this may run inside the stack's own calls.
    queue_.async(std::move(backlogWatch_->action));
    backlogWatch_.reset();
}

bool StreamCore::hasDataToWrite() const {
    if (writeError_ || closedByStack_) return false;
    return !unsent_.empty() || (finRequested_ && !finSent_);
}

std::size_t StreamCore::gather(ngtcp2_vec* vectors, std::size_t capacity, std::size_t& length, bool& fin) const {
    std::size_t count = 0;
    length = 0;
    for (const auto& message : unsent_) {
        if (count == capacity) break;
        vectors[count].base = const_cast<std::uint8_t*>(message.data.data() + message.written);
        vectors[count].len = message.data.size() - message.written;
        length += vectors[count].len;
        ++count;
    }
    // The end may go along only if the vectors reach the last queued message. With three messages
    // and room for two it stays false; with an empty queue it can be true with no vectors at all.
    fin = finRequested_ && !finSent_ && count == unsent_.size();
    return count;
}

void StreamCore::wrote(std::size_t length, bool finWritten, Completions& done) {
    while (length > 0 && !unsent_.empty()) {
        auto& message = unsent_.front();
        // The written length may span messages. With 10 and 20 bytes queued, a length of 15
        // finishes the first, which goes in flight with end offset 10, and leaves the second with
        // 5 written.
        const std::size_t step = std::min(length, message.data.size() - message.written);
        message.written += step;
        writtenOffset_ += step;
        length -= step;
        if (message.written < message.data.size()) break;
        // A send completes once its last byte is in a packet, not when the peer acknowledges it,
        // so its bytes may still count in the backlog afterwards.
        if (message.completion)
            done.push_back([completion = std::move(message.completion)] { completion(std::nullopt); });
        // The stack refers to these bytes until the peer acknowledges them; moving the buffer keeps them in place.
        inFlight_.push_back(InFlight{std::move(message.data), writtenOffset_});
        unsent_.pop_front();
    }
    if (finWritten && unsent_.empty()) finSent_ = true;
}

void StreamCore::acknowledged(std::uint64_t offset) {
    std::size_t length = 0;
    // Buffers are freed whole and in stream order. With end offsets 10 and 30, an acknowledged
    // offset of 25 frees only the first.
    while (!inFlight_.empty() && inFlight_.front().endOffset <= offset) {
        length += inFlight_.front().data.size();
        inFlight_.pop_front();
    }
    if (length > 0) releaseBacklog(length);
}

void StreamCore::writeStopped(const QuicError& error, Completions& done) {
    // The first error is kept and is what later sends are refused with.
    if (!writeError_) writeError_ = error;
    failUnsent(error, done);
}

void StreamCore::finishWriting() { finRequested_ = true; }

bool StreamCore::hasUndelivered() const {
    if (writeError_ || closedByStack_) return false;
    return !unsent_.empty() || !inFlight_.empty() || (finRequested_ && !finSent_);
}

void StreamCore::dataArrived(ByteView data, bool fin) {
    // After cancel, arriving bytes are not stored, but the end of the stream is still noted.
    if (!cancelled_ && !data.empty()) {
        received_.emplace_back(data.begin(), data.end());
        receivedLength_ += data.size();
    }
    if (fin) finReceived_ = true;
}

void StreamCore::resetByPeer(std::uint64_t code) {
    if (readError_) return;
    readError_ = QuicError(QuicError::Kind::streamReset, "The peer reset the stream", code);
}

void StreamCore::deliver() {
    if (readError_ && receivedLength_ > 0) {
        // What arrived before the reset will never be asked for; its room goes back to the peer.
        const std::size_t unread = discardReceived();
        if (auto connection = connection_.lock()) connection->streamConsumed(id_, unread);
    }
    if (!pendingReceive_) return;
    const bool ended = finReceived_ || readError_ || end_;
    // Once nothing more can come, the minimum no longer holds a receive back. With a minimum of
    // 100, 40 bytes arrived and the end received, those 40 are delivered.
    if (receivedLength_ < pendingReceive_->minimumLength && !ended) return;
    const std::size_t length = std::min(receivedLength_, pendingReceive_->maximumLength);
    Bytes data = take(length);
    const bool drained = receivedLength_ == 0;
    const bool complete = drained && finReceived_ && !readError_;
    std::optional<QuicError> error;
    // An error waits until the buffer is empty, so bytes left by a connection's end are handed out
    // first; the last of them can arrive together with the error. If the peer's end of stream was
    // received and no reset came, the receive completes normally instead.
    if (drained && !complete) {
        if (readError_) {
            error = readError_;
        } else if (end_) {
            error = std::holds_alternative<Stream::Failed>(*end_) ? std::get<Stream::Failed>(*end_).error
                                                                  : cancelledError();
        }
    }
    auto completion = std::move(pendingReceive_->completion);
    // Emptied before calling out, so code that comes back into this object finds no receive
    // outstanding.
    pendingReceive_.reset();
    if (length > 0) {
        if (auto connection = connection_.lock()) connection->streamConsumed(id_, length);
    }
    if (completion) completion(std::move(data), complete, error);
}

void StreamCore::closedByStack(std::optional<std::uint64_t> errorCode, Completions& done) {
    closedByStack_ = true;
    dropInFlight();
    // After a local cancel the code is not recorded as a write error, and what is left unsent
    // fails as cancelled.
    if (errorCode && !cancelled_) {
        writeStopped(QuicError(QuicError::Kind::streamReset, "The peer stopped the stream", *errorCode), done);
    } else {
        failUnsent(cancelledError(), done);
    }
}

void StreamCore::connectionEnded(const std::optional<QuicError>& error) {
    const QuicError failure = error ? *error : QuicError(QuicError::Kind::cancelled, "The connection was cancelled");
    Completions done;
    failUnsent(failure, done);
    dropInFlight();
    closedByStack_ = true;
    for (auto& completion : done) completion();
    if (error) {
        endWith(Stream::Failed{*error});
    } else {
        endWith(Stream::Cancelled{});
    }
    // Runs after the end event is stored, since that is what lets a receive still waiting for its
    // minimum complete.
    deliver();
}

void StreamCore::endWith(Stream::Event event) {
    if (end_) return;
    // Stored before the handler runs and set only once, so a later end is ignored and the handler
    // gets at most one. Moving the handler out also releases what it captured.
    end_ = event;
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(event);
}

void StreamCore::failUnsent(const QuicError& error, Completions& done) {
    std::size_t length = 0;
    for (auto& message : unsent_) {
        // Counts whole messages, including any part already written, because the backlog is
        // reserved and released per message.
        length += message.data.size();
        if (message.completion)
            done.push_back([completion = std::move(message.completion), error] { completion(error); });
    }
    unsent_.clear();
    releaseBacklog(length);
}

void StreamCore::dropInFlight() {
    std::size_t length = 0;
    for (const auto& message : inFlight_) length += message.data.size();
    inFlight_.clear();
    releaseBacklog(length);
}

Bytes StreamCore::take(std::size_t length) {
    Bytes result;
    result.reserve(length);
    while (length > 0 && !received_.empty()) {
        auto& front = received_.front();
        // The read position counts only within the front chunk. Taking 7 bytes from two chunks of
        // 5 removes the first, leaves the position at 2 in the second and 3 bytes unread.
        const std::size_t step = std::min(length, front.size() - receivedFront_);
        result.insert(result.end(), front.begin() + static_cast<std::ptrdiff_t>(receivedFront_),
                      front.begin() + static_cast<std::ptrdiff_t>(receivedFront_ + step));
        receivedFront_ += step;
        receivedLength_ -= step;
        length -= step;
        if (receivedFront_ == front.size()) {
            received_.pop_front();
            receivedFront_ = 0;
        }
    }
    return result;
}

std::size_t StreamCore::discardReceived() {
    const std::size_t length = receivedLength_;
    received_.clear();
    receivedFront_ = 0;
    receivedLength_ = 0;
    return length;
}

}  // namespace amberglade::transport::quic::detail
