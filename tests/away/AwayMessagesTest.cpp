/*
 * Pins down the JSON text of away offers and answers and the rules for reading it back. Encodings
 * are compared with exact text, so key order and number format count. Decoding runs through tables
 * of named JSON texts that either give a known value or throw MessageDecodingError. The last two
 * tests cover an offer's age against a clock the test sets, and the match between an answer and
 * its offer.
 */
#include "amberglade/away/AwayMessages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace amberglade::away {
namespace {

using connectivity::PathDescription;
using Kind = PathDescription::Candidate::Kind;

const PathDescription viewerPath{
    "Vw3rFr4g", "0123456789abcdefghijklmn", {{Kind::host, "127.0.0.1", 50000, 2130706431}}};
const PathDescription macPath{"M4cFr4g8", "nmlkjihgfedcba9876543210", {{Kind::relayed, "::1", 49152, 16777215}}};

// Must stay below viewerPath, because globals like these are initialised in the order they are
// defined within the source file.
const std::string pathText = viewerPath.toJSON().dump();

Bytes text(const std::string& json) { return bytesOf(json); }

TEST(AwayMessages, BuildsVersionOneAndEncodesKeysInOrder) {
    // The fraction .125 is 1/8, which a double holds exactly, so the expected text needs no
    // rounding. Without a third argument the continues key is left out altogether, not written as
    // null.
    const AwayOffer first(viewerPath, identity::Date{787654321.125});
    EXPECT_EQ(first.version, 1);
    EXPECT_EQ(stringOf(first.encoded()), R"({"version":1,"path":)" + pathText + R"(,"sentAt":787654321.125})");

    const AwayOffer continuing(viewerPath, identity::Date{787654321.125}, "0ldFr4g1");
    EXPECT_EQ(stringOf(continuing.encoded()),
              R"({"version":1,"path":)" + pathText + R"(,"sentAt":787654321.125,"continues":"0ldFr4g1"})");

    // inReplyTo comes from the offer's own path, Vw3rFr4g, and not from the fragment it continues,
    // 0ldFr4g1.
    const AwayAnswer answer(macPath, continuing);
    EXPECT_EQ(answer.version, 1);
    EXPECT_EQ(answer.inReplyTo, "Vw3rFr4g");
    EXPECT_EQ(stringOf(answer.encoded()),
              R"({"version":1,"path":)" + macPath.toJSON().dump() + R"(,"inReplyTo":"Vw3rFr4g"})");
}

TEST(AwayMessages, RoundTripsKeepingTheFractionOfSentAt) {
    // 787654321.123456789 has no exact double, and doubles of that size lie 2^-23 (about
    // 0.00000012) apart. Six decimals would read back as a different number, so equality holds
    // only if enough digits are written.
    for (const AwayOffer& offer : {AwayOffer(viewerPath, identity::Date{787654321.123456789}),
                                   AwayOffer(viewerPath, identity::Date{-0.5}, "0ldFr4g1")}) {
        EXPECT_EQ(AwayOffer::decode(offer.encoded()), offer);
    }
    const AwayAnswer answer(macPath, AwayOffer(viewerPath, identity::Date{1}));
    EXPECT_EQ(AwayAnswer::decode(answer.encoded()), answer);
}

TEST(AwayMessages, DecodesOffersByTheirRules) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<AwayOffer> expected;  // none: decoding fails
    };
    const std::string path = R"("path":)" + pathText;
    const AwayOffer plain(viewerPath, identity::Date{700000000.5});
    // The expected variants are copies of plain with one field changed, so a failed comparison
    // points at that field.
    AwayOffer continuing = plain;
    continuing.continues = "0ldFr4g1";
    AwayOffer laterVersion = plain;
    laterVersion.version = 2;
    AwayOffer wholeSeconds = plain;
    wholeSeconds.sentAt = identity::Date{700000000};

    // A null continues reads as none, while a null sentAt is an error. Version 2 is kept as read,
    // but 1.5 and "1" are not integers. 18446744073709551615 is 2^64-1, which would wrap to -1 in
    // a signed 64-bit integer, so it has to be refused rather than converted. Port 70000 is above
    // 65535, the highest port there is.
    const Case cases[] = {
        {"plain", R"({"version":1,)" + path + R"(,"sentAt":700000000.5})", plain},
        {"continues", R"({"version":1,)" + path + R"(,"sentAt":700000000.5,"continues":"0ldFr4g1"})", continuing},
        {"null continues", R"({"version":1,)" + path + R"(,"sentAt":700000000.5,"continues":null})", plain},
        {"any order, unknown key", R"({"extra":[1,{}],"sentAt":700000000.5,)" + path + R"(,"version":1})", plain},
        {"other version", R"({"version":2,)" + path + R"(,"sentAt":700000000.5})", laterVersion},
        {"integer sentAt", R"({"version":1,)" + path + R"(,"sentAt":700000000})", wholeSeconds},
        {"no sentAt", R"({"version":1,)" + path + "}", std::nullopt},
        {"null sentAt", R"({"version":1,)" + path + R"(,"sentAt":null})", std::nullopt},
        {"text sentAt", R"({"version":1,)" + path + R"(,"sentAt":"700000000.5"})", std::nullopt},
        {"no version", "{" + path + R"(,"sentAt":700000000.5})", std::nullopt},
        {"fractional version", R"({"version":1.5,)" + path + R"(,"sentAt":700000000.5})", std::nullopt},
        {"text version", R"({"version":"1",)" + path + R"(,"sentAt":700000000.5})", std::nullopt},
        {"huge version", R"({"version":18446744073709551615,)" + path + R"(,"sentAt":1})", std::nullopt},
        {"no path", R"({"version":1,"sentAt":700000000.5})", std::nullopt},
        {"bad candidate",
         R"({"version":1,"path":{"ufrag":"u","password":"p","candidates":[{"kind":"host","ip":"127.0.0.1",)"
         R"("port":70000,"priority":1}]},"sentAt":1})",
         std::nullopt},
        {"number continues", R"({"version":1,)" + path + R"(,"sentAt":700000000.5,"continues":7})", std::nullopt},
        {"array", "[]", std::nullopt},
        {"not JSON", "{\"version\":1,", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(AwayOffer::decode(text(c.json)), *c.expected);
        } else {
            // Parser errors and wrong types must both arrive as MessageDecodingError; an exception
            // of another type fails the case.
            EXPECT_THROW(AwayOffer::decode(text(c.json)), MessageDecodingError);
        }
    }
}

