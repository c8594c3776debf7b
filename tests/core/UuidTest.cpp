/*
 * Checks that Uuid text survives parsing and printing, that malformed text gives no value, and
 * that random values carry the right marker bits.
 */
#include "amberglade/core/Uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace amberglade {
namespace {

TEST(Uuid, TextIsUpperCaseAndParsesInEitherCase) {
    const auto uuid = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::parse(uuid->string()), uuid);
    EXPECT_EQ(uuid->bytes()[0], 0xE6);
    EXPECT_EQ(uuid->bytes()[15], 0x5F);
}

TEST(Uuid, RefusesMalformedText) {
    // The last three keep the full 36 characters, so a length check alone would let them through.
    for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             "E621E1F8-C36C-495A-93FC+0C247A3E6E5F", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(Uuid, RandomUuidsAreVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        // The top two bits must be binary 10, so byte 8 lies between 0x80 and 0xBF.
        EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
        seen.insert(uuid);
    }
    // The set drops duplicates, so one repeat would leave 99.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace amberglade
