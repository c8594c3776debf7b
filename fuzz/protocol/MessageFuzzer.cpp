// Feeds arbitrary bytes through the framer and the decoder. Anything that decodes must encode
// into a frame that decodes to the same message and encodes to the same bytes again.

#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/MessageError.h"
#include "amberglade/protocol/MessageFramer.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace amberglade;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "round trip failed: %s\n", what);
    std::abort();
}

void checkRoundTrip(const Message& message) {
    const Bytes frame = MessageCodec::encode(message);
    MessageFramer framer;
    std::vector<Message> again;
    try {
        again = framer.append(frame);
    } catch (const MessageError& error) {
        fail(error.what());
    }
    if (again.size() != 1 || framer.bufferedSize() != 0) fail("not exactly one frame");
    // NaN is the one value not equal to itself (display frames carry doubles unchecked).
    const bool comparable = message == message;
    if (comparable && again.front() != message) fail("decoded message differs");
    if (MessageCodec::encode(again.front()) != frame) fail("encoded bytes differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is cut into deliveries (0: all at once), so frames
    // split at every place get framed; it also serves as a type byte for the bare decoder.
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    const ByteView stream(data + 1, size - 1);

    MessageFramer framer;
    try {
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            const std::size_t length = std::min(chunk, stream.size() - offset);
            for (const Message& message : framer.append(stream.subspan(offset, length))) checkRoundTrip(message);
        }
    } catch (const MessageError&) {}

    try {
        checkRoundTrip(MessageCodec::decode(data[0], stream));
    } catch (const MessageError&) {}
    return 0;
}