TEST(AwayMessages, DecodesAnswersByTheirRules) {
    struct Case {
        const char* name;
        std::string json;
        bool decodes;
    };
    const std::string path = R"("path":)" + macPath.toJSON().dump();
    // The rows that decode share one path and inReplyTo, so a flag is enough. The version is not
    // compared: the row with -4 shows only that it is accepted. sentAt is skipped as an unknown
    // key.
    const Case cases[] = {
        {"plain", R"({"version":1,)" + path + R"(,"inReplyTo":"Vw3rFr4g"})", true},
        {"any order, unknown key", R"({"inReplyTo":"Vw3rFr4g","sentAt":3,"version":1,)" + path + "}", true},
        {"any version", R"({"version":-4,)" + path + R"(,"inReplyTo":"Vw3rFr4g"})", true},
        {"no inReplyTo", R"({"version":1,)" + path + "}", false},
        {"null inReplyTo", R"({"version":1,)" + path + R"(,"inReplyTo":null})", false},
        {"number inReplyTo", R"({"version":1,)" + path + R"(,"inReplyTo":12345678})", false},
        {"no version", "{" + path + R"(,"inReplyTo":"Vw3rFr4g"})", false},
        {"no path", R"({"version":1,"inReplyTo":"Vw3rFr4g"})", false},
        {"path is text", R"({"version":1,"path":"x","inReplyTo":"Vw3rFr4g"})", false},
        {"not JSON", "version=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) {
            const AwayAnswer answer = AwayAnswer::decode(text(c.json));
            EXPECT_EQ(answer.path, macPath);
            EXPECT_EQ(answer.inReplyTo, "Vw3rFr4g");
        } else {
            EXPECT_THROW(AwayAnswer::decode(text(c.json)), MessageDecodingError);
        }
    }
}

TEST(AwayMessages, AnOfferIsFreshForLessThanTwoMinutesEitherWay) {
    const double sentAt = 787654321.0;
    struct Case {
        double nowMinusSentAt;
        bool fresh;
    };
    // The bound is strict on both sides: 119.9 seconds is fresh, 120 is not. In the negative rows
    // the reader's clock is behind the sender's.
    const Case cases[] = {{0, true},     {119.9, true}, {-119.9, true}, {120, false},
                          {-120, false}, {3600, false}, {-3600, false}};
    const AwayOffer offer(viewerPath, identity::Date{sentAt});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nowMinusSentAt);
        const WallClock clock = [&] { return identity::Date{sentAt + c.nowMinusSentAt}; };
        EXPECT_EQ(offer.isFresh(clock), c.fresh);
    }
    // Without an argument isFresh uses a clock of its own, which has to agree with Date::now() to
    // within two minutes.
    EXPECT_TRUE(AwayOffer(viewerPath, identity::Date::now()).isFresh());
}

TEST(AwayMessages, AnAnswerRepliesOnlyToTheExactUserFragment) {
    const AwayOffer offer(viewerPath, identity::Date{1});
    AwayAnswer answer(macPath, offer);
    EXPECT_TRUE(answer.isReply(offer));
    // The comparison must not fold case, nor trim the trailing space tried next.
    answer.inReplyTo = "vw3rfr4g";
    EXPECT_FALSE(answer.isReply(offer));
    answer.inReplyTo = "Vw3rFr4g ";
    EXPECT_FALSE(answer.isReply(offer));
}

}  // namespace
}  // namespace amberglade::away
