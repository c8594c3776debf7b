#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/WireProtocol.h"

#include <cstddef>
#include <vector>

namespace amberglade {

// Cuts whole frames out of one stream's bytes. Used on one queue only; it has no lock.
class MessageFramer {
public:
    // `maximumFrameSize` bounds the bytes one frame (header included) may take, and so what the
    // framer ever buffers between calls. Below the default it lowers the largest accepted payload.
    explicit MessageFramer(std::size_t maximumFrameSize = WireProtocol::maximumPayloadSize + MessageCodec::headerSize);

    // The messages completed by these bytes, in arrival order. Frames of unassigned types are
    // skipped. Throws MessageError for a frame announcing too large a payload (it stays buffered)
    // or a malformed frame of a known type (it is dropped); messages cut earlier in the same call
    // are then lost, as the stream ends anyway.
    std::vector<Message> append(ByteView bytes);

    // Bytes held that do not yet make a whole frame.
    std::size_t bufferedSize() const { return buffer_.size(); }

private:
    std::size_t maximumPayloadSize_;
    Bytes buffer_;
};

}  // namespace amberglade
