/*
 * Pins the JSON text exchanged with the mailbox service, the signed registration bytes and the
 * wording of relay failures. Incoming text goes through `parse`, whose variant result is checked
 * first by alternative and then by decoded content. Outgoing text is parsed back as JSON, so key
 * order does not matter while a missing or additional key fails. The signature tests cover the
 * step from DER to the fixed-width form that registration carries.
 */
#include "mailbox/MailboxMessages.h"
#include "mailbox/RegistrationSignature.h"

#include "amberglade/away/RelayProblem.h"
#include "amberglade/away/Rendezvous.h"
#include "amberglade/core/Base64.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace amberglade::away {
namespace {

using namespace mailbox;

TEST(MailboxMessagesTest, ReadsWhatTheServiceSendsAndIgnoresEverythingElse) {
    struct Case {
        std::string text;
        std::size_t expected;  // index in Incoming
    };
    // The numbers follow the order of alternatives in the Incoming variant, so reordering or
    // inserting one there means changing them here. Index 0 stands for text that is not acted on.
    constexpr std::size_t ignored = 0, pong = 1, challenge = 2, registered = 3, offer = 4, relay = 5;
    // The bare word must match exactly, so "pong " with a space is ignored. Base64url passes with
    // or without padding ("AA==" and "-_8"), but "A" holds only 6 bits and cannot make a byte. An
    // empty payload is valid while an absent one is not, and ids must be strings: 1 and ["r"] are
    // refused.
    const std::vector<Case> cases = {
        {"pong", pong},
        {"ping", ignored},  // the service never pings the host
        {R"({"type":"pong"})", ignored},
        {"pong ", ignored},
        {"", ignored},
        {"not json", ignored},
        {"[1,2]", ignored},
        {R"("challenge")", ignored},
        {R"({"nonce":"AAAA"})", ignored},
        {R"({"type":7})", ignored},
        {R"({"type":"hello"})", ignored},
        {R"({"type":"challenge","nonce":"-_8"})", challenge},
        {R"({"type":"challenge","nonce":"AA=="})", challenge},
        {R"({"type":"challenge"})", ignored},
        {R"({"type":"challenge","nonce":12})", ignored},
        {R"({"type":"challenge","nonce":"a+b/"})", ignored},  // standard alphabet is not base64url
        {R"({"type":"challenge","nonce":"A"})", ignored},
        {R"({"type":"registered","extra":1})", registered},
        {R"({"type":"offer","id":"1","sender":"BA","payload":""})", offer},
        {R"({"type":"offer","sender":"BA","payload":"AA"})", ignored},
        {R"({"type":"offer","id":1,"sender":"BA","payload":"AA"})", ignored},
        {R"({"type":"offer","id":"1","sender":"B*","payload":"AA"})", ignored},
        {R"({"type":"offer","id":"1","sender":"BA"})", ignored},
        {R"({"type":"turn","id":"r"})", relay},
        {R"({"type":"turn"})", ignored},
        {R"({"type":"turn","id":["r"]})", ignored},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parse(testCase.text).index(), testCase.expected) << testCase.text;
    }
}

TEST(MailboxMessagesTest, DecodesTheValuesOfChallengesAndOffers) {
    // The digits of "-_8" are 62, 63 and 60, together 18 bits; the first 16 give 0xFB 0xFF and the
    // last two are dropped. `std::get` throws if the text parsed to another alternative, which
    // fails the test.
    const auto nonce = std::get<Challenge>(parse(R"({"type":"challenge","nonce":"-_8"})")).nonce;
    EXPECT_EQ(nonce, (Bytes{0xFB, 0xFF}));
    const auto offer = std::get<Offer>(parse(R"({"type":"offer","id":"x-1","sender":"BAE","payload":"_w"})"));
    EXPECT_EQ(offer.id, "x-1");
    EXPECT_EQ(offer.sender, (Bytes{0x04, 0x01}));
    EXPECT_EQ(offer.payload, (Bytes{0xFF}));
}

TEST(MailboxMessagesTest, ARelayAnswerGivesTheEntryElseTheServiceTextElseNoUDPRelay) {
    const RelayEntry entry{{"relay.test", 3479}, "user", "secret"};
    struct Case {
        std::string text;
        RelayResult expected;
    };
    // A usable entry beats the error text, as the first case has both. Without one the service's
    // own text is given, and if that is absent or not a string, as with 7, the result is
    // noUDPRelay. The second case passes over the turns URL to reach the turn one.
    const std::vector<Case> cases = {
        {R"({"type":"turn","id":"a","iceServers":[{"urls":"turn:relay.test:3479","username":"user","credential":"secret"}],"error":"x"})",
         entry},
        {R"({"type":"turn","id":"a","iceServers":{"urls":["turns:relay.test","turn:relay.test:3479"],"username":"user","credential":"secret"}})",
         entry},
        {R"({"type":"turn","id":"a","iceServers":[{"urls":"turns:relay.test","username":"u","credential":"p"}]})",
         RelayProblem::noUDPRelay()},
        {R"({"type":"turn","id":"a","iceServers":[],"error":"quota used up"})", RelayProblem::service("quota used up")},
        {R"({"type":"turn","id":"a","error":7})", RelayProblem::noUDPRelay()},
    };
    for (const auto& testCase : cases) {
        const auto answer = std::get<RelayAnswer>(parse(testCase.text));
        EXPECT_EQ(answer.id, "a");
        EXPECT_EQ(answer.result, testCase.expected) << testCase.text;
    }
}

