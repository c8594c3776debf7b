#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Endpoint.h"
#include "amberglade/transport/quic/QuicError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace amberglade::transport::quic {

namespace detail {
class StreamCore;
}

// One bidirectional QUIC stream of a `Connection`, opened here or by the peer.
// Every operation may be called from any thread; the work runs on the connection's queue, and every
// event and completion is delivered there. Dropping the last reference cancels the stream.
class Stream {
public:
    struct Ready {};
    struct Failed {
        QuicError error;
    };
    struct Cancelled {};
    // Ready once after `start`; then at most one of Failed (the connection failed) or Cancelled
    // (this stream or its connection was cancelled here). A stream the peer finishes or resets
    // reports that through `receive`, not here.
    using Event = std::variant<Ready, Failed, Cancelled>;
    using Handler = std::function<void(const Event&)>;
    // Called once all bytes of the message are written into packets; the stream keeps the bytes
    // until the peer acknowledges them.
    using SendCompletion = std::function<void(const std::optional<QuicError>& error)>;
    // `isComplete`: the peer finished its side and `data` holds its last bytes.
    using ReceiveCompletion = std::function<void(Bytes data, bool isComplete, const std::optional<QuicError>& error)>;

    // Made by `Connection`; not for callers.
    explicit Stream(std::shared_ptr<detail::StreamCore> core);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void start(Handler handler);
    // Messages leave in the order of the calls. A send after the stream ended completes with an error.
    // A send that would take the backlog past the connection's `streamBacklogLimit` is not taken:
    // it completes with `backlogFull`, possibly before earlier sends complete.
    void send(Bytes message, SendCompletion completion = {});
    // Completes once at least `minimumLength` bytes are there (fewer when the stream ends), with at
    // most `maximumLength` bytes. One receive at a time.
    void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion);
    // Drops the messages not yet written into packets (their completions report `cancelled`),
    // finishes this side after the bytes already written, and stops reading.
    void cancel();

    // Any thread. The backlog: bytes handed to `send` that the peer has not acknowledged yet, also
    // those still on their way to the queue. Refused sends and the bytes of an ended stream leave it.
    std::size_t backlogBytes() const;
    // Any thread. Runs `action` once on the queue as soon as the backlog is below `bytes` (soon, if
    // it already is); replaces an action set before and not yet run. Dropped with the stream.
    void whenBacklogBelow(std::size_t bytes, std::function<void()> action);

    std::int64_t id() const;
    Endpoint remoteEndpoint() const;
    SerialQueue& queue() const;

private:
    std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace amberglade::transport::quic
