#include "amberglade/protocol/MessageFramer.h"

#include "amberglade/protocol/MessageError.h"

#include <algorithm>

namespace amberglade {
namespace {

// A buffer that once held a large frame gives its memory back when it empties.
constexpr std::size_t keptCapacity = 1 << 20;

std::uint32_t announcedLength(const std::uint8_t* header) {
    return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 |
           std::uint32_t{header[3]};
}

// How many messages the whole frames in `pending` can give, so the result is allocated once.
// Lengths are checked when the frames are cut.
std::size_t countMessages(ByteView pending) {
    std::size_t count = 0;
    std::size_t offset = 0;
    while (pending.size() - offset >= MessageCodec::headerSize) {
        const std::uint8_t* header = pending.data() + offset;
        const std::size_t frameSize = MessageCodec::headerSize + announcedLength(header);
        if (pending.size() - offset < frameSize) break;
        offset += frameSize;
        if (messageTypeFromRaw(header[4])) ++count;
    }
    return count;
}

}  // namespace

MessageFramer::MessageFramer(std::size_t maximumFrameSize)
    : maximumPayloadSize_(std::min(WireProtocol::maximumPayloadSize, maximumFrameSize > MessageCodec::headerSize
                                                                         ? maximumFrameSize - MessageCodec::headerSize
                                                                         : 0)) {}

std::vector<Message> MessageFramer::append(ByteView bytes) {
    // With nothing buffered, frames are cut straight from the delivery and only its incomplete
    // tail is kept; otherwise the delivery joins the buffer. Either way the consumed front is
    // dropped once, at the end, so many small frames cost linear time.
    const bool fromDelivery = buffer_.empty();
    if (!fromDelivery) buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const ByteView pending = fromDelivery ? bytes : ByteView(buffer_);
    std::size_t offset = 0;

    const auto keepRest = [&] {
        if (fromDelivery) {
            buffer_.assign(pending.begin() + static_cast<std::ptrdiff_t>(offset), pending.end());
        } else {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        if (buffer_.empty() && buffer_.capacity() > keptCapacity) Bytes().swap(buffer_);
    };

    std::vector<Message> messages;
    messages.reserve(countMessages(pending));
    try {
        while (pending.size() - offset >= MessageCodec::headerSize) {
            const std::uint8_t* header = pending.data() + offset;
            const std::uint32_t length = announcedLength(header);
            if (length > maximumPayloadSize_) throw MessageError::payloadTooLarge(length);
            const std::size_t frameSize = MessageCodec::headerSize + length;
            if (pending.size() - offset < frameSize) break;

            const std::uint8_t type = header[4];
            const ByteView payload = pending.subspan(offset + MessageCodec::headerSize, length);
            offset += frameSize;
            // A type this build does not know is skipped, so newer peers can add messages.
            if (messageTypeFromRaw(type)) messages.push_back(MessageCodec::decode(type, payload));
        }
    } catch (...) {
        keepRest();
        throw;
    }
    keepRest();
    return messages;
}

}  // namespace amberglade