TEST(MailboxMessagesTest, WritesCompactObjectsWithExactlyTheirKeys) {
    using Json = nlohmann::json;
    EXPECT_EQ(Json::parse(reply("o1", OfferReply::answer({0xFB, 0xFF}))),
              Json({{"type", "answer"}, {"id", "o1"}, {"payload", "-_8"}}));
    EXPECT_EQ(Json::parse(reply("o1", OfferReply::decline())), Json({{"type", "decline"}, {"id", "o1"}}));
    EXPECT_EQ(Json::parse(reply("o1", OfferReply::unable())), Json({{"type", "unable"}, {"id", "o1"}}));
    EXPECT_EQ(Json::parse(relayRequest("r")), Json({{"type", "turn"}, {"id", "r"}}));
    // 65 bytes are 21 groups of three plus two, so unpadded base64url takes 84 + 3 = 87
    // characters; 64 bytes take 84 + 2 = 86. Padding would make both 88.
    const std::string text = registration(Bytes(65, 0xFF), Bytes(64, 0xFE));
    EXPECT_EQ(text.find(' '), std::string::npos);
    const Json json = Json::parse(text);
    EXPECT_EQ(json.size(), 3U);
    EXPECT_EQ(json["type"], "register");
    EXPECT_EQ(json["publicKey"].get<std::string>().size(), 87U);
    EXPECT_EQ(json["signature"].get<std::string>().size(), 86U);
}

TEST(RegistrationTest, TheSignedBytesAreLabelMacIDLineFeedNonce) {
    const std::string id(43, 'A');
    // The nonce holds a zero byte and a line feed, so the message must be built by length, not as
    // terminated or line-split text.
    const Bytes nonce{0x00, 0x0A, 0xFF};
    const Bytes message = Rendezvous::registrationMessage(id, nonce);
    ASSERT_EQ(message.size(), 23U + 43U + 1U + 3U);
    EXPECT_EQ(stringOf(ByteView(message).first(23)), "Amberglade register v1\n");
    EXPECT_EQ(stringOf(ByteView(message).subspan(23, 43)), id);
    EXPECT_EQ(message[66], '\n');
    EXPECT_EQ(Bytes(message.end() - 3, message.end()), nonce);
}

TEST(RegistrationTest, DERSignaturesBecomeThirtyTwoBytesOfREachOfS) {
    // r = 1 (short, padded on the left); s with its high bit set, written with a leading zero byte.
    Bytes der{0x30, 0x26, 0x02, 0x01, 0x01, 0x02, 0x21, 0x00};
    // The sequence length 0x26 is 38: three bytes for r and 2 + 33 for s. DER integers are signed,
    // so an s starting with 0x80 needs the zero byte, which the raw form drops.
    for (int i = 0; i < 32; ++i) der.push_back(static_cast<std::uint8_t>(0x80 + i));
    const auto raw = rawSignatureFromDER(der);
    ASSERT_TRUE(raw);
    Bytes expected(31, 0);
    expected.push_back(1);
    for (int i = 0; i < 32; ++i) expected.push_back(static_cast<std::uint8_t>(0x80 + i));
    EXPECT_EQ(*raw, expected);

    // A byte after the sequence is refused, and so is a sequence without its two integers.
    Bytes trailing = der;
    trailing.push_back(0);
    EXPECT_FALSE(rawSignatureFromDER(trailing));
    EXPECT_FALSE(rawSignatureFromDER(Bytes{0x30, 0x00}));
    // A value wider than the curve's 32 bytes is no P-256 signature.
    Bytes wide{0x30, 0x27, 0x02, 0x01, 0x01, 0x02, 0x22, 0x01};
    for (int i = 0; i < 33; ++i) wide.push_back(0x80);
    EXPECT_FALSE(rawSignatureFromDER(wide));

    const auto key = identity::P256PrivateKey::generateCompactRepresentable();
    const auto signature = rawRegistrationSignature(key, bytesOf("message"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64U);
}

TEST(RelayProblemTest, TheServiceTextIsCutAndCannotForgeLogLines) {
    EXPECT_EQ(RelayProblem::service("no relay").description(), "the service said \"no relay\"");
    // Control characters become visible escapes, here the line feed, 0x7F and U+0085, which UTF-8
    // writes as C2 85. The literal is split before "c" because a hex escape would take that letter
    // as one more digit.
    EXPECT_EQ(RelayProblem::service("a\nb\x7F\xC2\x85"
                                    "c")
                  .serviceText,
              "a\\u000Ab\\u007F\\u0085c");
    // 200 characters are kept, counted as characters, not bytes: a 2-byte letter is not split.
    std::string long_;
    for (int i = 0; i < 300; ++i) long_ += "\xC3\xA9";
    EXPECT_EQ(RelayProblem::service(long_).serviceText, long_.substr(0, 400));
    EXPECT_EQ(RelayProblem::offline().description(), "the line to the service isn't open");
    EXPECT_EQ(RelayProblem::timedOut().description(), "the service didn't answer in time");
    EXPECT_EQ(RelayProblem::noUDPRelay().description(), "the service listed no relay over UDP");
}

}  // namespace
}  // namespace amberglade::away
