/*
 * Checks the message types themselves, apart from their wire form. The first tests tie raw bytes,
 * the list of message types and the sample messages together, so adding a type means updating the
 * counts, the gaps and the samples in step. The others cover equality between messages, the ranges
 * of small enums and fields that default to absent. The last groups test rules held by the
 * records: the clipboard's size limit, a saturating sum of file sizes, and the JSON form of wake
 * targets.
 */
#include "SampleMessages.h"
#include "amberglade/protocol/Message.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace amberglade {
namespace {

TEST(MessageTypeTest, EveryByteMapsToItsCaseOrToNothing) {
    // The gaps below 48. With six of them, 48 - 6 = 42 types remain, the number expected at the
    // end.
    const std::set<int> unassigned = {0, 4, 8, 9, 38, 39};
    int assigned = 0;
    // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would
    // not end.
    for (int raw = 0; raw < 256; ++raw) {
        const auto type = messageTypeFromRaw(static_cast<std::uint8_t>(raw));
        const bool expected = raw < 48 && !unassigned.contains(raw);
        ASSERT_EQ(type.has_value(), expected) << "byte " << raw;
        if (type) {
            EXPECT_EQ(rawValue(*type), raw);
            ++assigned;
        }
    }
    EXPECT_EQ(assigned, 42);
}

TEST(MessageTypeTest, AllCasesAreListedInRawOrder) {
    ASSERT_EQ(allMessageTypes.size(), 42u);
    for (std::size_t i = 1; i < allMessageTypes.size(); ++i) {
        // Strictly less, so a duplicate fails as well as a wrong order.
        EXPECT_LT(rawValue(allMessageTypes[i - 1]), rawValue(allMessageTypes[i]));
    }
}

TEST(MessageTypeTest, EachMessageReportsItsOwnType) {
    const std::vector<Message> samples = testing::sampleMessages();
    // The samples are compared with the list by index below, so they must have the same length and
    // follow raw order.
    ASSERT_EQ(samples.size(), allMessageTypes.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(messageType(samples[i]), allMessageTypes[i]) << "sample " << i;
    }
}

TEST(MessageTest, CasesOfTheSameShapeStayDistinct) {
    // The fields are equal here, and only the alternative held by the variant tells the two
    // messages apart.
    EXPECT_NE(Message(Thumbnails{true}), Message(Audio{true}));
    EXPECT_NE(Message(KeyDown{KeyCode::tab, {}}), Message(KeyUp{KeyCode::tab, {}}));
    EXPECT_NE(Message(FileAccept{1}), Message(FileCancel{1}));
    EXPECT_EQ(Message(MouseDown{{1, 0.5, 0.5}, MouseButton::left}),
              Message(MouseDown{{1, 0.5, 0.5}, MouseButton::left}));
    EXPECT_NE(Message(MouseDown{{1, 0.5, 0.5}, MouseButton::left}),
              Message(MouseDown{{1, 0.5, 0.5}, MouseButton::right}));
}

TEST(SmallEnumTest, RawValuesOutsideTheirRangeNameNothing) {
    // Each pair takes the highest valid value and the one after it.
    EXPECT_EQ(streamKindFromRaw(1), StreamKind::thumbnail);
    EXPECT_FALSE(streamKindFromRaw(2));
    EXPECT_EQ(qualityModeFromRaw(3), QualityMode::lowLatency);
    EXPECT_FALSE(qualityModeFromRaw(4));
    EXPECT_EQ(scrollPhaseFromRaw(7), Scroll::Phase::momentumEnded);
    EXPECT_FALSE(scrollPhaseFromRaw(8));
    EXPECT_EQ(mouseButtonFromRaw(2), MouseButton::middle);
    EXPECT_FALSE(mouseButtonFromRaw(3));
    // The lists must be in raw order from zero without gaps, as position i has to hold raw value
    // i.
    for (std::size_t i = 0; i < allScrollPhases.size(); ++i) EXPECT_EQ(rawValue(allScrollPhases[i]), i);
    for (std::size_t i = 0; i < allMouseButtons.size(); ++i) EXPECT_EQ(rawValue(allMouseButtons[i]), i);
}

TEST(RecordTest, OptionalFieldsDefaultToAbsent) {
    const ErrorMessage error{ErrorMessage::Code::notPaired, "Not paired."};
    EXPECT_FALSE(error.supportedVersions);
    const DisplayInfo display{1, "Main", {0, 0, 10, 10}, 20, 20, true};
    EXPECT_FALSE(display.uuid);
    const ClipboardContent clipboard{"text"};
    EXPECT_FALSE(clipboard.rtf);
}

// ---- Clipboard limits -------------------------------------------------------------------------

struct FittingCase {
    const char* name;
    std::size_t textBytes;
    // Absent means that no RTF is passed, which differs from passing zero bytes.
    std::optional<std::size_t> rtfBytes;
    bool expectContent;
    // Looked at only when content is expected.
    bool expectRtf;
};

constexpr std::size_t limit = ClipboardContent::mostBytes;

TEST(ClipboardContentTest, FittingKeepsTextBeforeRtf) {
    // Text decides whether there is content: none or too much gives nothing, even with RTF at
    // hand. RTF is kept if it is not empty and the sum stays within the limit, so limit - 100 with
    // 100 bytes keeps it and with 101 bytes loses it. The text is not shortened in either case.
    const std::vector<FittingCase> cases = {
        {"emptyText", 0, 10, false, false},
        {"textAtLimitDropsRtf", limit, 1, true, false},
        {"textOverLimit", limit + 1, std::nullopt, false, false},
        {"emptyRtfIsDropped", 5, 0, true, false},
        {"bothAtLimitKeepRtf", limit - 100, 100, true, true},
        {"bothOverLimitDropRtf", limit - 100, 101, true, false},
        {"noRtf", 5, std::nullopt, true, false},
    };
    for (const FittingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Bytes> rtf;
        if (c.rtfBytes) rtf = Bytes(*c.rtfBytes, 'r');
        const auto content = ClipboardContent::fitting(std::string(c.textBytes, 't'), rtf, true);
        // Fatal on a mismatch, so the reads below are not reached with an empty optional that
        // should have held content.
        ASSERT_EQ(content.has_value(), c.expectContent);
        if (!content) continue;
        EXPECT_EQ(content->text.size(), c.textBytes);
        EXPECT_EQ(content->rtf.has_value(), c.expectRtf);
        EXPECT_TRUE(content->pastes);
        EXPECT_TRUE(content->fits());
    }
}

TEST(ClipboardContentTest, FitsUpToTheLimitOfTextPlusRtf) {
    EXPECT_TRUE((ClipboardContent{std::string(limit - 10, 'x'), Bytes(10, 'r'), false}.fits()));
    EXPECT_FALSE((ClipboardContent{std::string(limit - 10, 'x'), Bytes(11, 'r'), false}.fits()));
    EXPECT_TRUE((ClipboardContent{std::string(limit, 'x'), std::nullopt, false}.fits()));
    EXPECT_FALSE((ClipboardContent{std::string(limit + 1, 'x'), std::nullopt, false}.fits()));
    // Empty RTF adds nothing to the sum; the text alone is one byte over.
    EXPECT_FALSE((ClipboardContent{std::string(limit + 1, 'x'), Bytes{}, false}.fits()));
}

// ---- File offers ------------------------------------------------------------------------------

TEST(FileOfferTest, TotalSizeAddsTheItems) {
    EXPECT_EQ((FileOffer{1, {}}.totalSize()), 0u);
    EXPECT_EQ((FileOffer{1, {{"a", 3}, {"b", 4}}}.totalSize()), 7u);
}

TEST(FileOfferTest, TotalSizeSaturatesInsteadOfWrapping) {
    // The first sum below reaches the maximum exactly and does not overflow, which shows that
    // saturation does not start too early.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ((FileOffer{1, {{"a", most - 1}, {"b", 1}}}.totalSize()), most);
    // Wrapping would give 1, small enough to pass any free-space check.
    EXPECT_EQ((FileOffer{1, {{"a", most}, {"b", 2}}}.totalSize()), most);
    // Once the sum is saturated, a later small item must not make it wrap.
    EXPECT_EQ((FileOffer{1, {{"a", most}, {"b", most}, {"c", 5}}}.totalSize()), most);
}

// ---- Wake targets -----------------------------------------------------------------------------

TEST(WakeTargetTest, JsonRoundTripsWithAndWithoutBroadcast) {
    // The address starts with a zero byte and ends with 0xFF, so it is not usable as text and has
    // to survive its encoding in JSON as raw bytes.
    const WakeTarget full{Bytes{0, 1, 2, 3, 4, 0xFF}, "192.168.1.2", "192.168.1.255"};
    const WakeTarget bare{Bytes{0, 1, 2, 3, 4, 0xFF}, "10.0.0.2", std::nullopt};
    EXPECT_EQ(WakeTarget::fromJson(full.json()), full);
    EXPECT_EQ(WakeTarget::fromJson(bare.json()), bare);
    // An absent broadcast leaves its key out altogether instead of writing an empty or null value.
    EXPECT_EQ(bare.json().find("broadcast"), std::string::npos);
}

TEST(WakeTargetTest, JsonWithoutRequiredKeysIsRefused) {
    EXPECT_FALSE(WakeTarget::fromJson(R"({"address":"10.0.0.2"})"));
    // Having the key is not enough: an address that is a number is refused too.
    EXPECT_FALSE(WakeTarget::fromJson(R"({"hardwareAddress":"AAECAwQF","address":5})"));
    EXPECT_FALSE(WakeTarget::fromJson("not json"));
    // The hardware address is Base64, with eight characters for the six bytes 0 to 5. The missing
    // broadcast is accepted.
    EXPECT_EQ(WakeTarget::fromJson(R"({"hardwareAddress":"AAECAwQF","address":"10.0.0.2"})"),
              (WakeTarget{Bytes{0, 1, 2, 3, 4, 5}, "10.0.0.2", std::nullopt}));
}

}  // namespace
}  // namespace amberglade
