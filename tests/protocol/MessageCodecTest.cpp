/*
 * Checks the wire codec from three sides: fixed frames written in hexadecimal, round trips through
 * the framer, and a table of payloads that must decode or fail with a given error. A frame is a
 * four-byte big-endian payload length, a type byte and the payload. The small builders in the
 * middle assemble payloads byte by byte without the encoder, so that the rejection table can hold
 * input the encoder would not produce. Where decoding changes a value or equality cannot be used,
 * separate tests look at the single field.
 */
#include "ProtocolTestSupport.h"
#include "SampleMessages.h"
#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/MessageError.h"
#include "amberglade/protocol/MessageFramer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace amberglade {
namespace {

using testing::concat;
using testing::hex;

// Byte 4 is the type, right after the length, and the payload starts at headerSize. The length
// field itself is not looked at here; the golden cases cover it by comparing whole frames. A frame
// too short to hold a type makes at() throw.
Message decodeFrame(const Bytes& frame) {
    return MessageCodec::decode(frame.at(4), ByteView(frame).subspan(MessageCodec::headerSize));
}

// ---- Golden frames, computed by hand from the layouts ------------------------------------------

struct GoldenCase {
    const char* label;
    // The value that must encode to the frame below and be decoded from it.
    Message message;
    // The whole frame, header included.
    Bytes frame;
};

TEST(MessageCodecTest, GoldenFramesEncodeAndDecodeExactly) {
    // The length counts the payload alone, without the five header bytes. For errorWithVersions it
    // is 0x0E = 14: two bytes of code, four of text length, three of text, one presence byte and
    // two versions of two bytes. Optional fields are marked in different ways: the error's
    // versions and the display's UUID have a presence byte, an absent broadcast is a zero length,
    // and absent RTF is simply the end of the payload.
    const std::vector<GoldenCase> cases = {
        GoldenCase{"goodbye", Goodbye{}, hex("00000000 07")},
        GoldenCase{"frameRate", FrameRate{60}, hex("00000002 25 003C")},
        GoldenCase{"errorWithVersions", ErrorMessage{ErrorMessage::Code::unsupportedVersion, "Old", VersionRange{1, 2}},
                   hex("0000000E 03 0001 00000003 4F6C64 01 0001 0002")},
        GoldenCase{"errorWithoutVersions", ErrorMessage{ErrorMessage::Code::replaced, ""},
                   hex("00000007 03 0005 00000000 00")},
        GoldenCase{"helloAck", HelloAck{1, testing::sampleUuid(), "M"},
                   concat({hex("0000002F 02 0001 00000024"), bytesOf("12345678-9ABC-DEF0-0123-456789ABCDEF"),
                           hex("00000001 4D")})},
        GoldenCase{"displayListWithUuid",
                   DisplayList{{DisplayInfo{1, "A", {0, 0, 1440, 900}, 2880, 1800, true, testing::sampleUuid()}}},
                   hex("00000049 0A 0001"
                       "00000001 00000001 41"
                       "0000000000000000 0000000000000000 4096800000000000 408C200000000000"
                       "00000B40 00000708 01 01"
                       "00000010 123456789ABCDEF0 0123456789ABCDEF")},
        GoldenCase{"clipboardWithRtf", ClipboardContent{"hi", Bytes{'{', '}'}, false},
                   hex("0000000D 11 00000002 6869 00 00000002 7B7D")},
        GoldenCase{"clipboardWithoutRtf", ClipboardContent{"hi", std::nullopt, true},
                   hex("00000007 11 00000002 6869 01")},
        GoldenCase{"wakeInfo", WakeInfo{{WakeTarget{Bytes{1, 2, 3, 4, 5, 6}, "1.2.3.4", std::nullopt}}},
                   hex("0000001A 12 01 00000006 010203040506 00000007 312E322E332E34 00000000")},
        GoldenCase{"videoFrame", VideoFrame{1, StreamKind::primary, 2, 3, true, Bytes{0xAA, 0xBB}},
                   hex("0000001C 15 00000001 00 0000000000000002 0000000000000003 01 00000002 AABB")},
        GoldenCase{"shortcut", Shortcut{KeyCode(0x14), KeyModifiers{KeyModifiers::control, KeyModifiers::command}},
                   hex("00000003 2F 0014 0A")},
        GoldenCase{"mouseDown", MouseDown{{2, 0.5, 1.0}, MouseButton::right},
                   hex("00000015 29 00000002 3FE0000000000000 3FF0000000000000 01")},
    };
    // Both directions are compared with the same bytes, since an encoder and a decoder that shared
    // one mistake would still agree with each other.
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(MessageCodec::encode(c.message), c.frame);
        EXPECT_EQ(decodeFrame(c.frame), c.message);
    }
}

