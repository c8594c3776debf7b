/*
 * Pins the exact bytes that the DER encoders produce by comparing their hex form with strings
 * worked out by hand. The tests share no state and can run in any order. The inputs sit where the
 * encoding changes shape: lengths around 128, 256 and 65536, arcs of several base-128 groups, and
 * integers whose top bit is set.
 */
#include "amberglade/identity/DER.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::fromHex;
using testing::hex;

TEST(DER, LengthsSwitchToLongFormAt128) {
    const struct {
        std::size_t length;
        const char* header;
    } cases[] = {
        {0, "0400"},       {127, "047f"},       {128, "048180"},       {255, "0481ff"},
        {256, "04820100"}, {65535, "0482ffff"}, {65536, "0483010000"},
    };
    for (const auto& c : cases) {
        const Bytes element = DER::tlv(0x04, Bytes(c.length, 0xEE));
        const std::string header = c.header;
        // Two hex digits stand for one byte, so half the header text is the header size: for 128
        // that is 3 + 128 = 131 bytes. This must hold before the header is sliced off below.
        ASSERT_EQ(element.size(), header.size() / 2 + c.length);
        EXPECT_EQ(hex(ByteView(element).first(header.size() / 2)), header) << c.length;
    }
}

TEST(DER, ObjectIdentifiersOfTheCertificate) {
    // The first two arcs share one byte, 1 * 40 + 2 = 0x2a. 840 is 6 * 128 + 72, giving 86 48,
    // with the high bit marking that more groups follow.
    EXPECT_EQ(hex(DER::objectIdentifier({1, 2, 840, 10045, 4, 3, 2})), "06082a8648ce3d040302");
    EXPECT_EQ(hex(DER::objectIdentifier({2, 5, 4, 3})), "0603550403");
    EXPECT_EQ(hex(DER::objectIdentifier({1, 2, 840, 10045, 2, 1})), "06072a8648ce3d0201");
    EXPECT_EQ(hex(DER::objectIdentifier({1, 2, 840, 10045, 3, 1, 7})), "06082a8648ce3d030107");
    // Arcs of three base-128 groups and one that fills 64 bits.
    EXPECT_EQ(hex(DER::objectIdentifier({1, 2, 840, 113549})), "06062a864886f70d");
    // The first byte is 2 * 40 + 5 = 0x55. 64 bits need ten groups of seven, the first holding a
    // single bit, hence 81, eight times ff, then 7f.
    EXPECT_EQ(hex(DER::objectIdentifier({2, 5, UINT64_MAX})), "060b5581ffffffffffffffff7f");
}

TEST(DER, IntegersAreMinimalAndNonNegative) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", "020100"},
        {"00000000000000000000000000000000", "020100"},
        {"7f", "02017f"},
        {"80", "02020080"},
        {"0000800102", "0204 00800102"},
        {"007fff", "02027fff"},
        {"0180", "02020180"},
    };
    // Inputs are unsigned big-endian numbers. Surplus leading zeros go, but 80 gains one because
    // its top bit would make it negative, and empty input counts as zero.
    for (const auto& c : cases) {
        std::string expected = c.expected;
        std::erase(expected, ' ');
        EXPECT_EQ(hex(DER::integer(fromHex(c.input))), expected) << c.input;
    }
}

TEST(DER, BitStringsDeclareNoUnusedBits) {
    // The first content byte counts the unused bits in the last byte, so even an empty string has
    // one byte of content.
    EXPECT_EQ(hex(DER::bitString(Bytes{})), "030100");
    EXPECT_EQ(hex(DER::bitString(Bytes{0xAB, 0x00})), "030300ab00");
}

}  // namespace
}  // namespace amberglade
