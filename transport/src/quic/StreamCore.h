#pragma once

#include "amberglade/transport/quic/Stream.h"

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace amberglade::transport::quic::detail {

class ConnectionCore;

// Work to run once the connection is out of its QUIC calls.
using Completions = std::vector<std::function<void()>>;

// The state of one stream, touched only on the connection's queue: the messages waiting to be
// written into packets, the bytes written but not yet acknowledged, and the bytes received but
// not yet taken by the owner. Only the backlog count is also touched from other threads.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    static std::shared_ptr<StreamCore> make(std::int64_t id, std::weak_ptr<ConnectionCore> connection,
                                            SerialQueue& queue, Endpoint remote, std::size_t backlogLimit);

    std::int64_t id() const { return id_; }
    SerialQueue& queue() const { return queue_; }
    const Endpoint& remoteEndpoint() const { return remote_; }

    // The owner's operations.
    void start(Stream::Handler handler);
    void send(Bytes message, Stream::SendCompletion completion);
    void receive(std::size_t minimumLength, std::size_t maximumLength, Stream::ReceiveCompletion completion);
    void cancel();
    // The owner's last reference is gone.
    void release();

    // Any thread. Counts `length` more bytes into the backlog unless that would pass its limit.
    bool reserveBacklog(std::size_t length);
    // Any thread.
    std::size_t backlogBytes() const { return backlog_.load(std::memory_order_acquire); }
    QuicError backlogFullError() const;
    void whenBacklogBelow(std::size_t bytes, std::function<void()> action);

    // Writing, for the connection.
    bool hasDataToWrite() const;
    // Fills `vectors` with the bytes waiting to be written; `fin` tells whether they are the last.
    std::size_t gather(ngtcp2_vec* vectors, std::size_t capacity, std::size_t& length, bool& fin) const;
    void wrote(std::size_t length, bool finWritten, Completions& done);
    void acknowledged(std::uint64_t offset);
    void writeStopped(const QuicError& error, Completions& done);
    // No further sends are taken; the stream ends after those already taken.
    void finishWriting();
    // Bytes taken from the owner that the peer has not acknowledged yet.
    bool hasUndelivered() const;

    // Reading, for the connection.
    void dataArrived(ByteView data, bool fin);
    void resetByPeer(std::uint64_t code);
    // Completes the owner's receive if what has arrived allows it.
    void deliver();

    // The stack closed the stream; `errorCode` is set when it ended abruptly.
    void closedByStack(std::optional<std::uint64_t> errorCode, Completions& done);
    // The connection ended; none means it was cancelled here.
    void connectionEnded(const std::optional<QuicError>& error);

private:
    StreamCore(std::int64_t id, std::weak_ptr<ConnectionCore> connection, SerialQueue& queue, Endpoint remote,
               std::size_t backlogLimit);

    struct Outgoing {
        Bytes data;
        std::size_t written = 0;
        Stream::SendCompletion completion;
    };
    struct InFlight {
        Bytes data;
        std::uint64_t endOffset;
    };
    struct PendingReceive {
        std::size_t minimumLength;
        std::size_t maximumLength;
        Stream::ReceiveCompletion completion;
    };

    struct BacklogWatch {
        std::size_t below;
        std::function<void()> action;
    };

    void endWith(Stream::Event event);
    void failUnsent(const QuicError& error, Completions& done);
    void dropInFlight();
    // The bytes left the backlog: acknowledged, refused or dropped.
    void releaseBacklog(std::size_t length);
    Bytes take(std::size_t length);
    std::size_t discardReceived();

    const std::int64_t id_;
    const std::weak_ptr<ConnectionCore> connection_;
    SerialQueue& queue_;
    const Endpoint remote_;
    const std::size_t backlogLimit_;
    // Reserved on any thread by `Stream::send`, released here; every byte held for the peer counts.
    std::atomic<std::size_t> backlog_{0};
    std::optional<BacklogWatch> backlogWatch_;

    Stream::Handler handler_;
    std::optional<Stream::Event> end_;
    bool cancelled_ = false;

    std::deque<Outgoing> unsent_;
    std::deque<InFlight> inFlight_;
    std::uint64_t writtenOffset_ = 0;
    bool finRequested_ = false;
    bool finSent_ = false;
    bool closedByStack_ = false;
    std::optional<QuicError> writeError_;

    std::deque<Bytes> received_;
    std::size_t receivedFront_ = 0;
    std::size_t receivedLength_ = 0;
    bool finReceived_ = false;
    std::optional<QuicError> readError_;
    std::optional<PendingReceive> pendingReceive_;
};

}  // namespace amberglade::transport::quic::detail