// ---- Every message through encoder, framer and decoder -----------------------------------------

TEST(MessageCodecTest, EveryMessageRoundTripsThroughTheFramer) {
    // One framer serves all samples, so bytes left over from one frame would spoil the next.
    MessageFramer framer;
    for (const Message& sample : testing::sampleMessages()) {
        const Bytes frame = MessageCodec::encode(sample);
        const std::vector<Message> messages = framer.append(frame);
        // This has to stop the test, because front() on an empty vector is undefined.
        ASSERT_EQ(messages.size(), 1u) << "type " << int(rawValue(messageType(sample)));
        EXPECT_EQ(messages.front(), sample) << "type " << int(rawValue(messageType(sample)));
    }
    EXPECT_EQ(framer.bufferedSize(), 0u);
}

TEST(MessageCodecTest, EncoderCutsListsToWhatTheirCountCanSay) {
    FileOffer offer{5, {}};
    // One item more than the 1000 an offer may hold. The cut drops the tail, so the last item kept
    // is the one at index 999.
    for (int i = 0; i < 1001; ++i) offer.items.push_back({"f" + std::to_string(i), std::uint64_t(i)});
    const auto decodedOffer = std::get<FileOffer>(decodeFrame(MessageCodec::encode(offer)));
    ASSERT_EQ(decodedOffer.items.size(), 1000u);
    EXPECT_EQ(decodedOffer.items.back(), offer.items[999]);

    WakeInfo wake;
    // The wake list has a one-byte count. 256 targets would wrap to a count of 0, so the encoder
    // must keep 255 and write no more than those.
    for (int i = 0; i < 256; ++i) wake.targets.push_back({Bytes(6, std::uint8_t(i)), "10.0.0.1", std::nullopt});
    EXPECT_EQ(std::get<WakeInfo>(decodeFrame(MessageCodec::encode(wake))).targets.size(), 255u);
}

TEST(MessageCodecTest, ValuesTheDecoderNormalizes) {
    // A present but empty broadcast is the wire form of an absent one.
    const WakeInfo emptyBroadcast{{WakeTarget{Bytes(6, 1), "1.2.3.4", ""}}};
    EXPECT_FALSE(std::get<WakeInfo>(decodeFrame(MessageCodec::encode(emptyBroadcast))).targets[0].broadcast);

    // RTF differs from the broadcast: an empty value is written as a zero length and stays
    // present, because absence is expressed by ending the payload before that length.
    const ClipboardContent emptyRtf{"x", Bytes{}, false};
    EXPECT_EQ(decodeFrame(MessageCodec::encode(emptyRtf)), Message(emptyRtf));
}

// ---- Acceptances and rejections, one row per rule ----------------------------------------------

struct PayloadCase {
    const char* label;
    // A plain byte rather than a MessageType, so that rows can name types that have no enumerator.
    std::uint8_t type;
    Bytes payload;
    std::optional<MessageError> error;  // absent: decodes
};

const MessageError truncated = MessageError::truncated();
const MessageError invalid = MessageError::invalidValue();
const MessageError trailing = MessageError::trailingBytes();

constexpr std::uint8_t raw(MessageType type) { return rawValue(type); }

// The fields that pointer messages start with: a four-byte number and two doubles, here 1, 0.5 and
// 0.5.
const Bytes point = hex("00000001 3FE0000000000000 3FE0000000000000");
// IEEE 754 bit patterns in big-endian order. They are spelled out so that the tests do not depend
// on how the encoder writes such values.
const Bytes nan = hex("7FF8000000000000");
const Bytes infinity = hex("7FF0000000000000");
const Bytes negativeInfinity = hex("FFF0000000000000");
const Bytes one = hex("3FF0000000000000");
const Bytes uuidText = bytesOf("12345678-9abc-def0-0123-456789abcdef");

