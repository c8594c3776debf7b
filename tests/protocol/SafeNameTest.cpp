#include "amberglade/protocol/Message.h"
#include "amberglade/protocol/MessageCodec.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The decoder takes only well-formed UTF-8, so a text input that survives it is well formed.
bool isWellFormedUtf8(const std::string& text) {
    const Bytes frame = MessageCodec::encode(TextInput{text});
    try {
        MessageCodec::decode(frame[4], ByteView(frame).subspan(MessageCodec::headerSize));
        return true;
    } catch (const MessageError&) {
        return false;
    }
}

struct NameCase {
    const char* label;
    std::string input;
    std::string expected;
};

const std::string combiningAcute = "\u0301";
const std::string thumbsUpMediumSkin = "\U0001F44D\U0001F3FD";  // one character of 8 bytes

TEST(SafeNameTest, GivesTheExpectedName) {
    const std::vector<NameCase> cases = {
        NameCase{"separatorsBecomeHyphens", "a/b:c\\d", "a-b-c-d"},
        NameCase{"spacesAndLeadingDotsGo", "  ..report.pdf  ", "report.pdf"},
        NameCase{"dotsOnly", "....", "File"},
        NameCase{"spacesOnly", "   ", "File"},
        NameCase{"empty", "", "File"},
        NameCase{"dot", ".", "File"},
        NameCase{"dotDot", "..", "File"},
        NameCase{"trailingLineBreakBecomesHyphen", "notes\n", "notes-"},
        NameCase{"crlfIsOneCharacter", "a\r\nb", "a-b"},
        NameCase{"unicodeLineSeparators", "a\u2028b\u0085c", "a-b-c"},
        NameCase{"nulBecomesHyphen", std::string("a\0b", 3), "a-b"},
        NameCase{"leadingDotKeepsFollowingSpace", ". abc", " abc"},
        NameCase{"parentPath", "../../etc/passwd", "-..-etc-passwd"},
        NameCase{"separatorCarryingCombiningMark", "a/" + combiningAcute + "b", "a-" + combiningAcute + "b"},
        NameCase{"dotCarryingCombiningMarkIsNotHidden", "." + combiningAcute + "profile", combiningAcute + "profile"},
        NameCase{"invalidUtf8BecomesReplacement", "\xFF/x", "\uFFFD-x"},
        NameCase{"longNameKeepsShortExtension", std::string(250, 'a') + ".txt", std::string(196, 'a') + ".txt"},
        NameCase{"longExtensionIsNotKept", std::string(250, 'a') + "." + std::string(25, 'b'), std::string(200, 'a')},
        NameCase{"cutNeverSplitsACharacter", std::string(199, 'a') + repeated("é", 10), std::string(199, 'a')},
        NameCase{"cutNeverSplitsACluster", std::string(198, 'a') + thumbsUpMediumSkin, std::string(198, 'a')},
        NameCase{"oneHugeCharacterWithExtension", "a" + repeated(combiningAcute, 300) + ".txt", "File.txt"},
        NameCase{"oneHugeCharacter", "a" + repeated(combiningAcute, 300), "File"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(FileOffer::safeName(c.input), c.expected) << c.label;
}

TEST(SafeNameHostileTest, ResultIsAlwaysAPlainVisibleFileName) {
    const std::vector<std::string> hostile = {
        "/",
        "\\",
        ":",
        "/etc/passwd",
        "..\\..\\windows",
        ". ",
        " .",
        ".\n.",
        "..." + combiningAcute,
        "." + combiningAcute + "." + combiningAcute,
        "\n\n\n",
        std::string("\0\0", 2),
        "\xC0\xAF",  // an overlong "/"
        "\xED\xA0\x80",
        repeated("/", 500),
        repeated(".", 500) + "x",
        repeated(thumbsUpMediumSkin, 100) + ".sh",
        "." + repeated(combiningAcute, 300),
    };
    for (const std::string& name : hostile) {
        const std::string safe = FileOffer::safeName(name);
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_FALSE(safe.empty());
        EXPECT_NE(safe, ".");
        EXPECT_NE(safe, "..");
        EXPECT_NE(safe.front(), '.');
        EXPECT_LE(safe.size(), 200u);
        EXPECT_EQ(safe.find_first_of(std::string("/\\:\0\n\r", 6)), std::string::npos);
        EXPECT_TRUE(isWellFormedUtf8(safe));
    }
}

}  // namespace
}  // namespace amberglade
