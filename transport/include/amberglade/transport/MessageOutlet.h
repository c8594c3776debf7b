#pragma once

#include "amberglade/protocol/Message.h"

#include <cstdint>

namespace amberglade::transport {

// Where a feed's messages leave for the Viewer: a session's send and how backed up its media
// streams are, so a feed can drop what would only queue. `MessageSession` is the real one; tests
// bring recorders. Every operation may be called from any thread; file chunks are not sent here
// (they need the session's queue and a completion, `MessageSession::send`).
class MessageOutlet {
public:
    virtual ~MessageOutlet() = default;

    // Queues the message on the stream its type belongs to; a message whose stream does not exist
    // is dropped.
    virtual void send(const Message& message) = 0;
    // Sends in flight on the video stream (primary) or thumbnails stream; 0 without it.
    virtual std::int64_t pendingVideoCount(StreamKind kind) const = 0;
    // Sends in flight on the audio stream; 0 without it.
    virtual std::int64_t pendingAudioCount() const = 0;
};

}  // namespace amberglade::transport