// Most significant byte first; each cast keeps the low eight bits. 65,537 becomes 00 01 00 01.
Bytes u32(std::size_t value) {
    return Bytes{std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

// The prefix counts bytes, not characters: the euro sign counts as 3.
Bytes text(const Bytes& utf8) { return concat({u32(utf8.size()), utf8}); }

// One display entry without the list's two-byte count, which the caller puts in front.
// frameDoubles must hold the four frame values, 32 bytes in all. The tail starts with the UUID's
// presence byte, so a caller can pass "00" for none or add a UUID of the wrong size.
Bytes display(const Bytes& frameDoubles, const Bytes& tail) {
    return concat({hex("00000001"), text(bytesOf("A")), frameDoubles, hex("00000001 00000001 01"), tail});
}

// The size prefix matches the data that follows, so a refused chunk is refused for its size and
// not for missing bytes.
Bytes fileChunk(std::size_t size) {
    return concat({hex("00000001 0000 0000000000000000"), u32(size), Bytes(size, 0x5A)});
}

// An offer that ends right after its count. This shows the order of the checks: 1001 is refused as
// an invalid value before an item is read, while 1000 passes that check and then runs out of
// bytes.
Bytes fileOfferCount(std::uint16_t count) {
    return concat({hex("00000001"), Bytes{std::uint8_t(count >> 8), std::uint8_t(count)}});
}

TEST(MessageCodecTest, EachRuleAcceptsOrRejectsWithItsError) {
    // Truncated means that a field reaches past the payload, invalid that the bytes are there but
    // break a rule, and trailing that bytes are left after the last field. In cutSequence the
    // length prefix of 3 is correct and only the UTF-8 sequence inside is incomplete, so the error
    // is invalid, not truncated. Limits come in pairs where possible, such as chunks of 65,536 and
    // 65,537 bytes. Doubles must be finite in cursors, points and scroll deltas, but not in
    // display frames, and a point may lie outside 0 to 1, as the -2.0 shows.
    const std::vector<PayloadCase> cases = {
        PayloadCase{"unassignedType4", 4, {}, MessageError::unknownType(4)},
        PayloadCase{"unassignedType200", 200, {}, MessageError::unknownType(200)},
        PayloadCase{"extraByte", raw(MessageType::frameRate), hex("003C 00"), trailing},
        PayloadCase{"goodbyeWithPayload", raw(MessageType::goodbye), hex("00"), trailing},
        PayloadCase{"missingByte", raw(MessageType::frameRate), hex("00"), truncated},
        PayloadCase{"textLongerThanPayload", raw(MessageType::textInput), hex("00000005 6162"), truncated},
        PayloadCase{"bytesLongerThanPayload", raw(MessageType::pairRequest), hex("FFFFFFFF 00"), truncated},
        // UTF-8
        PayloadCase{"validUtf8", raw(MessageType::textInput), text(bytesOf("\xE2\x82\xAC \xF0\x9F\x98\x80")),
                    std::nullopt},
        PayloadCase{"overlongSlash", raw(MessageType::textInput), text(hex("C0AF")), invalid},
        PayloadCase{"overlongThreeBytes", raw(MessageType::textInput), text(hex("E08080")), invalid},
        PayloadCase{"overlongFourBytes", raw(MessageType::textInput), text(hex("F08FBFBF")), invalid},
        PayloadCase{"surrogate", raw(MessageType::textInput), text(hex("EDA080")), invalid},
        PayloadCase{"aboveUnicode", raw(MessageType::textInput), text(hex("F4908080")), invalid},
        PayloadCase{"loneContinuation", raw(MessageType::textInput), text(hex("80")), invalid},
        PayloadCase{"cutSequence", raw(MessageType::textInput), text(hex("41E282")), invalid},
        PayloadCase{"invalidLeadByte", raw(MessageType::textInput), text(hex("FF")), invalid},
        PayloadCase{"invalidDeviceName", raw(MessageType::hello), concat({hex("0001"), text(hex("C3"))}), invalid},
        // bools
        PayloadCase{"boolOfTwo", raw(MessageType::privacy), hex("02"), invalid},
        PayloadCase{"acceptedOfTwo", raw(MessageType::pairResult), hex("02 00000000"), invalid},
        PayloadCase{"pastesOfTwo", raw(MessageType::clipboard), concat({text(bytesOf("a")), hex("02")}), invalid},
        // helloAck
        PayloadCase{"lowerCaseHostID", raw(MessageType::helloAck), concat({hex("0001"), text(uuidText), text({})}),
                    std::nullopt},
        PayloadCase{"hostIDNotUuid", raw(MessageType::helloAck),
                    concat({hex("0001"), text(bytesOf("not-a-uuid")), text({})}), invalid},
        // error
        PayloadCase{"errorAnyCode", raw(MessageType::error), hex("03E7 00000000 00"), std::nullopt},
        PayloadCase{"errorPresenceOfTwo", raw(MessageType::error), hex("0001 00000000 02"), invalid},
        PayloadCase{"errorBoundsReversed", raw(MessageType::error), hex("0001 00000000 01 0003 0001"), invalid},
        PayloadCase{"errorBoundsEqual", raw(MessageType::error), hex("0001 00000000 01 0001 0001"), std::nullopt},
        // displayList
        PayloadCase{"displayFrameNaN", raw(MessageType::displayList),
                    concat({hex("0001"), display(concat({nan, nan, infinity, one}), hex("00"))}), std::nullopt},
        PayloadCase{
            "displayUuidOf15Bytes", raw(MessageType::displayList),
            concat({hex("0001"), display(concat({one, one, one, one}), concat({hex("01 0000000F"), Bytes(15, 1)}))}),
            invalid},
        PayloadCase{"displayCountBeyondPayload", raw(MessageType::displayList), hex("FFFF"), truncated},
        // doubles that must be finite
        PayloadCase{"cursorWidthNaN", raw(MessageType::cursorImage),
                    concat({hex("00000001"), nan, one, one, one, hex("00000000 00")}), invalid},
        PayloadCase{"cursorHotspotInfinite", raw(MessageType::cursorImage),
                    concat({hex("00000001"), one, one, one, negativeInfinity, hex("00000000 00")}), invalid},
        PayloadCase{"pointXInfinite", raw(MessageType::mouseMove), concat({hex("00000001"), infinity, one}), invalid},
        PayloadCase{"pointYNaN", raw(MessageType::cursorPosition), concat({hex("00000001"), one, nan}), invalid},
        PayloadCase{"pointOutsideUnitIsFine", raw(MessageType::mouseMove),
                    concat({hex("00000001"), hex("C000000000000000"), one}), std::nullopt},
        PayloadCase{"scrollDeltaInfinite", raw(MessageType::scroll), concat({infinity, one, hex("00")}), invalid},
        // enum bytes
        PayloadCase{"qualityOfFour", raw(MessageType::quality), hex("04"), invalid},
        PayloadCase{"kindOfTwo", raw(MessageType::videoFrame),
                    hex("00000001 02 0000000000000000 0000000000000000 00 00000000"), invalid},
        PayloadCase{"keyframeFlagOfTwo", raw(MessageType::videoFrame),
                    hex("00000001 00 0000000000000000 0000000000000000 02 00000000"), invalid},
        PayloadCase{"buttonOfThree", raw(MessageType::mouseDown), concat({point, hex("03")}), invalid},
        PayloadCase{"phaseOfEight", raw(MessageType::scroll), concat({one, one, hex("08")}), invalid},
        PayloadCase{"anyCodecByte", raw(MessageType::streamConfiguration), hex("00000001 01 EE 00000002 00000002 00"),
                    std::nullopt},
        // keys
        PayloadCase{"modifiersOf1F", raw(MessageType::keyDown), hex("FFFF 1F"), std::nullopt},
        PayloadCase{"modifiersOf20", raw(MessageType::keyDown), hex("0004 20"), invalid},
        // wakeInfo
        PayloadCase{"hardwareAddressOf5", raw(MessageType::wakeInfo),
                    concat({hex("01 00000005 0102030405"), text({}), text({})}), invalid},
        // fileOffer
        PayloadCase{"offerOf1001Items", raw(MessageType::fileOffer), fileOfferCount(1001), invalid},
        PayloadCase{"offerCountBeyondPayload", raw(MessageType::fileOffer), fileOfferCount(1000), truncated},
        // fileChunk
        PayloadCase{"chunkOf65536", raw(MessageType::fileChunk), fileChunk(65'536), std::nullopt},
        PayloadCase{"chunkOf65537", raw(MessageType::fileChunk), fileChunk(65'537), invalid},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // The decoded value is dropped: a row without an error asks only that decoding does
            // not throw.
            MessageCodec::decode(c.type, c.payload);
            // Reached when nothing was thrown, which is a failure if the row names an error.
            EXPECT_FALSE(c.error) << "decoded";
        } catch (const MessageError& error) {
            // Comparing optionals also catches the opposite case: an error thrown for a row that
            // expects none compares unequal to the empty optional.
            EXPECT_EQ(std::optional(error), c.error) << error.what();
        }
    }
}

TEST(MessageCodecTest, ClipboardEndingAfterPastesHasNoRtf) {
    // The payload is the text length 1, the letter "a" and the pastes flag, and then it ends. The
    // missing RTF length means no RTF and must not count as truncation.
    const Message message = MessageCodec::decode(raw(MessageType::clipboard), hex("00000001 61 01"));
    EXPECT_EQ(message, Message(ClipboardContent{"a", std::nullopt, true}));
}

TEST(MessageCodecTest, NaNFrameDoublesComeThroughUnchanged) {
    const Message message = MessageCodec::decode(
        raw(MessageType::displayList), concat({hex("0001"), display(concat({nan, one, one, one}), hex("00"))}));
    // NaN is unequal to itself, so comparing whole messages could not confirm this. The first of
    // the four doubles is the frame's x.
    EXPECT_TRUE(std::isnan(std::get<DisplayList>(message).displays[0].frame.x));
}

}  // namespace
}  // namespace amberglade
