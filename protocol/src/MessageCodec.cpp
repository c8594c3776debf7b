/*
 * Converts messages to frames and payloads back to messages. Encoding visits the held alternative
 * and runs its write function twice, first to count bytes and then to fill the frame. Decoding
 * uses the type byte as an index into a table of functions built at compile time from the
 * alternatives of Message.
 */
#include "amberglade/protocol/MessageCodec.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "PayloadDecoding.h"
#include "PayloadEncoding.h"
#include "amberglade/protocol/MessageError.h"

#include <array>
#include <utility>

namespace amberglade::MessageCodec {
namespace {

using Decoder = Message (*)(ByteReader&);

template <class T>
Message decodeAs(ByteReader& reader) {
    T message;
    payload::read(reader, message);
    // Leftover bytes make the whole message fail: a FrameAck payload of 9 bytes reads its 8-byte
    // sequence and then throws trailingBytes.
    reader.finish();
    return message;
}

// One decoder per assigned type byte, taken from the alternatives of Message so that a new
// message cannot be left out.
template <std::size_t... Index>
constexpr std::array<Decoder, 256> makeDecoders(std::index_sequence<Index...>) {
    // Starts as all null pointers; the entries that stay null mark the bytes decode rejects.
    std::array<Decoder, 256> decoders{};
    ((decoders[rawValue(std::variant_alternative_t<Index, Message>::type)] =
          &decodeAs<std::variant_alternative_t<Index, Message>>),
     ...);
    return decoders;
}

constexpr std::array<Decoder, 256> decoders = makeDecoders(std::make_index_sequence<std::variant_size_v<Message>>());

template <std::size_t... Index>
constexpr bool eachTypeHasOneAlternative(std::index_sequence<Index...>) {
    std::array<int, 256> alternatives{};
    (++alternatives[rawValue(std::variant_alternative_t<Index, Message>::type)], ...);
    for (int raw = 0; raw < 256; ++raw) {
        const int expected = messageTypeFromRaw(static_cast<std::uint8_t>(raw)) ? 1 : 0;
        // Catches a type without an alternative (0 instead of 1), two alternatives sharing a tag
        // (2), and a tag that messageTypeFromRaw does not know.
        if (alternatives[raw] != expected) return false;
    }
    return true;
}
static_assert(eachTypeHasOneAlternative(std::make_index_sequence<std::variant_size_v<Message>>()),
              "each message type needs exactly one alternative of Message");

}  // namespace

Bytes encode(const Message& message) {
    return std::visit(
        [](const auto& payload) {
            // Both passes must write the same fields, or the announced length would not match the
            // payload that follows.
            SizeCounter counter;
            payload::write(counter, payload);
            const std::size_t length = counter.size();

            Bytes frame;
            frame.reserve(headerSize + length);
            ByteWriter writer(frame);
            // The length leaves out the header: a payload of 8 bytes announces 8 and makes a frame
            // of 13.
            writer.u32(static_cast<std::uint32_t>(length));
            writer.u8(rawValue(std::decay_t<decltype(payload)>::type));
            payload::write(writer, payload);
            return frame;
        },
        message);
}

Message decode(std::uint8_t type, ByteView payload) {
    // A one-byte index cannot leave the 256 entries, so no bounds check is needed.
    const Decoder decoder = decoders[type];
    if (decoder == nullptr) throw MessageError::unknownType(type);
    ByteReader reader(payload);
    return decoder(reader);
}

}  // namespace amberglade::MessageCodec
