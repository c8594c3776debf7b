/*
 * Checks how a byte stream is cut back into messages, whatever the size of the pieces it arrives
 * in. Most tests encode messages, feed the bytes to append and compare what comes out, along with
 * the bytes still buffered. The rest cover frames that are skipped, refused for their length, or
 * malformed. A refused length leaves its frame in the buffer, while a malformed frame is removed
 * before the error is thrown.
 */
#include "ProtocolTestSupport.h"
#include "SampleMessages.h"
#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/MessageError.h"
#include "amberglade/protocol/MessageFramer.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

using testing::concat;
using testing::hex;

struct Stream {
    Bytes bytes;
    std::vector<std::size_t> frameEnds;  // offset just past each frame
    // Entry i ends at frameEnds[i], so the two vectors have the same length.
    std::vector<Message> messages;
};

Stream sampleStream() {
    Stream stream;
    for (const Message& message : testing::sampleMessages()) {
        const Bytes frame = MessageCodec::encode(message);
        stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
        // Taken after the insert, so the offset is exclusive: a first frame of five bytes gives 5.
        stream.frameEnds.push_back(stream.bytes.size());
        stream.messages.push_back(message);
    }
    return stream;
}

// Returns the error that append throws. If it throws nothing, the failure is recorded first, so
// the placeholder returned at the end cannot turn the test green even where the caller expects
// truncated.
MessageError appendError(MessageFramer& framer, ByteView bytes) {
    try {
        framer.append(bytes);
    } catch (const MessageError& error) {
        return error;
    }
    ADD_FAILURE() << "append did not throw";
    return MessageError::truncated();
}

TEST(MessageFramerTest, ByteByByteYieldsEachMessageWithItsLastByte) {
    const Stream stream = sampleStream();
    MessageFramer framer;
    std::size_t next = 0;
    for (std::size_t i = 0; i < stream.bytes.size(); ++i) {
        const std::vector<Message> messages = framer.append(ByteView(&stream.bytes[i], 1));
        // Offsets in frameEnds are exclusive, hence i + 1. The bound on next comes first, so that
        // nothing is read past the end once the last frame is done.
        if (next < stream.frameEnds.size() && i + 1 == stream.frameEnds[next]) {
            ASSERT_EQ(messages.size(), 1u) << "at byte " << i;
            EXPECT_EQ(messages[0], stream.messages[next]);
            ++next;
        } else {
            ASSERT_TRUE(messages.empty()) << "at byte " << i;
        }
    }
    EXPECT_EQ(next, stream.messages.size());
}

TEST(MessageFramerTest, AnyChunkingYieldsAllMessagesInOrder) {
    const Stream stream = sampleStream();
    // Chunks of two bytes split each five-byte header, while larger ones can carry several frames
    // in one call.
    for (const std::size_t chunk : {2u, 7u, 64u, 1000u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        MessageFramer framer;
        std::vector<Message> received;
        for (std::size_t offset = 0; offset < stream.bytes.size(); offset += chunk) {
            // The last chunk may be shorter than the others.
            const std::size_t size = std::min(chunk, stream.bytes.size() - offset);
            for (Message& message : framer.append(ByteView(stream.bytes).subspan(offset, size))) {
                received.push_back(std::move(message));
            }
        }
        EXPECT_EQ(received, stream.messages);
        EXPECT_EQ(framer.bufferedSize(), 0u);
    }
}

TEST(MessageFramerTest, FramesOfUnassignedTypesAreSkipped) {
    // Types 4 and 200 have no message. Their length is still used to step over them, the first
    // with three payload bytes and the second with none.
    const Bytes bytes = concat({MessageCodec::encode(Goodbye{}), hex("00000003 04 010203"), hex("00000000 C8"),
                                MessageCodec::encode(FrameRate{30})});
    MessageFramer framer;
    EXPECT_EQ(framer.append(bytes), (std::vector<Message>{Goodbye{}, FrameRate{30}}));
}

TEST(MessageFramerTest, TooLargeLengthThrowsOnceTheHeaderIsBuffered) {
    MessageFramer framer;
    // These four bytes already give the length 0x01000001 = 16,777,217, one more than allowed, but
    // nothing is thrown until the type byte completes the header.
    EXPECT_TRUE(framer.append(hex("01000001")).empty());
    EXPECT_EQ(appendError(framer, hex("07")), MessageError::payloadTooLarge(16'777'217));
    // The offending frame stays where it was.
    EXPECT_EQ(framer.bufferedSize(), 5u);
}

TEST(MessageFramerTest, LargestAllowedFrameIsWaitedForAndDecoded) {
    // The four bytes taken off are the proof's length prefix, which makes the payload exactly the
    // maximum.
    const PairRequest large{Bytes(WireProtocol::maximumPayloadSize - 4, 0xA5)};
    const Bytes frame = MessageCodec::encode(large);
    ASSERT_EQ(frame.size(), WireProtocol::maximumPayloadSize + MessageCodec::headerSize);

    MessageFramer framer;
    const ByteView all(frame);
    EXPECT_TRUE(framer.append(all.first(frame.size() - 1)).empty());
    const std::vector<Message> messages = framer.append(all.last(1));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<PairRequest>(messages[0]).proof.size(), large.proof.size());
}

TEST(MessageFramerTest, MalformedFrameThrowsAndIsDropped) {
    MessageFramer framer;
    // A good frame, a frameRate with one of its two bytes, and three bytes of a next header.
    const Bytes bytes = concat({MessageCodec::encode(Goodbye{}), hex("00000001 25 00"), hex("000000")});
    EXPECT_EQ(appendError(framer, bytes), MessageError::truncated());
    // Only what followed the bad frame is left.
    EXPECT_EQ(framer.bufferedSize(), 3u);
}

TEST(MessageFramerTest, SmallerFrameLimitBoundsWhatAPeerCanMakeItBuffer) {
    MessageFramer framer(64);
    // The limit covers the whole frame: 5 header bytes, 4 of length prefix and 55 of proof make
    // 64.
    const Bytes fits = MessageCodec::encode(PairRequest{Bytes(64 - MessageCodec::headerSize - 4, 1)});
    ASSERT_EQ(fits.size(), 64u);
    EXPECT_EQ(framer.append(fits).size(), 1u);

    const Bytes tooLarge = MessageCodec::encode(PairRequest{Bytes(64 - MessageCodec::headerSize - 3, 1)});
    // One more proof byte gives a payload of 4 + 56 = 60 and a frame of 65. The header alone is
    // enough for the refusal, so no payload has to be buffered first.
    EXPECT_EQ(appendError(framer, ByteView(tooLarge).first(5)), MessageError::payloadTooLarge(60));
}

}  // namespace
}  // namespace amberglade
