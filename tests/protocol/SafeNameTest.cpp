/*
 * Checks how a file name sent by a peer is turned into one that can be used locally. One table
 * gives exact results, and a second takes awkward names and tests properties that must hold for
 * each result. Between them, a test with unreadable memory shows that the middle of a huge name is
 * not touched. The UTF-8 check at the top borrows the message decoder instead of repeating its
 * rules.
 */
#include "amberglade/protocol/Message.h"
#include "amberglade/protocol/MessageCodec.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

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
        // A throw here means the text was refused. The encoder does not need to check it, as the
        // decoder reads the same bytes back.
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

// Two bytes in UTF-8, which matters in the length cases below.
const std::string combiningAcute = "\u0301";
const std::string thumbsUpMediumSkin = "\U0001F44D\U0001F3FD";  // one character of 8 bytes

TEST(SafeNameTest, GivesTheExpectedName) {
    // Lengths are in bytes, with 200 as the most. A kept extension counts: 196 + 4 for ".txt". In
    // the last row "a", 97 times "é" and ".txt" make 1 + 194 + 4 = 199, and one more "é" would
    // give 201. A character that does not fit is dropped whole, so one of 601 bytes leaves nothing
    // and "File" takes its place. Spaces are trimmed before leading dots and not again, hence "
    // abc" from ". abc". Literals such as "\x07" "b" are split because "b" would otherwise be read
    // as part of the hexadecimal escape.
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
        NameCase{"terminalEscape", "a\x1B[31mb", "a-[31mb"},
        NameCase{"bellAndStartOfHeading",
                 "a\x07"
                 "b\x01"
                 "c",
                 "a-b-c"},
        NameCase{"tab", "a\tb", "a-b"},
        NameCase{"leadingTabIsReplacedNotTrimmed", "\tname", "-name"},
        NameCase{"trailingEscape", "name\x1B", "name-"},
        NameCase{"delete",
                 "a\x7F"
                 "b",
                 "a-b"},
        NameCase{"c1Controls", "a\u0080b\u009Bc\u009Fd", "a-b-c-d"},
        NameCase{"rightToLeftOverride", "photo\u202Egpj.exe", "photo-gpj.exe"},
        NameCase{"embeddingsAndOverrides", "\u202Aa\u202Bb\u202Cc\u202Dd", "-a-b-c-d"},
        NameCase{"isolates", "a\u2066b\u2067c\u2068d\u2069", "a-b-c-d-"},
        NameCase{"directionMarks", "a\u200Eb\u200Fc\u061Cd", "a-b-c-d"},
        NameCase{"controlCarryingCombiningMark", "a\x1B" + combiningAcute + "b", "a-" + combiningAcute + "b"},
        NameCase{"longNameIsCutBetweenScalars", "a" + repeated("é", 600) + ".txt", "a" + repeated("é", 97) + ".txt"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(FileOffer::safeName(c.input), c.expected) << c.label;
}

// A name of 16 MiB whose middle cannot be read: naming it must look at its start and end only,
// so the work stays bounded whatever length the peer sends.
TEST(SafeNameTest, ReadsOnlyTheStartAndEndOfAHugeName) {
    const std::size_t size = std::size_t{16} << 20;
    // 64 KiB stay readable at each end. mprotect needs a start aligned to a page, which this is
    // for the usual page sizes.
    const std::size_t readable = std::size_t{64} << 10;
    // Anonymous pages get memory when first written, so filling just the two ends keeps the 16 MiB
    // cheap.
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    // Unmaps on each way out, including the early return of a failed ASSERT. The lambda may use
    // size without capturing it because it is a constant known at compile time.
    const std::unique_ptr<void, std::function<void(void*)>> unmap(mapping, [](void* at) { ::munmap(at, size); });
    char* bytes = static_cast<char*>(mapping);
    std::memset(bytes, 'a', readable);
    std::memset(bytes + size - readable, 'b', readable);
    // The name's last bytes, with no terminator: the mapping ends right after them.
    const std::string_view extension = ".txt";
    std::copy(extension.begin(), extension.end(), bytes + size - extension.size());
    // Done after the ends are filled. From here on, reading a byte in the middle ends the process
    // with a memory fault instead of a failed check.
    ASSERT_EQ(::mprotect(bytes + readable, size - 2 * readable, PROT_NONE), 0);

    // The "a"s come from the start and the extension from the very end; the "b"s before it do not
    // appear.
    EXPECT_EQ(FileOffer::safeName(std::string_view(bytes, size)), std::string(196, 'a') + ".txt");
}

TEST(SafeNameHostileTest, ResultIsAlwaysAPlainVisibleFileName) {
    // Names made of nothing but separators, dots, spaces or controls, ill-formed UTF-8, and names
    // far over the length limit. The two NUL bytes need an explicit length, as the literal would
    // otherwise count as empty.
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
        // PrintToString escapes control bytes, so a failing name can be read in the log.
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_FALSE(safe.empty());
        EXPECT_NE(safe, ".");
        EXPECT_NE(safe, "..");
        EXPECT_NE(safe.front(), '.');
        // Bytes, not characters.
        EXPECT_LE(safe.size(), 200u);
        // The length of 6 is passed because the set contains a NUL, which would otherwise end it
        // after the colon and leave the line breaks unchecked.
        EXPECT_EQ(safe.find_first_of(std::string("/\\:\0\n\r", 6)), std::string::npos);
        // Holds for ill-formed input too, and for names cut at the limit, where a split character
        // would show up.
        EXPECT_TRUE(isWellFormedUtf8(safe));
    }
}

}  // namespace
}  // namespace amberglade
